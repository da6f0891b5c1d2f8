#include "app/app.hpp"

#include "app/app_icons.hpp"
#include "app/log_file.hpp"
#include "app/startup_warmup.hpp"
#include "config/builtin_config.hpp"
#include "config/json_utils.hpp"
#include "config/log.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>

wxDEFINE_EVENT(EVT_START_UPDATE, wxCommandEvent);

App::~App() = default;

bool App::OnInit()
{
    create_log_file_logger();
    // Each line reaches the file at once, so a crash or a killed program still leaves what support needs.
    if (const auto logger = spdlog::get("VelmorUpdater"))
        logger->flush_on(spdlog::level::info);
    VELMOR_LOG_INFO("{} starting, log file {}", wxTheApp->GetAppName().utf8_string(), log_file_path().string());
    Bind(EVT_START_UPDATE, &App::OnStartUpdate, this);

    try {
        wxWizardPageSimple* first = CreateWizard(json::parse(builtin_config_text, nullptr, true, true));
        if (first == nullptr)
            throw std::runtime_error("The configuration lists no wizard pages.");
        PreparePageArea(first);
        m_wizard->RunWizard(first);
        VELMOR_LOG_INFO("wizard closed");
        m_wizard->Destroy();
    } catch (const std::exception& error) {
        ShowRuntimeError(wxString::FromUTF8(error.what()));
        // A wizard that was built before the error is never run; it goes with the program.
        if (m_wizard != nullptr && !m_wizard->IsBeingDeleted())
            m_wizard->Destroy();
    }
    return false;
}

wxWizardPageSimple* App::CreateWizard(const json& builtin_config)
{
    {
        // Loading the includes may take seconds when the network is slow or unreachable.
        wxBusyCursor busy;
        // The first window, the wizard's, reads the toolkit's language table.
        wait_for_language_table();
        m_curl = std::make_shared<CurlClient>();
        m_repository.load(m_curl, builtin_config, 2);

        const json& document = m_repository.document();
        const auto toolname = document.find("toolname");
        const wxString title = wxString::FromUTF8(json_text(toolname == document.end() ? json() : *toolname));
        m_wizard = new wxWizard(nullptr, wxID_ANY, title, wxBitmapBundle(), wxDefaultPosition, wxDEFAULT_DIALOG_STYLE);
        m_wizard->Bind(wxEVT_WIZARD_PAGE_CHANGED, &App::OnPageChanged, this);
        m_wizard->Bind(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, &App::OnBeforePageChanged, this);
        m_wizard->Bind(wxEVT_WIZARD_CANCEL, &App::OnWizardCancel, this);
        m_wizard->Bind(wxEVT_CLOSE_WINDOW, &App::OnWizardClose, this);
        // Pages after the first get their widgets once the wizard has been painted, while the user reads it.
        m_wizard->Bind(wxEVT_PAINT, [this](wxPaintEvent& event) {
            event.Skip();
            if (!m_pending_pages.empty())
                CallAfter(&App::BuildPendingPages);
        });
        m_wizard->SetIcons(app_icon_bundle());
    }
    const json& document = m_repository.document();
    const auto pages = document.find("pages");
    return UpdateWizardPages(pages == document.end() ? json::array() : *pages);
}

void App::PreparePageArea(wxWizardPageSimple* first)
{
    wxSizer* page_area = m_wizard->GetPageAreaSizer();
    // The wizard sizes itself to the first page and the pages that follow it.
    page_area->Add(first);
    // A sizer whose only window is hidden counts as hidden; without this always-present empty item the page
    // area would collapse at the next layout of the wizard once another page than the first is shown (a
    // button relabelled to "Update >" is enough to cause one), and the buttons would cover the page.
    page_area->AddSpacer(0);
}

bool App::OnExceptionInMainLoop()
{
    wxString message;
    try {
        throw;
    } catch (const std::exception& error) {
        message = wxString::FromUTF8(error.what());
    } catch (...) {
        message = "An unknown error occurred.";
    }
    ShowRuntimeError(message);
    return true;
}
