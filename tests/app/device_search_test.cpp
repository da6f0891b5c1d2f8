// The device search from the greeting page: the dialogs of each outcome, and what the versions page shows
// for the device found. Devices are virtual FT2232H bridges under the real libftdi.

#include "app/override_model_dialog.hpp"
#include "tests/app/modal_expectations.hpp"
#include "tests/app/wizard_flow_fixture.hpp"
#include "tests/support/captured_log.hpp"

#include <wx/choicdlg.h>
#include <wx/collpane.h>
#include <wx/listbox.h>
#include <wx/textctrl.h>

namespace {

using json = nlohmann::json;
using DeviceSearchTest = WizardFlowTest;

const wxString no_device = "Please make sure the device is connected and powered on.";

TEST_F(DeviceSearchTest, NoDeviceAsksToRetryAndCancelKeepsTheGreeting)
{
    wxWizardPageSimple* greeting = start();
    CapturedLog log;
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectDialog<wxMessageDialog>([](wxMessageDialog* dialog) {
                      EXPECT_EQ(dialog->GetCaption(), "No device found");
                      EXPECT_EQ(dialog->GetMessage(), no_device);
                      EXPECT_EQ(dialog->GetOKLabel(), "Retry");
                      EXPECT_TRUE(dialog->GetMessageDialogStyle() & wxICON_ERROR);
                      return wxID_OK;
                  }),
                  ExpectMessage("No device found", no_device, wxICON_ERROR, wxID_CANCEL));
    EXPECT_EQ(app.m_wizard->GetCurrentPage(), greeting);
    // Both searches, the first and the retry, are in the log.
    const std::string logged = log.text();
    std::size_t searches = 0;
    for (std::size_t at = logged.find("[info] search found no device\n"); at != std::string::npos;
         at = logged.find("[info] search found no device\n", at + 1))
        ++searches;
    EXPECT_EQ(searches, 2u) << logged;
}

TEST_F(DeviceSearchTest, RetryFindsADevicePluggedInMeanwhile)
{
    start();
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectDialog<wxMessageDialog>([](wxMessageDialog*) {
                      use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.2.0"))}));
                      return wxID_OK;
                  }));
    ASSERT_TRUE(on_page("versions"));
    EXPECT_EQ(app.m_identification.at("model"), "RVT-A");
    const json* cli = connection(app.m_identification, "uart-cli");
    const json* fpga = connection(app.m_identification, "uart-fpgaflash");
    ASSERT_TRUE(cli != nullptr && fpga != nullptr);
    EXPECT_EQ(cli->at("params").at("interface"), "1");
    EXPECT_EQ(fpga->at("params").at("interface"), "2");
    EXPECT_EQ(cli->at("params").at("location"), "1-2");
    EXPECT_EQ(fpga->at("params").at("location"), "1-2");
    EXPECT_EQ(cli->at("status"), "ok");
    EXPECT_EQ(fpga->at("status"), "ok");
    EXPECT_EQ(cli->at("description"), "USB") << "the found connection's members replace the device entry's";

    EXPECT_EQ(label(app.m_model_text), "RVT-A");
    EXPECT_EQ(label(app.m_current_version_text), "1.2.0");
    EXPECT_EQ(label(app.m_new_version_text), "1.3.0 (latest)");
    EXPECT_EQ(label(app.m_status_text), "ℹ️ Latest firmware will be installed");
    EXPECT_TRUE(app.m_confirmation.empty());
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"x|FPGA configuration|1.2.0|1.3.0|a-fpga-1.3.0.bin",
                                                     "x|Microcontroller firmware|1.2.0|1.3.0|a-mcu-1.3.0.bin"}));
    EXPECT_EQ(pane_label(), "Show update details (2 files)");
    EXPECT_TRUE(button(wxID_FORWARD)->IsEnabled());
}

TEST_F(DeviceSearchTest, TwoModelsAreOfferedInSortedOrderAndTheChoiceIsTaken)
{
    use_bridges(json::array({device("second", 3, identity("RVT-B", "1.0.0")),
                             device("first", 2, identity("RVT-A", "1.2.0"))}));
    start();
    CapturedLog log;
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectDialog<wxSingleChoiceDialog>([this](wxSingleChoiceDialog* dialog) {
                      EXPECT_EQ(dialog->GetTitle(), "Multiple devices found");
                      auto* list = child_of<wxListBox>(dialog);
                      if (list != nullptr) {
                          EXPECT_EQ(list->GetCount(), 2u);
                          EXPECT_EQ(list->GetString(0), "RVT-A");
                          EXPECT_EQ(list->GetString(1), "RVT-B");
                      }
                      dialog->SetSelection(1);
                      return wxID_OK;
                  }));
    ASSERT_TRUE(on_page("versions"));
    EXPECT_EQ(app.m_identification.at("model"), "RVT-B");
    EXPECT_EQ(connection(app.m_identification, "uart-cli")->at("params").at("location"), "1-3");
    EXPECT_EQ(label(app.m_new_version_text), "2.0.0 (latest)");
    // Support sees what answered where, and which device the user took.
    log.expect_lines({"[info] search found 2 model(s); chosen: \"RVT-B\""});
    for (const char* found : {"[info] USB device at 1-2: model \"RVT-A\", identification ",
                              "[info] USB device at 1-3: model \"RVT-B\", identification "})
        EXPECT_NE(log.text().find(found), std::string::npos) << found << "\n--- log:\n" << log.text();
}

