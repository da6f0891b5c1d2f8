#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

// One libcurl transfer handle, shared by the application and the configuration loader. Serves one
// transfer at a time; redirects are followed and libcurl's certificate checks stay on.
class CurlClient {
public:
    CurlClient();
    ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    // Writes the body to `out` as it arrives. Returns 0, or 2 for an http(s) transfer whose final
    // status is outside 200..299 (the error body has then been written to `out` already).
    // Transfer errors throw "Download failed: " followed by libcurl's description.
    int download(const std::string& url, std::ostream& out);

    // Receives (bytes received, total bytes or 0 while unknown) during later downloads, from libcurl's
    // transfer-info callback on the calling thread; returning false aborts the transfer, which then throws
    // "Download failed: ..." like any transfer error. An empty hook turns the reports off.
    using ProgressHook = std::function<bool(std::uint64_t done, std::uint64_t total)>;
    void set_progress_hook(ProgressHook hook);

private:
    CURL* m_handle = nullptr;
    ProgressHook m_progress_hook;
};
