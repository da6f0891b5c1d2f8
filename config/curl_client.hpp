#pragma once

#include <curl/curl.h>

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

private:
    CURL* m_handle = nullptr;
};
