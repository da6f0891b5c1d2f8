/*
 * Reads versions back after an update and shows on the wizard page whether they match the plan.
 * ConfirmInstalledVersions gathers the connections, has a worker question the device and then the
 * Dante modules, and merges the answers into one record for compare_installed_versions. Both
 * readers retry while the hardware restarts, until their time budget is spent. Problems become
 * text on the page and a false result instead of an exception from the readback.
 */
#include "app/app.hpp"

#include "app/installed_versions.hpp"
#include "app/update_plan.hpp"
#include "app/worker_wait.hpp"
#include "config/json_utils.hpp"
#include "config/log.hpp"
#include "discovery/velmor_ftdi_device.hpp"
#include "flashers/dante_flasher.hpp"
#include "flashers/flasher_factory.hpp"

#include <chrono>
#include <thread>

namespace {

using json = nlohmann::json;

// A device restarts after its firmware was replaced; it gets this long to answer again.
constexpr auto kRestartBudget = std::chrono::seconds(15);
// The pause keeps a device that fails immediately from being polled in a tight loop.
constexpr auto kRetryPause = std::chrono::milliseconds(500);

// The identification record the device reports now; throws the last error when it never answers.
json identify_again(const json& connection)
{
    // The parameters are converted outside the retry loop, so a malformed connection fails at once
    // instead of using up the restart budget.
    const json& params = connection.at("params");
    const int vid = json_utils::to<int>(params.at("vid"));
    const int pid = json_utils::to<int>(params.at("pid"));
    const int interface = json_utils::to<int>(params.at("interface"));
    const std::string location = json_text(params.at("location"));
    const int timeout = params.contains("timeout") ? json_utils::to<int>(params.at("timeout")) : 3000;
    const auto deadline = std::chrono::steady_clock::now() + kRestartBudget;
    for (;;) {
        try {
            // Each attempt opens the device anew, since a restart can invalidate a handle opened
            // earlier. An answer without "id" throws as well and is retried like a missing one.
            VelmorFtdiDevice device(vid, pid, interface, location);
            device.m_timeout_ms = timeout;
            return device.identify().at("id");
        } catch (const std::exception& error) {
            // The deadline is checked only after a failure, so there is at least one attempt and
            // the last may run past the budget. A failure at 14.9 s still leads to a pause and
            // another attempt at about 15.4 s; if that fails too, its error is thrown.
            if (std::chrono::steady_clock::now() >= deadline)
                throw;
            VELMOR_LOG_DEBUG("device at {} does not answer yet: {}", location, error.what());
            std::this_thread::sleep_for(kRetryPause);
        }
    }
}

// A Dante module programmed by the run: it is asked for its version over its own connection, because the
// device's command interface does not speak for it.
struct ModuleReadback {
    std::string component;
    json entry;
    json connection; // variables substituted
};

std::vector<ModuleReadback> programmed_modules(const json& record, const json& variables_applied_connections)
{
    std::vector<ModuleReadback> modules;
    if (!record.contains("install"))
        return modules;
    for_each_plan_file(record.at("install"), [&](const std::string& component, const json& entry) {
        // The entry is kept as the plan has it, while its connection comes from the list with
        // variables already substituted, ready for create_flasher.
        if (entry.value("update", false) && entry.value("method", json()) == "danteflasher")
            modules.push_back({component, entry, connection_for_file(variables_applied_connections, entry)});
    });
    return modules;
}

// The version the module's web page reports once it accepts a login again after restarting into the image
// it received; empty when the page names none. Throws the last error when it never lets us in.
std::string module_version_after_restart(const ModuleReadback& module)
{
    // One flasher serves all attempts. Creating it and checking its type come before the loop,
    // because waiting would not cure a wrong connection type.
    const std::unique_ptr<IFlasher> flasher = create_flasher(module.connection, module.entry);
    auto* dante = dynamic_cast<DanteFlasher*>(flasher.get());
    if (dante == nullptr)
        throw std::runtime_error("not a Dante module connection");
    const auto deadline = std::chrono::steady_clock::now() + kRestartBudget;
    for (;;) {
        try {
            // The web page is read only after a connection and the exit command went through. A
            // failure in one of these three steps repeats the whole sequence.
            dante->connect();
            dante->send_command("exit\r\n");
            return dante->web_version();
        } catch (const std::exception& error) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw;
            VELMOR_LOG_DEBUG("the Dante module does not let us in yet: {}", error.what());
            std::this_thread::sleep_for(kRetryPause);
        }
    }
}

