#include "app/app.hpp"

#include "app/installed_versions.hpp"
#include "app/worker_wait.hpp"
#include "config/json_utils.hpp"
#include "config/log.hpp"
#include "discovery/velmor_ftdi_device.hpp"

#include <chrono>
#include <thread>

namespace {

using json = nlohmann::json;

// A device restarts after its firmware was replaced; it gets this long to answer again.
constexpr auto kRestartBudget = std::chrono::seconds(15);
constexpr auto kRetryPause = std::chrono::milliseconds(500);

// The identification record the device reports now; throws the last error when it never answers.
json identify_again(const json& connection)
{
    const json& params = connection.at("params");
    const int vid = json_utils::to<int>(params.at("vid"));
    const int pid = json_utils::to<int>(params.at("pid"));
    const int interface = json_utils::to<int>(params.at("interface"));
    const std::string location = json_text(params.at("location"));
    const int timeout = params.contains("timeout") ? json_utils::to<int>(params.at("timeout")) : 3000;
    const auto deadline = std::chrono::steady_clock::now() + kRestartBudget;
    for (;;) {
        try {
            VelmorFtdiDevice device(vid, pid, interface, location);
            device.m_timeout_ms = timeout;
            return device.identify().at("id");
        } catch (const std::exception& error) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw;
            VELMOR_LOG_DEBUG("device at {} does not answer yet: {}", location, error.what());
            std::this_thread::sleep_for(kRetryPause);
        }
    }
}

} // namespace

bool App::ConfirmInstalledVersions()
{
    const json connection = substitute_variables(identification_connection(m_identification), m_variables);
    if (connection.is_null()) {
        VELMOR_LOG_INFO("no USB command interface to read the installed versions back");
        return true;
    }
    const wxString updated = m_state_text->GetLabelText();
    m_state_text->SetLabelText(updated + "\n\nReading the installed versions back from the device...");
    m_wizard->Layout();

    // Finish waits until the answer is in.
    wxWindow* finish = m_wizard->FindWindow(wxID_FORWARD);
    if (finish != nullptr)
        finish->Disable();
    std::string problem;
    InstalledVersions versions;
    try {
        const json reported =
            run_on_worker<json>([connection] { return identify_again(connection); }, [] { wxTheApp->Yield(true); });
        VELMOR_LOG_INFO("after the update the device reports {}", reported.dump());
        versions = compare_installed_versions(m_identification.at("install"), reported);
    } catch (const std::exception& error) {
        VELMOR_LOG_WARN("the device could not be identified after the update: {}", error.what());
        problem = error.what();
        versions.confirmed = false;
    }
    if (finish != nullptr)
        finish->Enable();

    wxString text = updated + "\n\n";
    if (!problem.empty()) {
        text += wxString::FromUTF8("⚠️ The device could not be identified after the update: " + problem);
    } else {
        text += "The device now reports:";
        for (const std::string& line : versions.lines)
            text += "\n" + wxString::FromUTF8(line);
    }
    m_state_text->SetLabelText(text);
    if (!versions.confirmed) {
        m_heading_text->SetForegroundColour(wxColour(161, 98, 7));
        m_heading_text->SetLabel(wxString::FromUTF8("⚠️ Update finished with warnings."));
        VELMOR_LOG_WARN("installed versions not confirmed");
    } else {
        VELMOR_LOG_INFO("installed versions confirmed");
    }
    m_state_text->GetContainingSizer()->Layout();
    m_wizard->Refresh();
    return versions.confirmed;
}
