#pragma once

#include "app/app.hpp"

#include <wx/listbox.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// The application object of the test process with a fresh wizard per test.
class AppTest : public testing::Test {
protected:
    using json = nlohmann::json;

    App& app = static_cast<App&>(*wxTheApp);

    void SetUp() override { forget_wizard(); }
    void TearDown() override { close_wizard(); }

    // Closes the wizard and forgets what the application kept of it, so that the test can start another.
    void close_wizard()
    {
        wxTheApp->DeletePendingEvents();
        if (app.m_wizard != nullptr)
            app.m_wizard->Destroy();
        forget_wizard();
        wxTheApp->ProcessIdle();
    }

    // The wizard of a configuration document without includes; returns its first page.
    wxWizardPageSimple* create_wizard(const json& pages, const json& toolname = "Test Updater")
    {
        json config = {{"pages", pages}};
        if (!toolname.is_null())
            config["toolname"] = toolname;
        wxWizardPageSimple* first = app.CreateWizard(config);
        // Shown, as in the real run: the toolkit gives message boxes only a visible parent.
        app.m_wizard->Show();
        // The other pages' widgets, as the first paint of the wizard would build them.
        app.BuildPendingPages();
        return first;
    }

    // The greeting, versions and programming pages as the built-in configuration lists them.
    static json standard_pages()
    {
        return json::parse(R"([
            { "id": "greeting", "type": "html", "title": "Step 1 of 3: Connect device",
              "text": [ "<pre>first line", "second line</pre>" ] },
            { "id": "versions", "type": "versions", "title": "Step 2 of 3: Select firmware package" },
            { "id": "programming", "type": "programming", "title": "Step 3 of 3: Updating device" }
        ])");
    }

    wxWindow* button(int id) const { return app.m_wizard->FindWindow(id); }

    // Clicks a navigation button of the wizard.
    void press(int id) const
    {
        wxWindow* target = button(id);
        ASSERT_NE(target, nullptr);
        click(target);
    }

    // Clicks a button, as the user does.
    static void click(wxWindow* target)
    {
        wxCommandEvent event(wxEVT_BUTTON, target->GetId());
        event.SetEventObject(target);
        target->GetEventHandler()->ProcessEvent(event);
    }

    // Selects entry `index` of a list box, as the user's click does (the toolkit sends no event for
    // SetSelection).
    static void choose(wxListBox* list, int index)
    {
        list->SetSelection(index);
        wxCommandEvent event(wxEVT_LISTBOX, list->GetId());
        event.SetEventObject(list);
        event.SetInt(index);
        list->GetEventHandler()->ProcessEvent(event);
    }

private:
    void forget_wizard()
    {
        app.m_wizard = nullptr;
        app.m_pages.clear();
        app.m_pending_pages.clear();
        app.m_flasher.reset();
        app.m_confirmation.clear();
        app.m_identification = json();
        app.m_detected_identification = json();
        app.m_firmware = json();
        app.m_selected_version.clear();
        app.m_file_count = 0;
        app.m_model_text = app.m_status_text = app.m_new_version_text = app.m_current_version_text = nullptr;
        app.m_override_button = app.m_choose_button = nullptr;
        app.m_files_view = nullptr;
        app.m_details_pane = nullptr;
        app.m_gauge = nullptr;
        app.m_heading_text = app.m_state_text = app.m_warning_text = nullptr;
        app.m_log_row = nullptr;
        app.m_log_link = nullptr;
    }
};