TEST_F(DeviceSearchTest, CancelInTheChoiceKeepsTheGreeting)
{
    use_bridges(json::array({device("second", 3, identity("RVT-B", "1.0.0")),
                             device("first", 2, identity("RVT-A", "1.2.0"))}));
    start();
    wxTEST_DIALOG(press(wxID_FORWARD),
                  ExpectDialog<wxSingleChoiceDialog>([](wxSingleChoiceDialog*) { return wxID_CANCEL; }));
    EXPECT_TRUE(on_page("greeting"));
}

TEST_F(DeviceSearchTest, UnreadableDeviceIgnoredThenOverriddenGetsAPlan)
{
    use_bridges(json::array({device("blank", 2, identity("RVT-A", "1.2.0"), {{"silent", true}})}));
    start();
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectDialog<wxMessageDialog>([](wxMessageDialog* dialog) {
                      EXPECT_EQ(dialog->GetCaption(), "Unable to read device identification");
                      EXPECT_EQ(dialog->GetMessage(),
                                "A device was found but the identification could not be read.\n\nPossible causes:\n"
                                "- The device is not powered up\n- The device is blank or has an incompatible "
                                "firmware\n\nMake sure the device is switched on.");
                      EXPECT_EQ(dialog->GetYesLabel(), "Retry");
                      EXPECT_EQ(dialog->GetNoLabel(), "Ignore");
                      EXPECT_EQ(dialog->GetCancelLabel(), "Cancel");
                      EXPECT_TRUE(dialog->GetMessageDialogStyle() & wxICON_ERROR);
                      return wxID_NO;
                  }));
    ASSERT_TRUE(on_page("versions"));
    EXPECT_EQ(app.m_identification.at("model"), "");
    EXPECT_TRUE(app.m_firmware.is_null());
    EXPECT_EQ(label(app.m_model_text), "UNKNOWN");
    EXPECT_EQ(label(app.m_current_version_text), "UNKNOWN");
    EXPECT_EQ(label(app.m_status_text), "❌️ No firmware available");
    EXPECT_EQ(label(app.m_new_version_text), "Not available");
    EXPECT_FALSE(button(wxID_FORWARD)->IsEnabled());

    // The user says what the device is: model RVT-A on board revision 3.
    wxTEST_DIALOG(
        click(app.m_override_button),
        ExpectDialog<OverrideModelDialog>([this](OverrideModelDialog* dialog) {
            EXPECT_EQ(dialog->GetTitle(), "Select an Item");
            auto* list = child_of<wxListBox>(dialog);
            if (list == nullptr) {
                ADD_FAILURE() << "no model list";
                return wxID_CANCEL;
            }
            EXPECT_EQ(list->GetCount(), 3u);
            EXPECT_EQ(list->GetSelection(), wxNOT_FOUND) << "an empty model selects nothing";
            choose(list, 0);
            EXPECT_EQ(dialog->SelectedModel(), "RVT-A");
            std::vector<wxTextCtrl*> fields;
            for (wxWindow* child : dialog->GetChildren())
                if (auto* field = dynamic_cast<wxTextCtrl*>(child))
                    fields.push_back(field);
            EXPECT_EQ(fields.size(), 1u) << "RVT-A constrains one hardware key";
            if (fields.size() != 1)
                return wxID_CANCEL;
            EXPECT_EQ(fields[0]->GetValue(), "");
            fields[0]->SetValue("3");
            return dialog->TakeFieldValues() ? wxID_OK : wxID_CANCEL;
        }));
    EXPECT_EQ(app.m_identification.at("model"), "RVT-A");
    EXPECT_EQ(app.m_identification.at("fpga").at("hw"), "3");
    EXPECT_TRUE(app.m_model_overridden);
    EXPECT_EQ(app.m_selected_version, "1.3.0");
    EXPECT_EQ(label(app.m_model_text), "RVT-A");
    EXPECT_EQ(label(app.m_status_text), "⚠️ Firmware will be installed on an unknown/blank device");
    EXPECT_EQ(app.m_confirmation, "Firmware will be installed on an unknown/blank device");
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"x|FPGA configuration||1.3.0|a-fpga-1.3.0.bin",
                                                     "x|Microcontroller firmware||1.3.0|a-mcu-1.3.0.bin"}));
    EXPECT_TRUE(button(wxID_FORWARD)->IsEnabled());
}

