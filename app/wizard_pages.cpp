#include "app/app.hpp"

#include "app/app_settings.hpp"
#include "app/hyperlink.hpp"
#include "app/log_file.hpp"
#include "app/scoped_flag.hpp"
#include "config/firmware_catalogue.hpp"
#include "config/json_utils.hpp"
#include "config/log.hpp"
#include "config/url_utils.hpp"

#include <wx/collpane.h>
#include <wx/dataview.h>
#include <wx/gbsizer.h>
#include <wx/html/htmlwin.h>
#include <wx/html/winpars.h>
#include <wx/settings.h>
#include <wx/statline.h>

#include <stdexcept>

namespace {

using json = nlohmann::json;

wxString label_text(const json& value)
{
    return wxString::FromUTF8(json_text(value));
}

json member_or_null(const json& entry, const char* key)
{
    const auto found = entry.find(key);
    return found == entry.end() ? json() : *found;
}

// Every page starts with its title over a horizontal line.
void add_page_title(wxWizardPageSimple* page, wxBoxSizer* sizer, const json& entry)
{
    // Titles are shown as written: an "&" is not a mnemonic marker here.
    sizer->Add(new wxStaticText(page, wxID_ANY, wxControl::EscapeMnemonics(label_text(member_or_null(entry, "title")))),
               0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    sizer->Add(new wxStaticLine(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
               wxEXPAND | wxTOP | wxBOTTOM, 5);
}

wxStaticText* make_bold_text(wxWindow* parent, const wxString& label = wxEmptyString)
{
    auto* text = new wxStaticText(parent, wxID_ANY, label);
    text->SetFont(text->GetFont().Bold());
    return text;
}

// The body of an HTML page: one string, or an array of strings joined with line feeds.
std::string html_body(const json& entry)
{
    const json text = member_or_null(entry, "text");
    if (!text.is_array())
        return text.is_null() ? std::string() : text.get<std::string>();
    std::string joined;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i > 0)
            joined += '\n';
        joined += text[i].get<std::string>();
    }
    return joined;
}

} // namespace

wxWizardPageSimple* App::PageById(const std::string& id) const
{
    const auto found = m_pages.find(id);
    return found == m_pages.end() ? nullptr : found->second;
}

wxWizardPageSimple* App::UpdateWizardPages(const json& pages)
{
    wxWizardPageSimple* first = nullptr;
    wxWizardPageSimple* earlier = nullptr;
    for (const json& entry : pages) {
        const std::string id = entry.at("id").get<std::string>();
        wxWizardPageSimple* page = PageById(id);
        if (page == nullptr) {
            // Read now, so that an entry without a text type, or an HTML page whose text is not text, still
            // ends the start-up as a configuration error when its page is one of those built later.
            if (entry.at("type").get<std::string>() == "html")
                html_body(entry);
            page = new wxWizardPageSimple(m_wizard);
            m_pages[id] = page;
            // The toolkit's widgets of pages the user has not reached yet would delay the first window by
            // about as much again as the first page costs; they are built once it is on screen.
            if (first == nullptr || m_wizard->IsShown())
                BuildPage(page, entry);
            else
                m_pending_pages.emplace_back(page, entry);
        }
        if (earlier != nullptr) {
            earlier->SetNext(page);
            page->SetPrev(earlier);
        }
        if (first == nullptr)
            first = page;
        earlier = page;
    }
    return first;
}

void App::BuildPendingPages()
{
    // Taken out first, so that a handler run while building finds nothing left to build.
    const auto pending = std::move(m_pending_pages);
    m_pending_pages.clear();
    for (const auto& [page, entry] : pending)
        BuildPage(page, entry);
}

void App::BuildPage(wxWizardPageSimple* page, const json& entry)
{
    const std::string type = entry.at("type").get<std::string>();
    if (type == "html")
        BuildHtmlPage(page, entry);
    else if (type == "versions")
        BuildVersionsPage(page, entry);
    else if (type == "programming")
        BuildProgrammingPage(page, entry);
}

void App::BuildHtmlPage(wxWizardPageSimple* page, const json& entry)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    add_page_title(page, sizer, entry);

    // The fonts are set before the window is made: it lays out its first, empty page at once, in the fonts it has
    // then, and would measure text in a second set of fonts for nothing.
    auto* html = new wxHtmlWindow;
    const wxFont gui_font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    html->GetParser()->SetStandardFonts(gui_font.GetPointSize(), gui_font.GetFaceName(), wxEmptyString);
    html->Create(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHW_SCROLLBAR_AUTO | wxHW_NO_SELECTION);
    html->SetMinSize(wxSize(580, 280));
    html->SetPage(wxString::FromUTF8(html_body(entry)));
    // Last: rendering a page resets the window to the HTML default background.
    html->SetBackgroundColour(page->GetBackgroundColour());
    html->SetBackgroundStyle(wxBG_STYLE_PAINT);
    sizer->Add(html, 0, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 15);

    sizer->AddStretchSpacer(1);
    sizer->Add(make_hyperlink(page, "Version 1.0.0-beta3", VELMOR_MAKER_URL), 0, wxLEFT, 25);
    sizer->Add(new wxStaticText(page, wxID_ANY, wxString::FromUTF8(VELMOR_LEGAL_NOTICE)), 0, wxLEFT, 25);
    sizer->AddSpacer(5);
    page->SetSizerAndFit(sizer);
}

