#pragma once

#include "config/curl_library.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

// One libcurl transfer handle, shared by the application and the configuration loader. Serves one
// transfer at a time; redirects are followed and libcurl's certificate checks stay on.
class CurlClient {
public:
    // Limits that keep a transfer from running for ever on the GUI thread. Exceeding one fails the transfer
    // like any other transfer error, so the callers' retries and messages apply.
    struct Limits {
        // libcurl 7.88 follows redirects without end unless told otherwise; 30 is its later default.
        long max_redirects = 30;
        // A transfer that moves fewer than `stall_bytes_per_second` for `stall_time` has stalled.
        long stall_bytes_per_second = 1;
        std::chrono::seconds stall_time{30};
        std::chrono::milliseconds connect_timeout{30000};
    };

    CurlClient();
    ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    void set_limits(const Limits& limits);
    const Limits& limits() const { return m_limits; }

    // Writes the body to `out` as it arrives. Returns 0, or 2 for an http(s) transfer whose final
    // status is outside 200..299 (the error body has then been written to `out` already).
    // Transfer errors throw "Download failed: " followed by libcurl's description.
    // Only http, https and file locations are fetched, and redirects lead only to http and https.
    int download(const std::string& url, std::ostream& out);

    // Receives (bytes received, total bytes or 0 while unknown) during later downloads, from libcurl's
    // transfer-info callback on the calling thread; returning false aborts the transfer, which then throws
    // "Download failed: ..." like any transfer error. An empty hook turns the reports off.
    using ProgressHook = std::function<bool(std::uint64_t done, std::uint64_t total)>;
    void set_progress_hook(ProgressHook hook);

private:
    const CurlLibrary& m_curl;
    std::unique_ptr<CURL, void (*)(CURL*)> m_handle; // released by libcurl's cleanup on every path
    Limits m_limits;
    ProgressHook m_progress_hook;
};
