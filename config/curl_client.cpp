/*
 * Runs blocking transfers on one reused libcurl handle and streams each body into an output stream
 * the caller supplies. The constructor sets the lasting options; limits and the progress hook also
 * stay on the handle until changed, while download() sets the URL, target stream and user agent
 * anew each time. During a transfer libcurl calls back into the two free functions, which reach
 * the stream and the hook through untyped pointers. A failed transfer throws, whereas an unwelcome
 * HTTP status is a return value.
 */
#include "config/curl_client.hpp"

#include "config/log.hpp"
#include "config/url_utils.hpp"

#include <strings.h>
#include <stdexcept>

namespace {

constexpr const char* user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                                   "(KHTML, like Gecko) Chrome/140.0.0.0 Safari/537.36";

// The catalogue names http, https and file locations only; nothing it says may make the program speak
// another protocol, and a server may not redirect to a local file.
constexpr const char* allowed_protocols = "http,https,file";
constexpr const char* allowed_redirect_protocols = "http,https";

// libcurl takes any return value other than the number of bytes it handed over as a write error
// and ends the transfer.
size_t write_to_stream(char* data, size_t size, size_t count, void* stream)
{
    static_cast<std::ostream*>(stream)->write(data, static_cast<std::streamsize>(size * count));
    return size * count;
}

// A nonzero return makes libcurl abort, so a hook answering false becomes 1 here and an exception
// in download(). Negative counts are clamped to 0, as the cast to unsigned would turn them into
// huge values.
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
        m_curl.easy_setopt(m_handle.get(), CURLOPT_XFERINFOFUNCTION, &report_transfer);
        // libcurl keeps this address, not a copy of the hook. It stays valid because the member
        // lives as long as the handle and the class cannot be copied.
        m_curl.easy_setopt(m_handle.get(), CURLOPT_XFERINFODATA, &m_progress_hook);
        m_curl.easy_setopt(m_handle.get(), CURLOPT_NOPROGRESS, 0L);
    } else {
        // With reports off libcurl does not call report_transfer, which would otherwise invoke an
        // empty std::function and throw.
        m_curl.easy_setopt(m_handle.get(), CURLOPT_NOPROGRESS, 1L);
    }
}

CurlClient::CurlClient() : m_curl(CurlLibrary::get()), m_handle(m_curl.easy_init(), m_curl.easy_cleanup)
{
    if (!m_handle)
        throw std::runtime_error("Failed to initialize libcurl");
    m_curl.easy_setopt(m_handle.get(), CURLOPT_FOLLOWLOCATION, 1L);
    m_curl.easy_setopt(m_handle.get(), CURLOPT_WRITEFUNCTION, &write_to_stream);
    // Checked, unlike the other options: a libcurl that does not know these options would
    // otherwise run without the restriction. On a throw here the already built m_handle still
    // frees the handle.
    if (m_curl.easy_setopt(m_handle.get(), CURLOPT_PROTOCOLS_STR, allowed_protocols) != CURLE_OK ||
        m_curl.easy_setopt(m_handle.get(), CURLOPT_REDIR_PROTOCOLS_STR, allowed_redirect_protocols) != CURLE_OK) {
        throw std::runtime_error("Failed to initialize libcurl");
    }
    set_limits(m_limits);
}

CurlClient::~CurlClient() = default;

void CurlClient::set_limits(const Limits& limits)
{
    m_limits = limits;
    m_curl.easy_setopt(m_handle.get(), CURLOPT_MAXREDIRS, limits.max_redirects);
    m_curl.easy_setopt(m_handle.get(), CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second);
    m_curl.easy_setopt(m_handle.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time.count()));
    m_curl.easy_setopt(m_handle.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
}

int CurlClient::download(const std::string& url, std::ostream& out)
{
    m_curl.easy_setopt(m_handle.get(), CURLOPT_URL, url.c_str());
    // The handle keeps this pointer after the call, so it must be replaced before every transfer;
    // the previous stream may be gone.
    m_curl.easy_setopt(m_handle.get(), CURLOPT_WRITEDATA, &out);
    m_curl.easy_setopt(m_handle.get(), CURLOPT_USERAGENT, user_agent);

    const std::string shown = url_for_log(url);
    VELMOR_LOG_INFO("download {}", shown);
    const CURLcode result = m_curl.easy_perform(m_handle.get());
    if (result != CURLE_OK) {
        VELMOR_LOG_ERROR("download {} failed: {} (curl code {})", shown, m_curl.easy_strerror(result),
                         static_cast<int>(result));
        throw std::runtime_error(std::string("Download failed: ") + m_curl.easy_strerror(result));
    }

    // The string belongs to libcurl and must not be freed here.
    char* effective_url = nullptr;
    m_curl.easy_getinfo(m_handle.get(), CURLINFO_EFFECTIVE_URL, &effective_url);
    const std::string final_url = url_for_log(effective_url != nullptr ? effective_url : url);
    curl_off_t bytes = 0;
    m_curl.easy_getinfo(m_handle.get(), CURLINFO_SIZE_DOWNLOAD_T, &bytes);

    char* scheme = nullptr;
    // A file transfer has no HTTP status, and the range check below would report it as a failure.
    // Case is ignored because libcurl may give the scheme in capitals.
    if (m_curl.easy_getinfo(m_handle.get(), CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr ||
        (strcasecmp(scheme, "http") != 0 && strcasecmp(scheme, "https") != 0)) {
        VELMOR_LOG_INFO("download {}: {} bytes", shown, static_cast<long long>(bytes));
        return 0;
    }

    long status = 0;
    m_curl.easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports CURLE_OK for an error page as well, so the status decides: 204 gives 0, 404
    // gives 2.
    const bool success = status >= 200 && status <= 299;
    if (success)
        VELMOR_LOG_INFO("download {}: status {}, {} bytes from {}", shown, status, static_cast<long long>(bytes),
                        final_url);
    else
        VELMOR_LOG_WARN("download {}: status {} from {}", shown, status, final_url);
    return success ? 0 : 2;
}