void App::BuildVersionsPage(wxWizardPageSimple* page, const json& entry)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    add_page_title(page, sizer, entry);

    m_model_text = make_bold_text(page);
    m_override_button = new wxButton(page, wxID_ANY, "Override model...");
    m_override_button->Bind(wxEVT_BUTTON, &App::OnOverrideModel, this);
    m_status_text = new wxStaticText(page, wxID_ANY, wxEmptyString);
    m_new_version_text = make_bold_text(page);
    m_current_version_text = make_bold_text(page);
    m_choose_button = new wxButton(page, wxID_ANY, "Choose version...");
    m_choose_button->Bind(wxEVT_BUTTON, &App::OnChooseVersion, this);

    m_details_pane = new wxCollapsiblePane(page, wxID_ANY, "Show update details", wxDefaultPosition, wxDefaultSize,
                                           wxCP_DEFAULT_STYLE);
    m_details_pane->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, [this](wxCollapsiblePaneEvent&) { RefreshVersionsPage(); });
    wxWindow* pane_window = m_details_pane->GetPane();
    auto* pane_sizer = new wxBoxSizer(wxVERTICAL);
    m_files_view = new wxDataViewListCtrl(pane_window, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_ROW_LINES);
    m_files_view->SetMinSize(wxSize(wxDefaultCoord, 110));
    pane_sizer->Add(m_files_view, 0, wxEXPAND | wxALL, 0);
    pane_window->SetSizer(pane_sizer);
    m_files_view->AppendToggleColumn("Update", wxDATAVIEW_CELL_ACTIVATABLE, wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT,
                                     wxDATAVIEW_COL_RESIZABLE);
    for (const char* title : {"Component", "From", "To", "File"})
        m_files_view->AppendTextColumn(title, wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT,
                                       wxDATAVIEW_COL_RESIZABLE);

    auto* grid = new wxGridBagSizer(5, 10);
    const int flags = wxEXPAND | wxALIGN_CENTER_VERTICAL;
    const auto add = [&](wxWindow* item, int row, int column, int columns = 1) {
        return grid->Add(item, wxGBPosition(row, column), wxGBSpan(1, columns), flags, 0);
    };
    add(new wxStaticText(page, wxID_ANY, "Device model:"), 0, 0);
    add(m_model_text, 0, 1);
    add(m_override_button, 0, 2);
    add(new wxStaticText(page, wxID_ANY, "Current version:"), 1, 0);
    add(m_current_version_text, 1, 1);
    add(new wxStaticText(page, wxID_ANY, "New version:"), 2, 0);
    add(m_new_version_text, 2, 1)->SetMinSize(wxSize(210, wxDefaultCoord));
    add(m_choose_button, 2, 2);
    grid->Add(0, 30, wxGBPosition(3, 0), wxGBSpan(1, 1), flags, 0);
    add(new wxStaticText(page, wxID_ANY, "Status:"), 4, 0);
    add(m_status_text, 4, 1, 3);
    grid->Add(m_details_pane, wxGBPosition(5, 0), wxGBSpan(1, 3), wxEXPAND | wxALIGN_BOTTOM, 0);
    grid->AddGrowableCol(1);
    grid->AddGrowableRow(5);

    sizer->Add(grid, 1, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 25);
    page->SetSizerAndFit(sizer);
}