TEST_F(DeviceSearchTest, OverrideToAModelWithoutFirmwareOffersNothingInsteadOfTheOldVersion)
{
    json config = configuration();
    config["devices"]["RVT-Z&Co"] = {{"connections", config["devices"]["RVT-A"]["connections"]}};
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.2.0"))}));
    start(config);
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));
    EXPECT_EQ(app.m_selected_version, "1.3.0");

    wxTEST_DIALOG(
        click(app.m_override_button),
        ExpectDialog<OverrideModelDialog>([](OverrideModelDialog* dialog) {
            auto* list = child_of<wxListBox>(dialog);
            EXPECT_EQ(list->GetString(0), "RVT-A") << "the detected model is selected";
            EXPECT_EQ(list->GetSelection(), 0);
            choose(list, 3);
            EXPECT_EQ(dialog->SelectedModel(), "RVT-Z&Co");
            EXPECT_EQ(child_of<wxTextCtrl>(dialog), nullptr) << "a model without constraints has no fields";
            return dialog->TakeFieldValues() ? wxID_OK : wxID_CANCEL;
        }));
    EXPECT_TRUE(app.m_model_overridden);
    EXPECT_EQ(app.m_model_text->GetLabelText(), "RVT-Z&Co");
    EXPECT_EQ(app.m_selected_version, "") << "a version of the other model's catalogue stayed selected";
    EXPECT_EQ(label(app.m_status_text), "❌️ No firmware available");
    EXPECT_EQ(label(app.m_new_version_text), "Not available");
    EXPECT_TRUE(file_rows().empty());
    EXPECT_FALSE(button(wxID_FORWARD)->IsEnabled());
}

// A choice of version or model whose refresh fails half-way left Next enabled with the plan and the
// confirmation of before: an older release chosen this way was installed in part, with no downgrade question,
// and an override that failed installed the old model's files through the new model's connections. Next now
// stays disabled until a refresh has shown the page in full.
TEST_F(DeviceSearchTest, AChoiceWhoseRefreshFailsHalfWayLeavesNextDisabled)
{
    json config = configuration();
    json& firmware = config["devices"]["RVT-A"]["firmware"];
    firmware["1.1.0"] = firmware["1.2.0"];
    firmware["1.1.0"]["components"]["mcu"][0].erase("file");
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.2.0"))}));
    start(config);
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));
    ASSERT_TRUE(button(wxID_FORWARD)->IsEnabled());

    EXPECT_THROW(wxTEST_DIALOG(click(app.m_choose_button),
                               ExpectDialog<wxSingleChoiceDialog>([](wxSingleChoiceDialog* dialog) {
                                   dialog->SetSelection(2); // 1.1.0, whose second file names no file
                                   return wxID_OK;
                               })),
                 json::exception);
    EXPECT_FALSE(button(wxID_FORWARD)->IsEnabled()) << "a release shown in part can be installed";

    // A valid choice shows the page in full again.
    wxTEST_DIALOG(click(app.m_choose_button), ExpectDialog<wxSingleChoiceDialog>([](wxSingleChoiceDialog* dialog) {
                      dialog->SetSelection(0);
                      return wxID_OK;
                  }));
    EXPECT_TRUE(button(wxID_FORWARD)->IsEnabled());

    // A hardware value that the catalogue's bounds cannot read ends the override after the model was taken.
    EXPECT_THROW(wxTEST_DIALOG(click(app.m_override_button),
                               ExpectDialog<OverrideModelDialog>([](OverrideModelDialog* dialog) {
                                   EXPECT_EQ(dialog->SelectedModel(), "RVT-A") << "the detected model is selected";
                                   auto* field = child_of<wxTextCtrl>(dialog);
                                   if (field == nullptr) {
                                       ADD_FAILURE() << "no hardware field";
                                       return wxID_CANCEL;
                                   }
                                   field->SetValue("rev3");
                                   return dialog->TakeFieldValues() ? wxID_OK : wxID_CANCEL;
                               })),
                 std::invalid_argument);
    EXPECT_EQ(app.m_identification.at("fpga").at("hw"), "rev3");
    EXPECT_FALSE(button(wxID_FORWARD)->IsEnabled()) << "the plan of before can be installed";
}

