#include "config/curl_client.hpp"

#include <strings.h>
#include <stdexcept>

namespace {

constexpr const char* user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                                   "(KHTML, like Gecko) Chrome/140.0.0.0 Safari/537.36";

size_t write_to_stream(char* data, size_t size, size_t count, void* stream)
{
    static_cast<std::ostream*>(stream)->write(data, static_cast<std::streamsize>(size * count));
    return size * count;
}

int report_transfer(void* hook, curl_off_t download_total, curl_off_t download_now, curl_off_t, curl_off_t)
{
    const auto& receiver = *static_cast<const CurlClient::ProgressHook*>(hook);
    const bool go_on = receiver(static_cast<std::uint64_t>(download_now < 0 ? 0 : download_now),
                                static_cast<std::uint64_t>(download_total < 0 ? 0 : download_total));
    return go_on ? 0 : 1;
}

} // namespace

void CurlClient::set_progress_hook(ProgressHook hook)
{
    m_progress_hook = std::move(hook);
    if (m_progress_hook) {
        curl_easy_setopt(m_handle, CURLOPT_XFERINFOFUNCTION, &report_transfer);
        curl_easy_setopt(m_handle, CURLOPT_XFERINFODATA, &m_progress_hook);
        curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, 0L);
    } else {
        curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, 1L);
    }
}

CurlClient::CurlClient()
{
    m_handle = curl_easy_init();
    if (!m_handle)
        throw std::runtime_error("Failed to initialize libcurl");
    curl_easy_setopt(m_handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &write_to_stream);
}

CurlClient::~CurlClient()
{
    curl_easy_cleanup(m_handle);
}

int CurlClient::download(const std::string& url, std::ostream& out)
{
    curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(m_handle, CURLOPT_USERAGENT, user_agent);

    const CURLcode result = curl_easy_perform(m_handle);
    if (result != CURLE_OK)
        throw std::runtime_error(std::string("Download failed: ") + curl_easy_strerror(result));

    char* scheme = nullptr;
    if (curl_easy_getinfo(m_handle, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr)
        return 0;
    if (strcasecmp(scheme, "http") != 0 && strcasecmp(scheme, "https") != 0)
        return 0;

    long status = 0;
    curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299 ? 0 : 2;
}
