#pragma once

#include "config/curl_client.hpp"
#include "config/repository.hpp"
#include "flashers/iflasher.hpp"

#include <nlohmann/json.hpp>
#include <wx/wx.h>
#include <wx/wizard.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class wxCollapsiblePane;
class wxDataViewListCtrl;
class wxGauge;
class wxProgressDialog;

// Posted when the programming page is on screen; its handler runs the update.
wxDECLARE_EVENT(EVT_START_UPDATE, wxCommandEvent);

// The application: runs the update wizard modally from OnInit and holds everything its pages share.
// The pages, the versions logic, the update run and the device search all work on these members, so they
// are open to them (and to the tests that drive the handlers) rather than hidden behind accessors.
class App : public wxApp {
public:
    using json = nlohmann::json;

    App() = default;
    ~App() override;

    bool OnInit() override;
    bool OnExceptionInMainLoop() override;

    // Start-up without the modal run: client, configuration, wizard, bindings, icons and pages.
    // Returns the first page of the configuration's page list.
    wxWizardPageSimple* CreateWizard(const json& builtin_config);

    // Gives the wizard's page area its pages before the run starts.
    void PreparePageArea(wxWizardPageSimple* first);

    // Pages of `pages` (created once per id, reused after) linked in array order; the first, or null.
    // Before the wizard is on screen only the first page gets its widgets; the others get theirs from
    // BuildPendingPages once the first has been painted, or when a handler needs them earlier.
    wxWizardPageSimple* UpdateWizardPages(const json& pages);
    // Gives the pages that are still empty their widgets; does nothing when there are none.
    void BuildPendingPages();
    // The page created for `id`, or null.
    wxWizardPageSimple* PageById(const std::string& id) const;

    void OnBeforePageChanged(wxWizardEvent& event);
    void OnPageChanged(wxWizardEvent& event);
    void OnWizardCancel(wxWizardEvent& event);
    void OnWizardClose(wxCloseEvent& event);

    // Answers of the identification step.
    enum IdentifyResult { Ok = 0, Cancel = 1, Retry = 2, Ignore = 3 };

    // Device search: fills the identification, the firmware catalogue and the variables; false keeps
    // the wizard on the greeting page.
    bool RunDiscovery();
    // One "autoconnect" method (on a worker thread): model name to identification record, or null.
    json RunAutoconnectMethod(json method);
    // Checks the connections the record's model requires, asks about missing ones, and looks up the
    // firmware catalogue. `progress` is the search's progress window, or null.
    IdentifyResult CheckRequiredConnections(const json& record, wxProgressDialog* progress);
    // One connection check (on a worker thread); `connection` has its variables substituted.
    bool CheckConnection(json connection, int timeout_ms);

    // Versions page.
    void RefreshVersionsPage();
    void OnChooseVersion(wxCommandEvent& event);
    void OnOverrideModel(wxCommandEvent& event);
    int PrepareFiles();

    // Update run.
    void OnStartUpdate(wxCommandEvent& event);
    void OnProgress(IFlasher::State state, int progress, int done, int total, bool cancellable);
    bool RunFlasher(const std::string& image_path);
    // After a successful run: identifies the device again and shows on the programming page the versions
    // it now reports; false when a programmed component reports another version than was programmed.
    bool ConfirmInstalledVersions();

    // Shows the modal "Runtime error" dialog with `message` and a link to the log file.
    void ShowRuntimeError(const wxString& message);

    Repository m_repository;
    json m_identification;
    json m_detected_identification;
    json m_firmware;
    bool m_model_overridden = false;
    std::unique_ptr<IFlasher> m_flasher;
    bool m_update_running = false; // from the queued start of an update run until its result is shown
    bool m_changing_page = false;  // while a page change is being checked (device search, file preparation)
    std::shared_ptr<CurlClient> m_curl;
    wxWizard* m_wizard = nullptr;
    std::map<std::string, wxWizardPageSimple*> m_pages;
    std::vector<std::pair<wxWizardPageSimple*, json>> m_pending_pages; // created, widgets not yet built
    std::map<std::string, std::string> m_variables;
    wxStaticText* m_model_text = nullptr;
    wxButton* m_override_button = nullptr;
    wxButton* m_choose_button = nullptr;
    wxStaticText* m_status_text = nullptr;
    std::string m_selected_version;
    wxStaticText* m_new_version_text = nullptr;
    wxStaticText* m_current_version_text = nullptr;
    wxDataViewListCtrl* m_files_view = nullptr;
    std::vector<std::string> m_file_row_keys; // model, version, component and file of each row shown
    wxCollapsiblePane* m_details_pane = nullptr;
    std::uint64_t m_file_count = 0;
    wxGauge* m_gauge = nullptr;
    wxStaticText* m_heading_text = nullptr;
    wxStaticText* m_state_text = nullptr;
    wxStaticText* m_warning_text = nullptr;
    wxBoxSizer* m_log_row = nullptr;
    wxWindow* m_log_link = nullptr;
    IFlasher::State m_state = IFlasher::Initializing;
    std::uint64_t m_progress = 0;
    std::uint64_t m_done = 0;
    std::uint64_t m_total = 0;
    bool m_cancellable = true;
    bool m_progress_changed = false;
    std::mutex m_progress_mutex;
    std::condition_variable m_progress_cv;
    bool m_flash_finished = false;
    wxString m_confirmation;

    // Runs `m_flasher` on `local_path` on a worker thread and shows its reports, the gauge counting from
    // `base`, until it ends; the result of its flash operation.
    bool WatchFlasher(const std::string& local_path, std::uint64_t base, const std::string& context);

private:
    // Programs one file of the plan; the result of its flash operation.
    bool ProgramFile(const json& connection, const json& entry, std::uint64_t base);
    void BuildPage(wxWizardPageSimple* page, const json& entry);
    void BuildHtmlPage(wxWizardPageSimple* page, const json& entry);
    void BuildVersionsPage(wxWizardPageSimple* page, const json& entry);
    void BuildProgrammingPage(wxWizardPageSimple* page, const json& entry);
};
