#include "app/app.hpp"

// The update run is not part of this build yet. Until it is, arriving on the programming page reports that
// nothing was programmed and gives the navigation back to the user.

void App::OnStartUpdate(wxCommandEvent&)
{
    for (const int id : {wxID_FORWARD, wxID_BACKWARD})
        if (wxWindow* button = m_wizard->FindWindow(id))
            button->Enable();
    wxMessageBox("Updating is not available in this build of the updater; nothing was programmed.", "Update failed",
                 wxOK | wxICON_ERROR, m_wizard);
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