// A device whose identification names a model the configuration does not know kept no connection, so an
// override to its real model found the command interface "not connected" although the search had found it.
TEST_F(DeviceSearchTest, AnUnknownModelKeepsTheConnectionsFoundForAnOverride)
{
    use_bridges(json::array({device("foreign", 2, identity("RVT-Z", "1.2.0"))}));
    start();
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));
    EXPECT_EQ(label(app.m_status_text), "❌️ No firmware available");

    wxTEST_DIALOG(click(app.m_override_button), ExpectDialog<OverrideModelDialog>([](OverrideModelDialog* dialog) {
                      auto* list = child_of<wxListBox>(dialog);
                      if (list == nullptr) {
                          ADD_FAILURE() << "no model list";
                          return wxID_CANCEL;
                      }
                      choose(list, 0);
                      EXPECT_EQ(dialog->SelectedModel(), "RVT-A");
                      auto* field = child_of<wxTextCtrl>(dialog);
                      if (field == nullptr) {
                          ADD_FAILURE() << "no hardware field";
                          return wxID_CANCEL;
                      }
                      field->SetValue("3");
                      return dialog->TakeFieldValues() ? wxID_OK : wxID_CANCEL;
                  }));
    ASSERT_NE(connection(app.m_identification, "uart-cli"), nullptr);
    EXPECT_EQ(connection(app.m_identification, "uart-cli")->at("params").at("location"), "1-2");
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"x|FPGA configuration|1.2.0|1.3.0|a-fpga-1.3.0.bin",
                                                     "x|Microcontroller firmware|1.2.0|1.3.0|a-mcu-1.3.0.bin"}));
    EXPECT_TRUE(button(wxID_FORWARD)->IsEnabled());
}

TEST_F(DeviceSearchTest, ADeviceAnsweringGarbageIsListedAsUnreadableAndCancelKeepsTheGreeting)
{
    use_bridges(json::array({device("noisy", 2, identity("RVT-A", "1.2.0"), {{"not_json", true}})}));
    start();
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectDialog<wxMessageDialog>([](wxMessageDialog* dialog) {
                      EXPECT_EQ(dialog->GetCaption(), "Unable to read device identification");
                      return wxID_CANCEL;
                  }));
    EXPECT_TRUE(on_page("greeting"));
}

TEST_F(DeviceSearchTest, OverrideDialogAsksForEveryHardwareValue)
{
    start();
    app.m_identification = identity("RVT-A", "1.2.0");
    OverrideModelDialog dialog(app.m_wizard, "RVT-A", {{"fpga", "3"}}, app.m_repository);
    EXPECT_EQ(dialog.SelectedModel(), "RVT-A");
    std::vector<wxTextCtrl*> fields;
    for (wxWindow* child : dialog.GetChildren())
        if (auto* field = dynamic_cast<wxTextCtrl*>(child))
            fields.push_back(field);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0]->GetValue(), "3");
    fields[0]->SetValue("");
    bool taken = true;
    wxTEST_DIALOG(taken = dialog.TakeFieldValues(),
                  ExpectMessage("Message", "Please fill in all fields", wxICON_INFORMATION, wxID_OK));
    EXPECT_FALSE(taken);
}

TEST_F(DeviceSearchTest, IgnoredMissingConnectionUnticksItsFile)
{
    use_bridges(json::array({device("unit", 2, identity("RVT-D", "0.9.0"))}));
    start();
    const wxString missing = "Not all required device connections are established.\nPlease check and retry:"
                             "\n- Dante module (telnet)";
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectDialog<wxMessageDialog>([&](wxMessageDialog* dialog) {
                      EXPECT_EQ(dialog->GetCaption(), "Missing connections");
                      EXPECT_EQ(dialog->GetMessage(), missing);
                      EXPECT_EQ(dialog->GetYesLabel(), "Retry");
                      EXPECT_EQ(dialog->GetNoLabel(), "Ignore");
                      return wxID_NO;
                  }));
    ASSERT_TRUE(on_page("versions"));
    EXPECT_EQ(connection(app.m_identification, "telnet-danteflash")->at("status"), "ignored");
    EXPECT_EQ(connection(app.m_identification, "uart-cli")->at("status"), "ok");
    EXPECT_TRUE(app.m_firmware.contains("1.0.0")) << "the catalogue is kept after Ignore";
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"-|Dante module firmware||1.0.0|d-dante-1.0.0.dnt",
                                                     "x|FPGA configuration|0.9.0|1.0.0|d-fpga-1.0.0.bin"}));
    EXPECT_EQ(label(app.m_status_text), "⚠️ Not all components will be updated");
    EXPECT_EQ(pane_label(), "Show update details (1 of 2 files)");
}