struct Readback {
    // Starts as an object so that module versions can be entered even when there is no command
    // interface to fill it.
    json reported = json::object();
    std::vector<std::string> module_problems; // one line per module that could not be asked
};

} // namespace

bool App::ConfirmInstalledVersions()
{
    // A null connection means the device itself cannot be asked; the modules may still be.
    const json connection = substitute_variables(identification_connection(m_identification), m_variables);
    const std::vector<ModuleReadback> modules =
        programmed_modules(m_identification, substitute_variables(m_identification.value("connections", json()), m_variables));
    // With nobody to ask, the update counts as confirmed and the page stays unchanged.
    if (connection.is_null() && modules.empty()) {
        VELMOR_LOG_INFO("no USB command interface to read the installed versions back");
        return true;
    }
    // The original text is kept because the label is rebuilt from it later, which removes the
    // "Reading..." note again.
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
        // The connection and module list are captured by value, so the worker uses no App members
        // or windows. An exception from the device readback ends up in the catch block below,
        // before a module has been asked. The second function lets window events through during
        // the wait.
        const Readback readback = run_on_worker<Readback>(
            [connection, modules] {
                Readback result;
                if (!connection.is_null())
                    result.reported = identify_again(connection);
                for (const ModuleReadback& module : modules) {
                    const std::string description = json_text(module.entry.value("description", json()));
                    // Caught per module, so one that stays silent costs neither the device's
                    // answer nor those of the other modules.
                    try {
                        const std::string version = module_version_after_restart(module);
                        VELMOR_LOG_INFO("after the update the Dante module for {} reports version \"{}\"",
                                        module.component, version);
                        // The module's own version replaces an "fw" the device gave for that
                        // component. An empty version is not entered, so the comparison treats it
                        // as not reported unless the device supplied one.
                        if (!version.empty())
                            component_entry(result.reported, module.component)["fw"] = version;
                    } catch (const std::exception& error) {
                        VELMOR_LOG_WARN("the Dante module for {} could not be asked for its version: {}",
                                        module.component, error.what());
                        result.module_problems.push_back(
                            fmt::format("⚠️ {}: the module could not be asked for its version after the update: {}",
                                        description, error.what()));
                    }
                }
                return result;
            },
            [] { wxTheApp->Yield(true); });
        VELMOR_LOG_INFO("after the update the device reports {}", json_for_log(readback.reported));
        // A plan missing from the identification throws here and is shown like a failed readback.
        versions = compare_installed_versions(m_identification.at("install"), readback.reported);
        if (!readback.module_problems.empty()) {
            versions.lines.insert(versions.lines.end(), readback.module_problems.begin(), readback.module_problems.end());
            // A module that could not be asked withholds confirmation, unlike a component that
            // merely reports no version.
            versions.confirmed = false;
        }
    } catch (const std::exception& error) {
        VELMOR_LOG_WARN("the device could not be identified after the update: {}", error.what());
        // A non-empty `problem` makes the page show this error in place of the version lines.
        problem = error.what();
        versions.confirmed = false;
    }
    // Reached after success and after a caught error alike, so the button does not stay disabled.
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
    // Three things lead here: a differing version, a module that could not be asked, or a failed
    // readback. The heading then changes to a warning, although the programming itself has
    // finished.
    if (!versions.confirmed) {
        m_heading_text->SetForegroundColour(wxColour(161, 98, 7));
        m_heading_text->SetLabel(wxString::FromUTF8("⚠️ Update finished with warnings."));
        VELMOR_LOG_WARN("installed versions not confirmed");
    } else {
        VELMOR_LOG_INFO("installed versions confirmed");
    }
    // The new text can have more lines than the old one, so the sizer has to place its contents
    // again.
    m_state_text->GetContainingSizer()->Layout();
    m_wizard->Refresh();
    return versions.confirmed;
}
