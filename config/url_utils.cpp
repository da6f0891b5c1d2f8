#include "config/url_utils.hpp"

#include "config/log.hpp"

#include "config/crypto_library.hpp"

#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <vector>

std::string url_path(const std::string& url)
{
    static const std::regex pattern("^(?:https?://)?[^/]+(/.*)?$",
                                    std::regex::ECMAScript | std::regex::icase);
    std::smatch match;
    if (!std::regex_match(url, match, pattern))
        return url;
    return match[1].matched ? match[1].str() : std::string("/");
}

namespace {

std::string without_query(const std::string& url)
{
    return url.substr(0, url.find_first_of("?#"));
}

} // namespace

std::string url_file_name(const std::string& url)
{
    const std::string plain = without_query(url);
    const auto slash = plain.rfind('/');
    return slash == std::string::npos ? plain : plain.substr(slash + 1);
}

std::string url_directory(const std::string& url)
{
    std::string plain = without_query(url);
    if (!plain.empty() && plain.back() == '/')
        plain.pop_back();
    const auto slash = plain.rfind('/');
    return slash == std::string::npos ? std::string() : plain.substr(0, slash);
}

bool is_absolute_url(const std::string& text)
{
    // A colon counts only before any slash, so "a/b:c" is relative.
    static const std::regex scheme("^[A-Za-z][A-Za-z0-9+\\-.]*:", std::regex::ECMAScript);
    return text.rfind("//", 0) == 0 || std::regex_search(text, scheme);
}

std::string url_for_log(const std::string& url)
{
    static const std::regex password("^([A-Za-z][A-Za-z0-9+\\-.]*://[^/?#@:]*):[^/?#@]*@", std::regex::ECMAScript);
    return std::regex_replace(url, password, "$1:***@", std::regex_constants::format_first_only);
}

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string percent_decoded(const std::string& text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An incomplete or non-hex sequence such as "%4" or "%zz" is copied literally. "%41" gives
        // 4 * 16 + 1 = 65, the letter A; decoded text is not scanned again, so "%2541" becomes
        // "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::string file_url_path(const std::string& url)
{
    return percent_decoded(url_path(url));
}

bool is_file_url(const std::string& text)
{
    return text.size() >= 7 && text.rfind("file://", 0) == 0;
}

std::string file_url_from_path(const std::filesystem::path& path)
{
    // Bytes that may stand in a URL path as they are (RFC 3986: unreserved, sub-delims, ":", "@", and "/"
    // between segments); everything else, such as a space, "#", "?", "%" or a byte of a UTF-8 sequence, is
    // percent-encoded so that the URL names exactly this file.
    static const std::string_view kept = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/";
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : std::filesystem::absolute(path).lexically_normal().generic_string()) {
        if (kept.find(c) != std::string_view::npos) {
            url += c;
        } else {
            // Unsigned, because a byte from 0x80 up could be negative as a char and index outside
            // hex. A space, 0x20, becomes "%20".
            const auto byte = static_cast<unsigned char>(c);
            url += '%';
            url += hex[byte >> 4];
            url += hex[byte & 0x0F];
        }
    }
    return url;
}

std::string md5_of_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        VELMOR_LOG_ERROR("MD5 of {}: the file cannot be opened", path.string());
        throw std::runtime_error("Cannot open file");
    }

    const CryptoLibrary& crypto = CryptoLibrary::get();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(crypto.md_ctx_new(), crypto.md_ctx_free);
    if (!context || crypto.digest_init_ex(context.get(), crypto.md5(), nullptr) != 1)
        throw std::runtime_error("MD5 digest is not available");

    std::vector<char> block(65536);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.gcount() > 0)
            crypto.digest_update(context.get(), block.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        VELMOR_LOG_ERROR("MD5 of {}: reading the file failed", path.string());
        throw std::runtime_error("Cannot read file");
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    crypto.digest_final_ex(context.get(), digest, &length);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    VELMOR_LOG_INFO("MD5 of {}: {}", path.string(), text);
    return text;
}