// Opening or closing the details pane redraws the file list. It ticked every file again, so a file the user had
// unticked was programmed after all. The user's ticks stay; a new search starts from the defaults again.
TEST_F(DeviceSearchTest, FilesUntickedByTheUserStayUntickedWhenTheDetailsPaneIsOpenedAndClosed)
{
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.2.0"))}));
    start();
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));
    const auto toggle_pane = [this](bool collapse) {
        app.m_details_pane->Collapse(collapse);
        wxCollapsiblePaneEvent event(app.m_details_pane, app.m_details_pane->GetId(), collapse);
        app.m_details_pane->GetEventHandler()->ProcessEvent(event);
    };
    const auto untick_the_microcontroller_and_toggle_the_pane = [&] {
        toggle_pane(false);
        ASSERT_EQ(app.m_files_view->GetItemCount(), 2u);
        app.m_files_view->SetToggleValue(false, 1, 0);
        toggle_pane(true);
    };
    const std::vector<std::string> defaults = {"x|FPGA configuration|1.2.0|1.3.0|a-fpga-1.3.0.bin",
                                               "x|Microcontroller firmware|1.2.0|1.3.0|a-mcu-1.3.0.bin"};
    untick_the_microcontroller_and_toggle_the_pane();
    EXPECT_EQ(file_rows(), (std::vector<std::string>{defaults[0], "-" + defaults[1].substr(1)}));
    EXPECT_EQ(pane_label(), "Show update details (1 of 2 files)");

    press(wxID_BACKWARD);
    ASSERT_TRUE(on_page("greeting"));
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));
    EXPECT_EQ(file_rows(), defaults) << "a new search keeps ticks of the search before";

    untick_the_microcontroller_and_toggle_the_pane();
    EXPECT_EQ(label(app.m_status_text), "⚠️ Not all components will be updated");
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectDialog<wxMessageDialog>([](wxMessageDialog* dialog) {
                      EXPECT_EQ(dialog->GetCaption(), "Confirm update");
                      return wxID_OK;
                  }));
    ASSERT_TRUE(on_page("programming"));
    EXPECT_EQ(app.m_file_count, 1u);
    EXPECT_FALSE(app.m_identification.at("install").at("components").at("mcu").at(0).at("update").get<bool>());
    app.DeletePendingEvents(); // the update run is another test's subject
}

TEST_F(DeviceSearchTest, RetryInMissingConnectionsSearchesAgainWithoutAskingTheModel)
{
    use_bridges(json::array({device("other", 3, identity("RVT-B", "1.0.0")), device("unit", 2, identity("RVT-D", "0.9.0"))}));
    start();
    const auto missing = [](int answer) {
        return ExpectDialog<wxMessageDialog>([answer](wxMessageDialog* dialog) {
            EXPECT_EQ(dialog->GetCaption(), "Missing connections");
            return answer;
        });
    };
    // The model is asked once; the second pass takes the same model.
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectDialog<wxSingleChoiceDialog>([](wxSingleChoiceDialog* dialog) {
                      dialog->SetSelection(1);
                      return wxID_OK;
                  }),
                  missing(wxID_YES), missing(wxID_CANCEL));
    EXPECT_TRUE(on_page("greeting"));
}

// The user chose one of two devices; when a new pass finds only the other one, the search asks again instead
// of going on with the device the user did not pick.
TEST_F(DeviceSearchTest, RetryAfterTheChosenDeviceWentAwayAsksInsteadOfTakingTheOtherOne)
{
    use_bridges(json::array({device("other", 3, identity("RVT-B", "1.0.0")), device("unit", 2, identity("RVT-D", "0.9.0"))}));
    start();
    std::vector<std::vector<std::string>> offered;
    const auto choose_model = [&](int selection, int answer) {
        return ExpectDialog<wxSingleChoiceDialog>([&offered, selection, answer](wxSingleChoiceDialog* dialog) {
            EXPECT_EQ(dialog->GetTitle(), "Multiple devices found");
            std::vector<std::string> models;
            if (const auto* list = child_of<wxListBox>(dialog))
                for (unsigned i = 0; i < list->GetCount(); ++i)
                    models.push_back(list->GetString(i).utf8_string());
            offered.push_back(models);
            dialog->SetSelection(selection);
            return answer;
        });
    };
    // RVT-D's Dante module cannot be reached; while the question is open, RVT-D is unplugged.
    wxTEST_DIALOG(press(wxID_FORWARD), choose_model(1, wxID_OK), ExpectDialog<wxMessageDialog>([this](wxMessageDialog* dialog) {
                      EXPECT_EQ(dialog->GetCaption(), "Missing connections");
                      use_bridges(json::array({device("other", 3, identity("RVT-B", "1.0.0"))}));
                      return wxID_YES;
                  }),
                  choose_model(0, wxID_CANCEL));
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[0], (std::vector<std::string>{"RVT-B", "RVT-D"}));
    EXPECT_EQ(offered[1], (std::vector<std::string>{"RVT-B"}));
    EXPECT_TRUE(on_page("greeting"));
}