void App::BuildProgrammingPage(wxWizardPageSimple* page, const json& entry)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    add_page_title(page, sizer, entry);

    m_heading_text = make_bold_text(page);
    m_state_text = new wxStaticText(page, wxID_ANY, wxEmptyString);
    m_warning_text = new wxStaticText(
        page, wxID_ANY, wxString::FromUTF8("⚠️ Do not disconnect or power off the device until the update is complete."));
    m_gauge = new wxGauge(page, wxID_ANY, 1000, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
    m_log_row = new wxBoxSizer(wxHORIZONTAL);
    m_log_row->Add(new wxStaticText(page, wxID_ANY, "If you think this is a bug, please send us the "), 0,
                   wxALIGN_CENTER_VERTICAL);
    m_log_link = make_hyperlink(page, "log file", wxString::FromUTF8(file_url_from_path(log_file_path())));
    m_log_row->Add(m_log_link, 0, wxALIGN_CENTER_VERTICAL);
    m_log_row->Add(new wxStaticText(page, wxID_ANY, "."), 0, wxALIGN_CENTER_VERTICAL);

    auto* inner = new wxBoxSizer(wxVERTICAL);
    inner->Add(m_heading_text, 0, wxEXPAND | wxALL, 0);
    inner->Add(m_state_text, 0, wxEXPAND | wxTOP, 20);
    inner->Add(m_gauge, 0, wxEXPAND | wxTOP | wxBOTTOM, 5);
    inner->Add(m_warning_text, 0, wxEXPAND | wxTOP, 20);
    inner->Add(m_log_row, 0, wxEXPAND | wxTOP, 20);
    inner->Show(m_log_row, false);

    sizer->Add(inner, 1, wxEXPAND | wxALL, 30);
    page->SetSizer(sizer);
}

void App::OnBeforePageChanged(wxWizardEvent& event)
{
    // The search, the file preparation and the dialogues below let the toolkit process events. A click on
    // Next that waited meanwhile would start a second page change inside this one, and the wizard would then
    // move on from wherever that one left it: past the versions page, with no files prepared.
    if (m_changing_page) {
        event.Veto();
        return;
    }
    const ScopedFlag changing(m_changing_page);
    BuildPendingPages();
    if (wxWindow* next = m_wizard->FindWindow(wxID_FORWARD))
        next->Enable();
    if (!event.GetDirection())
        return;

    wxWizardPage* shown = event.GetPage();
    if (shown == PageById("greeting")) {
        if (RunDiscovery()) {
            m_detected_identification = m_identification;
            m_file_row_keys.clear(); // a new search shows the files with their default ticks
            const auto versions = sorted_versions(m_firmware);
            m_selected_version = versions.empty() ? std::string() : versions.front();
            RefreshVersionsPage();
        } else {
            event.Veto();
            // The search's dialogs had the keyboard; without this it reaches no widget of the wizard, and
            // Escape or Enter does nothing there.
            if (wxWindow* next = m_wizard->FindWindow(wxID_FORWARD))
                next->SetFocus();
        }
        wxTheApp->Yield(true);
    } else if (shown == PageById("versions")) {
        if (!m_confirmation.empty()) {
            wxMessageDialog confirm(m_wizard, m_confirmation + ".\nDo you want to continue anyway?", "Confirm update",
                                    wxOK | wxCANCEL | wxICON_WARNING);
            confirm.SetOKCancelLabels("Continue", "Cancel");
            if (confirm.ShowModal() == wxID_CANCEL) {
                event.Veto();
                return;
            }
        }
        try {
            m_file_count = static_cast<std::uint64_t>(PrepareFiles());
            if (m_file_count == 0) {
                wxMessageBox("You need to select at least one file", "Component selection", wxOK | wxICON_INFORMATION);
                event.Veto();
            }
        } catch (const std::runtime_error& error) {
            VELMOR_LOG_ERROR("preparing the firmware files of version {} failed: {}", m_selected_version, error.what());
            wxMessageBox(wxString::FromUTF8(error.what()), "File error", wxOK | wxICON_ERROR);
            event.Veto();
        }
    }
}

void App::OnPageChanged(wxWizardEvent& event)
{
    if (!event.GetDirection())
        return;

    wxWizardPage* shown = event.GetPage();
    wxWizardPageSimple* programming = PageById("programming");
    if (programming == nullptr)
        return;
    if (shown->GetNext() == programming) {
        if (wxWindow* next = m_wizard->FindWindow(wxID_FORWARD))
            next->SetLabel("Update >");
        return;
    }
    if (shown == programming) {
        for (const int id : {wxID_FORWARD, wxID_BACKWARD})
            if (wxWindow* button = m_wizard->FindWindow(id))
                button->Disable();
        // Queued, so the run starts once the page is on screen.
        wxQueueEvent(this, new wxCommandEvent(EVT_START_UPDATE, 0));
    }
}

void App::OnWizardCancel(wxWizardEvent& event)
{
    if (m_flasher) {
        // The wizard stays open while the flash operation winds down.
        m_flasher->cancel();
        event.Veto();
    }
}

void App::OnWizardClose(wxCloseEvent& event)
{
    // With Cancel enabled the toolkit turns the window's close box into a click on Cancel. With Cancel
    // disabled (the file being programmed cannot be stopped) it would close the wizard instead, and the
    // program would end with the flash going on out of sight.
    const wxWindow* cancel = m_wizard->FindWindow(wxID_CANCEL);
    if (m_update_running && event.CanVeto() && (cancel == nullptr || !cancel->IsEnabled())) {
        event.Veto();
        return;
    }
    event.Skip();
}
