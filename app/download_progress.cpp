/*
 * Shows how a firmware download advances and tells the transfer whether to go on. begin() starts
 * the clock for one file, update() creates the window at its first report and refreshes it after
 * that, and the window is reused for the following files. The returned bool turns false once the
 * user has pressed Cancel.
 */
#include "app/download_progress.hpp"

#include <fmt/format.h>
#include <wx/progdlg.h>

// Units step by 1000: 1536000 becomes 1536.0 kB, then 1.536 MB, and prints as "1.5 MB". Values
// beyond the last unit stay in TB.
std::string human_bytes(std::uint64_t bytes)
{
    if (bytes < 1000)
        return fmt::format("{} bytes", bytes);
    static constexpr const char* units[] = {"kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    while (value >= 1000.0 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string download_progress_text(const std::string& file_name, std::uint64_t done, std::uint64_t total,
                                   double seconds)
{
    std::string text = "Downloading " + file_name + "\n" + human_bytes(done);
    if (total > 0)
        text += " of " + human_bytes(total);
    if (seconds > 0.0)
        text += " (" + human_bytes(static_cast<std::uint64_t>(static_cast<double>(done) / seconds)) + "/s)";
    return text;
}

DownloadProgress::DownloadProgress(wxWindow* parent) : m_parent(parent) {}

DownloadProgress::~DownloadProgress() = default;

void DownloadProgress::begin(const std::string& file_name)
{
    m_file_name = file_name;
    m_started = std::chrono::steady_clock::now();
    m_last_shown = {};
    if (m_dialog) {
        // A Cancel read here stays set, so the transfer's first report stops it.
        m_text = wxString::FromUTF8(download_progress_text(file_name, 0, 0, 0.0));
        m_value = 0;
        show();
    }
}

bool DownloadProgress::update(std::uint64_t done, std::uint64_t total)
{
    const auto now = std::chrono::steady_clock::now();
    // libcurl reports many times a second; the window is redrawn a few times a second.
    if (m_dialog && now - m_last_shown < std::chrono::milliseconds(100))
        return !m_dialog->WasCancelled();
    m_last_shown = now;
    const double seconds = std::chrono::duration<double>(now - m_started).count();
    const wxString text = wxString::FromUTF8(download_progress_text(m_file_name, done, total, seconds));
    if (!m_dialog)
        m_dialog = std::make_unique<wxProgressDialog>("Downloading firmware", text + "\n", 1000, m_parent,
                                                      wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_ELAPSED_TIME);
    m_text = text;
    // Thousandths of the total, capped at 999 because reaching the maximum of 1000 would make the
    // dialog count as finished. Without a known total, -1 makes show() pulse.
    m_value = total > 0 ? static_cast<int>(std::min<std::uint64_t>(done * 1000 / total, 999)) : -1;
    return show();
}

bool DownloadProgress::still_wanted()
{
    // Without a window there was no Cancel button to press, so the answer is yes.
    return !m_dialog || show();
}

bool DownloadProgress::show()
{
    // Updating the window lets it handle the input that waited for it, the Cancel button included.
    return m_value >= 0 ? m_dialog->Update(m_value, m_text) : m_dialog->Pulse(m_text);
}