// Back to the greeting and forward again searches again, so a device swapped meanwhile is the one shown,
// and the newest release is offered again instead of an older one chosen for the earlier device.
TEST_F(DeviceSearchTest, BackToTheGreetingAndForwardAgainSearchesAgainAndOffersTheNewestRelease)
{
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.2.0"))}));
    start();
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));
    wxTEST_DIALOG(click(app.m_choose_button), ExpectDialog<wxSingleChoiceDialog>([](wxSingleChoiceDialog* dialog) {
                      dialog->SetSelection(1);
                      return wxID_OK;
                  }));
    ASSERT_EQ(app.m_selected_version, "1.2.0");

    press(wxID_BACKWARD);
    ASSERT_TRUE(on_page("greeting"));
    use_bridges(json::array({device("other", 3, identity("RVT-A", "1.1.0"))}));
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));
    EXPECT_EQ(connection(app.m_identification, "uart-cli")->at("params").at("location"), "1-3");
    EXPECT_EQ(label(app.m_current_version_text), "1.1.0");
    EXPECT_EQ(app.m_selected_version, "1.3.0");
    EXPECT_EQ(label(app.m_new_version_text), "1.3.0 (latest)");
}

// A click on Next made while the search ran waits in the display's queue and reaches the wizard once the
// search is over, while the greeting is still the page on screen. It must neither start a second search
// inside the first page change nor carry the wizard past the versions page to an update run.
TEST_F(DeviceSearchTest, ANextClickThatWaitedDuringTheSearchDoesNotSkipTheVersionsPage)
{
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.2.0"))}));
    start();
    ASSERT_TRUE(label(app.m_current_version_text).empty());
    int late_clicks = 0;
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        // The search is over (the versions page has its device) and the wizard takes input again.
        if (late_clicks == 0 && app.m_wizard->IsEnabled() && on_page("greeting") &&
            !label(app.m_current_version_text).empty()) {
            ++late_clicks;
            press(wxID_FORWARD);
        }
    });
    watch.Start(1);
    press(wxID_FORWARD);
    watch.Stop();
    EXPECT_EQ(late_clicks, 1) << "the moment after the search was never seen";
    EXPECT_TRUE(on_page("versions"));
    EXPECT_FALSE(app.HasPendingEvents()) << "an update run was queued";
}

TEST_F(DeviceSearchTest, DowngradeAsksForConfirmationAndCancelPreparesNothing)
{
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.3.0"))}));
    start();
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));
    EXPECT_EQ(label(app.m_status_text), "✅️ Latest firmware already installed");

    wxTEST_DIALOG(
        click(app.m_choose_button),
        ExpectDialog<wxSingleChoiceDialog>([](wxSingleChoiceDialog* dialog) {
            EXPECT_EQ(dialog->GetTitle(), "Select firmware version");
            dialog->SetSelection(1);
            return wxID_OK;
        }));
    EXPECT_EQ(app.m_selected_version, "1.2.0");
    EXPECT_EQ(label(app.m_status_text), "⚠️ Downgrading: An older version will be installed");
    EXPECT_EQ(label(app.m_new_version_text), "1.2.0");

    wxTEST_DIALOG(press(wxID_FORWARD), ExpectMessage("Confirm update",
                                                     "Downgrading: An older version will be installed.\n"
                                                     "Do you want to continue anyway?",
                                                     wxICON_WARNING, wxID_CANCEL, app.m_wizard));
    EXPECT_TRUE(on_page("versions"));
    EXPECT_FALSE(std::filesystem::exists(temp.path() / ("velmor-updater-" + std::to_string(::geteuid()))))
        << "files were downloaded although the user cancelled";

    wxTEST_DIALOG(press(wxID_FORWARD), ExpectMessage("Confirm update",
                                                     "Downgrading: An older version will be installed.\n"
                                                     "Do you want to continue anyway?",
                                                     wxICON_WARNING, wxID_OK, app.m_wizard));
    wxTheApp->DeletePendingEvents(); // the update run is another test's subject
    EXPECT_TRUE(on_page("programming"));
    EXPECT_EQ(app.m_file_count, 2u);
    for (const char* component : {"fpga", "mcu"}) {
        const json& entry = app.m_identification.at("install").at("components").at(component).at(0);
        EXPECT_TRUE(entry.at("update").get<bool>());
        EXPECT_EQ(md5_of_file(entry.at("local_path").get<std::string>()), entry.at("md5"));
    }
}

