#pragma once

#include <wx/string.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class wxProgressDialog;
class wxWindow;

// "12.5 MB", "830 kB", "17 bytes": a byte count for people.
std::string human_bytes(std::uint64_t bytes);
// The text of the download window for one file: name, bytes received, total when known, and rate.
std::string download_progress_text(const std::string& file_name, std::uint64_t done, std::uint64_t total,
                                   double seconds);

// The window shown while firmware files are downloaded: bytes, total and rate of the current file, and a
// Cancel button. Created on the first report, so cached files never flash a window.
class DownloadProgress {
public:
    explicit DownloadProgress(wxWindow* parent);
    ~DownloadProgress();
    DownloadProgress(const DownloadProgress&) = delete;
    DownloadProgress& operator=(const DownloadProgress&) = delete;

    // Starts the report of another file.
    void begin(const std::string& file_name);
    // A report from the transfer; false once the user has pressed Cancel.
    bool update(std::uint64_t done, std::uint64_t total);
    // False once the user has pressed Cancel. The window reads its button only while it is updated, so a
    // press made after the last report of a transfer (during the digest check that follows it, or while
    // a cached or local file is checked) is read here.
    bool still_wanted();

private:
    bool show();

    wxWindow* m_parent;
    std::unique_ptr<wxProgressDialog> m_dialog;
    std::string m_file_name;
    wxString m_text;      // the text shown last
    int m_value = -1;     // the gauge value shown last; negative while the total is unknown
    std::chrono::steady_clock::time_point m_started;
    std::chrono::steady_clock::time_point m_last_shown;
};
