#include "app/app.hpp"

#include "app/progress_line.hpp"
#include "app/scoped_flag.hpp"
#include "app/update_plan.hpp"
#include "app/wizard_buttons.hpp"
#include "config/json_utils.hpp"
#include "config/log.hpp"
#include "flashers/flasher_factory.hpp"

#include <wx/gauge.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

// How long the GUI thread waits for a report before it lets the toolkit process events again, so that the
// desktop never sees the window as hung during a long silent step of a flasher.
constexpr auto kEventInterval = std::chrono::milliseconds(100);

struct PlannedFile {
    std::string component;
    json entry;
    json connection;
};

} // namespace

void App::OnStartUpdate(wxCommandEvent&)
{
    const ScopedFlag running(m_update_running);
    BuildPendingPages();
    m_warning_text->Show();
    wxSizer* page_sizer = m_warning_text->GetContainingSizer();
    page_sizer->Show(m_log_row, false);
    page_sizer->Layout();

    try {
        const json connections = substitute_variables(m_identification.value("connections", json()), m_variables);
        const json components =
            substitute_variables(m_identification.at("install").at("components"), m_variables);

        // Every file is matched with its connection before the first one is programmed, so a plan that names
        // a connection the device does not have fails without leaving the device half updated.
        std::vector<PlannedFile> plan;
        for (const auto& [component, files] : components.items())
            for (const json& entry : files)
                if (entry.value("update", false))
                    plan.push_back({component, entry, connection_for_file(connections, entry)});
        if (m_file_count == 0)
            m_file_count = plan.size();
        VELMOR_LOG_INFO("update run: {} file(s) to program", plan.size());

        bool last_result = false;
        std::uint64_t base = 0;
        for (const PlannedFile& file : plan) {
            last_result = ProgramFile(file.connection, file.entry, base);
            base += m_file_count == 0 ? 0 : 1000 / m_file_count;
        }

        enable_wizard_button(m_wizard, wxID_BACKWARD, true);
        enable_wizard_button(m_wizard, wxID_FORWARD, true);
        if (last_result) {
            enable_wizard_button(m_wizard, wxID_BACKWARD, false);
            // Finish waits for the read-back below: a click on it meanwhile would end the wizard before the
            // versions the device now reports are shown.
            enable_wizard_button(m_wizard, wxID_FORWARD, false);
            m_heading_text->SetForegroundColour(wxColour(21, 128, 61));
            m_heading_text->SetLabel(wxString::FromUTF8("✅️ Update successful."));
            m_state_text->SetLabelText("Firmware was updated from " + m_current_version_text->GetLabelText() + " to " +
                                       m_new_version_text->GetLabelText() + ".");
            m_warning_text->SetLabel("You can now safely disconnect and power off the device.");
            wxTheApp->Yield(true);
            VELMOR_LOG_INFO("update run finished successfully");
            ConfirmInstalledVersions();
            enable_wizard_button(m_wizard, wxID_FORWARD, true);
        } else {
            VELMOR_LOG_WARN("update run ended cancelled");
            wxMessageBox("Update cancelled.", "Firmware update", wxOK | wxICON_WARNING, m_wizard);
        }
        m_flasher.reset();
        m_wizard->Refresh();
        m_wizard->Update();
        wxTheApp->Yield(true);
    } catch (const std::exception& error) {
        VELMOR_LOG_ERROR("update run failed: {}", error.what());
        m_state_text->SetForegroundColour(wxColour(185, 28, 28));
        m_state_text->SetLabel(wxString::FromUTF8("❌️ Update failed."));
        m_warning_text->Hide();
        page_sizer->Show(m_log_row, true);
        page_sizer->Layout();
        m_gauge->Hide();
        enable_wizard_button(m_wizard, wxID_FORWARD, true);
        enable_wizard_button(m_wizard, wxID_BACKWARD, true);
        m_wizard->Refresh();
        m_wizard->Update();
        wxTheApp->Yield(true);
        std::cerr << "exception: " << std::endl;
        wxMessageBox(wxString::FromUTF8(error.what()), "Update failed", wxOK | wxICON_ERROR, m_wizard);
    }
}