// The override's re-check of the connections can end in "Missing connections" with Retry or Cancel. The
// versions page must then offer the chosen model's releases, never the detected model's under the new name.
class OverrideCheckAnswerTest : public WizardFlowTest, public ::testing::WithParamInterface<int> {
protected:
    // Clicks "Override model..." and picks `model`, which has no hardware fields.
    void override_to(const wxString& model, int missing_connections_answer)
    {
        wxTEST_DIALOG(
            click(app.m_override_button),
            ExpectDialog<OverrideModelDialog>([&](OverrideModelDialog* dialog) {
                auto* list = child_of<wxListBox>(dialog);
                choose(list, list->FindString(model, true));
                return dialog->TakeFieldValues() ? wxID_OK : wxID_CANCEL;
            }),
            ExpectDialog<wxMessageDialog>([&](wxMessageDialog* dialog) {
                EXPECT_EQ(dialog->GetCaption(), "Missing connections");
                return missing_connections_answer;
            }));
    }
};

TEST_P(OverrideCheckAnswerTest, TheChosenModelsReleasesAreOffered)
{
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.2.0"))}));
    start();
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));
    ASSERT_EQ(app.m_selected_version, "1.3.0");

    // RVT-D's module is reached by telnet, which no network device made reachable here.
    override_to("RVT-D", GetParam());
    EXPECT_EQ(label(app.m_model_text), "RVT-D");
    EXPECT_EQ(app.m_selected_version, "1.0.0") << "the detected model's release stayed selected";
    EXPECT_EQ(label(app.m_new_version_text), "1.0.0 (latest)");
    const std::vector<std::string> rows = file_rows();
    EXPECT_FALSE(rows.empty());
    for (const std::string& row : rows)
        EXPECT_NE(row.find("|d-"), std::string::npos) << "a file of another model is offered: " << row;
}

INSTANTIATE_TEST_SUITE_P(Answers, OverrideCheckAnswerTest, ::testing::Values(wxID_CANCEL, wxID_YES),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == wxID_CANCEL ? std::string("Cancel") : std::string("Retry");
                         });

// A device may send a component as a plain value instead of an object with "fw" and "hw"; writing a
// hardware value or a version into it must not throw.
TEST_F(DeviceSearchTest, AComponentSentAsAPlainValueCanBeGivenItsHardwareByOverride)
{
    json plain = identity("RVT-A", "1.2.0");
    plain["fpga"] = "1.2.0";
    use_bridges(json::array({device("unit", 2, plain)}));
    start();
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));

    wxTEST_DIALOG(
        click(app.m_override_button),
        ExpectDialog<OverrideModelDialog>([](OverrideModelDialog* dialog) {
            auto* field = child_of<wxTextCtrl>(dialog);
            if (field == nullptr) {
                ADD_FAILURE() << "no field for the FPGA's hardware value";
                return wxID_CANCEL;
            }
            EXPECT_EQ(field->GetValue(), "") << "a plain value carries no hardware value";
            field->SetValue("3");
            return dialog->TakeFieldValues() ? wxID_OK : wxID_CANCEL;
        }));
    EXPECT_EQ(app.m_identification.at("fpga"), json({{"hw", "3"}}));
    EXPECT_TRUE(app.m_model_overridden);
    // Board revision 3 meets the FPGA files' "min" 2.
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"x|FPGA configuration||1.3.0|a-fpga-1.3.0.bin",
                                                     "x|Microcontroller firmware|1.2.0|1.3.0|a-mcu-1.3.0.bin"}));
}

// The device's reply is outside input: "connections" that is not a list must not end the search, with the
// other devices found, in a JSON type error.
TEST_F(DeviceSearchTest, AReplyWithConnectionsThatAreNotAListIsStillFoundWithTheOtherDevices)
{
    json odd = identity("RVT-A", "1.2.0");
    odd["connections"] = "none";
    use_bridges(json::array({device("odd", 2, odd), device("plain", 3, identity("RVT-B", "1.0.0"))}));
    start();
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectDialog<wxSingleChoiceDialog>([](wxSingleChoiceDialog* dialog) {
                      dialog->SetSelection(0);
                      return wxID_OK;
                  }));
    ASSERT_TRUE(on_page("versions"));
    EXPECT_EQ(app.m_identification.at("model"), "RVT-A");
    for (const char* id : {"uart-cli", "uart-fpgaflash"}) {
        const json* found = connection(app.m_identification, id);
        ASSERT_NE(found, nullptr) << id;
        EXPECT_EQ(found->at("status"), "ok") << id;
        EXPECT_EQ(found->at("params").at("location"), "1-2") << id;
    }
}

// The check of a found command interface tells on standard output, in one text without a line break, why
// it failed; the search only learns true or false. Each case is one way the bridge or the device fails.
TEST_F(DeviceSearchTest, CommandInterfaceCheckSaysWhyItFailed)
{
    json unplugged = device("unit", 2, identity("RVT-A", "1.2.0"), {{"reply_delay_ms", 120}});
    unplugged["faults"] = {{"unplug_after_bytes", 30}};
    struct Case {
        const char* name;
        json bridge;
        const char* location;  // null: the connection names none
        bool result;
        std::string output;    // the whole text written
        bool output_is_prefix; // only the start is ours; the rest is the JSON library's text
    };
    const Case cases[] = {
        {"answering device", device("unit", 2, identity("RVT-A", "1.2.0")), "1-2", true, "", false},
        {"no location", device("unit", 2, identity("RVT-A", "1.2.0")), nullptr, false, "USB not connected", false},
        {"nothing at the location", device("unit", 2, identity("RVT-A", "1.2.0")), "1-9", false,
         "No UART device found: Can't find FTDI USB device for key 1-9", false},
        {"silent device", device("unit", 2, identity("RVT-A", "1.2.0"), {{"silent", true}}), "1-2", false,
         "UART found, but timeout (not powered up/not programmed?): read_response(): timeout", false},
        {"bridge refuses the baud rate",
         device("unit", 2, identity("RVT-A", "1.2.0"),
                {{"failing_requests", json::array({{{"request", "baud_rate"}, {"passes_first", 1}}})}}),
         "1-2", false, "Comm Error on UART: Failed to set baudrate", false},
        {"bridge unplugged during the reply", unplugged, "1-2", false, "Comm Error on UART: read_response(): error",
         false},
        {"reply that is not JSON", device("unit", 2, identity("RVT-A", "1.2.0"), {{"not_json", true}}), "1-2", false,
         "[json.exception.parse_error.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_bridges(json::array({c.bridge}));
        json checked = usb_connection("uart-cli", "USB (command interface)", "1");
        if (c.location != nullptr)
            checked["params"]["location"] = c.location;
        testing::internal::CaptureStdout();
        const bool result = app.CheckConnection(checked, 1000);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result);
        if (c.output_is_prefix) {
            EXPECT_EQ(output.substr(0, c.output.size()), c.output) << output;
            EXPECT_EQ(output.find('\n'), std::string::npos) << output;
        } else {
            EXPECT_EQ(output, c.output);
        }
    }
}

// One model whose record names a connection twice: two devices of one kind are connected (found by two
// search methods, here two kinds of USB bridge), or the device's own reply lists a command interface beside
// the one found. The search cannot tell which one to update, so it ends there.
TEST_F(DeviceSearchTest, AConnectionFoundTwiceEndsTheSearchOnTheGreeting)
{
    json two_kinds = configuration();
    json other_kind = two_kinds["autoconnect"][0];
    other_kind["params"]["pid"] = "0x6011";
    two_kinds["autoconnect"].push_back(other_kind);
    json older_bridge = device("older", 3, identity("RVT-A", "1.1.0"));
    older_bridge["pid"] = "0x6011";
    json listing_its_interface = identity("RVT-A", "1.2.0");
    listing_its_interface["connections"] = json::array({{{"id", "uart-cli"}, {"status", "ok"}}});

    struct Case {
        const char* name;
        json config;
        json bridges;
    };
    const Case cases[] = {
        {"two bridges of one model", two_kinds,
         json::array({device("unit", 2, identity("RVT-A", "1.2.0")), older_bridge})},
        {"reply lists a command interface", configuration(), json::array({device("unit", 2, listing_its_interface)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_bridges(c.bridges);
        app.m_identification = json();
        start(c.config);
        // No other dialog follows: neither the connection check nor its questions run.
        wxTEST_DIALOG(press(wxID_FORWARD),
                      ExpectMessage("Multiple devices found",
                                    "Please make sure only a single device of one type is connected.", wxICON_ERROR,
                                    wxID_OK));
        EXPECT_TRUE(on_page("greeting"));
        EXPECT_TRUE(app.m_identification.is_null()) << "the record was identified: " << app.m_identification.dump();
        close_wizard();
    }
}

} // namespace