bool App::ProgramFile(const json& connection, const json& entry, std::uint64_t base)
{
    const std::string local_path = entry.at("local_path").get<std::string>();
    const std::string description = entry.at("description").get<std::string>();
    m_heading_text->SetLabelText("Updating: " + wxString::FromUTF8(description));
    m_state_text->SetLabel("Preparing...");
    m_gauge->SetValue(0);
    m_gauge->Show();

    const std::string context = fmt::format("{} ({}) over connection \"{}\" with method \"{}\"", description,
                                            local_path, json_text(connection.value("id", json())),
                                            json_text(entry.value("method", json())));
    m_flasher = create_flasher(connection, entry);
    return WatchFlasher(local_path, base, context);
}

bool App::WatchFlasher(const std::string& local_path, std::uint64_t base, const std::string& context)
{
    {
        std::lock_guard<std::mutex> lock(m_progress_mutex);
        m_flash_finished = false;
        m_progress_changed = false;
    }
    using namespace std::placeholders;
    m_flasher->set_progress_callback(std::bind(&App::OnProgress, this, _1, _2, _3, _4, _5));
    VELMOR_LOG_INFO("programming {}", context);

    std::packaged_task<bool(const std::string&)> task(std::bind(&App::RunFlasher, this, _1));
    std::future<bool> result = task.get_future();
    std::thread worker(std::move(task), local_path);

    const std::locale locale = environment_locale();
    try {
        for (;;) {
            std::unique_lock<std::mutex> lock(m_progress_mutex);
            if (!m_progress_cv.wait_for(lock, kEventInterval, [this] { return m_progress_changed || m_flash_finished; })) {
                lock.unlock();
                wxTheApp->Yield(true);
                continue;
            }
            if (m_flash_finished) {
                m_gauge->SetValue(1000);
                break;
            }
            m_progress_changed = false;
            const IFlasher::State state = m_state;
            const std::uint64_t progress = m_progress, done = m_done, total = m_total;
            const bool cancellable = m_cancellable;
            lock.unlock();

            m_state_text->SetLabel(wxString::FromUTF8(progress_line(state, progress, done, total, locale)));
            if (state != IFlasher::Waiting)
                m_gauge->SetValue(static_cast<int>(overall_gauge(progress, m_file_count, base)));
            m_gauge->Show();
            enable_wizard_button(m_wizard, wxID_CANCEL, cancellable);
            m_wizard->Refresh();
            m_wizard->Update();
            wxTheApp->Yield(true);
            // The flash may end right after a report, before its end is seen above: the gauge is then full
            // just as on that path, instead of keeping the value of the report.
            if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                m_gauge->SetValue(1000);
                break;
            }
        }
    } catch (...) {
        // The flash is still running here and may be inside a report: replacing the callback under it would
        // destroy the closure it is executing. The reports that still come while it ends reach OnProgress,
        // which lives as long as the application.
        worker.join();
        m_flasher->set_progress_callback();
        throw;
    }
    m_flasher->set_progress_callback();
    worker.join();
    try {
        const bool finished = result.get();
        VELMOR_LOG_INFO("{} {}", finished ? "programmed" : "cancelled programming of", context);
        return finished;
    } catch (const std::exception& error) {
        VELMOR_LOG_ERROR("programming {} failed: {}", context, error.what());
        throw;
    }
}

void App::OnProgress(IFlasher::State state, int progress, int done, int total, bool cancellable)
{
    std::lock_guard<std::mutex> lock(m_progress_mutex);
    m_progress = static_cast<std::uint64_t>(progress);
    m_done = static_cast<std::uint64_t>(done);
    m_total = static_cast<std::uint64_t>(total);
    m_cancellable = cancellable;
    m_state = state;
    m_progress_changed = true;
    m_progress_cv.notify_one();
}

bool App::RunFlasher(const std::string& image_path)
{
    const auto finish = [this] {
        {
            std::lock_guard<std::mutex> lock(m_progress_mutex);
            m_flash_finished = true;
        }
        m_progress_cv.notify_one();
    };
    try {
        const bool result = m_flasher->flash(image_path);
        finish();
        return result;
    } catch (...) {
        finish();
        throw;
    }
}
