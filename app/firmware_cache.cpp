/*
 * Turns a firmware URL into a local file whose digest has been checked. The URL path becomes a
 * relative path below a folder private to the user, and fetch returns the file there if its digest
 * matches. Otherwise it downloads to a temporary name beside the target, hashes what reached the
 * disk and renames it into place. Two scope guards undo the temporary file and the client's
 * progress hook when an exception leaves fetch early.
 */
#include "app/firmware_cache.hpp"

#include "config/curl_client.hpp"
#include "config/log.hpp"
#include "config/url_utils.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// True when `segment`, as written or after any number of percent-decodings, names the folder itself or
// its parent, or hides a path with such a step.
bool is_dot_segment(std::string segment)
{
    // Decoding repeats until the text stops changing, because one pass can uncover another escape.
    // "%252e%252e" becomes "%2e%2e", then "..", which the third pass rejects. A decoded slash is
    // handled by splitting again: "a%2F.." turns into the pieces "a" and "..".
    for (;;) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = segment.find('/', start);
            const std::string piece = segment.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (piece == "." || piece == "..")
                return true;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        std::string decoded = percent_decoded(segment);
        if (decoded == segment)
            return false;
        segment = std::move(decoded);
    }
}

[[noreturn]] void cache_error(const std::string& what, const fs::path& path)
{
    // The reason comes from errno, so call this directly after the failing operation, before
    // another call can overwrite it.
    throw std::runtime_error(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

// Removes a partial download unless it was handed over.
class PartialFile {
public:
    explicit PartialFile(fs::path path) : m_path(std::move(path)) {}
    ~PartialFile()
    {
        if (!m_path.empty()) {
            // The error_code overload keeps the destructor from throwing while another exception
            // is unwinding.
            std::error_code ignored;
            fs::remove(m_path, ignored);
        }
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    const fs::path& path() const { return m_path; }
    void release() { m_path.clear(); }

private:
    fs::path m_path;
};

// Installs a progress receiver on the client for one download, and takes it away again on every path.
class ProgressHookScope {
public:
    ProgressHookScope(CurlClient& client, CurlClient::ProgressHook hook) : m_client(client)
    {
        m_client.set_progress_hook(std::move(hook));
    }
    // The hook refers to local variables of fetch, so it must not stay on the client after that
    // call ends.
    ~ProgressHookScope() { m_client.set_progress_hook({}); }
    ProgressHookScope(const ProgressHookScope&) = delete;
    ProgressHookScope& operator=(const ProgressHookScope&) = delete;

private:
    CurlClient& m_client;
};

} // namespace

fs::path cache_relative_path(const std::string& url)
{
    const std::string path = url_path(url);
    fs::path relative;
    std::size_t start = 0;
    std::string last;
    // The bound is inclusive so that a trailing slash yields one last, empty segment. "/fw/a.bin"
    // gives "", "fw" and "a.bin", hence fw/a.bin; "/fw/" ends with an empty segment and is refused
    // below, as is an empty path.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        if (is_dot_segment(segment))
            throw std::runtime_error("Firmware location leads outside the download cache: " + url_for_log(url));
        // Skipping empty segments drops the leading slash and collapses doubled ones, so the
        // result stays relative and can be appended to the cache root.
        if (!segment.empty())
            relative /= segment;
        last = segment;
        start = end + 1;
    }
    if (last.empty())
        throw std::runtime_error("Firmware location names no file: " + url_for_log(url));
    return relative;
}

FirmwareCache::FirmwareCache(const fs::path& temp_dir)
    : m_root(temp_dir / ("velmor-updater-" + std::to_string(::geteuid())))
{
}

void FirmwareCache::make_private_root() const
{
    // An existing entry is accepted here whatever it is; the checks below decide whether it can be
    // used.
    if (::mkdir(m_root.c_str(), 0700) != 0 && errno != EEXIST)
        cache_error("Cannot create the firmware cache folder", m_root);
    struct stat info {};
    if (::lstat(m_root.c_str(), &info) != 0)
        cache_error("Cannot examine the firmware cache folder", m_root);
    // lstat does not follow a link, so a link to a folder fails the directory test. Mask 077
    // covers the group and other bits: 0700 passes, while 0750 leaves 050 and is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        throw std::runtime_error("The firmware cache folder " + m_root.string() +
                                 " is not a private folder of this user; remove it and try again");
}

fs::path FirmwareCache::fetch(CurlClient& client, const std::string& url, const std::string& md5,
                              const Progress& progress)
{
    // The path is worked out first, so a URL that is refused throws before a folder is created.
    const fs::path path = m_root / cache_relative_path(url);
    make_private_root();

    std::error_code error;
    // symlink_status makes a link count as no cached copy, and hashing happens only for a regular
    // file. Digests are compared as text, so `md5` must be spelled the way md5_of_file spells it.
    if (fs::is_regular_file(fs::symlink_status(path, error)) && md5_of_file(path) == md5) {
        VELMOR_LOG_INFO("cached copy of {} at {} matches its digest {}", url_for_log(url), path.string(), md5);
        return path;
    }

    fs::create_directories(path.parent_path(), error);
    if (error)
        throw std::runtime_error(fmt::format("Cannot create the folder {}: {}", path.parent_path().string(),
                                             error.message()));

    // The image arrives under a name of its own and takes the cache name only once it is verified.
    std::string pattern = path.string() + ".download-XXXXXX";
    // mkstemp creates the file exclusively and writes the chosen name back into `pattern`. Being
    // in the target's folder, it can later be renamed without crossing file systems.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        cache_error("Cannot create a download file beside", path);
    ::close(fd);
    PartialFile partial(pattern);

    bool cancelled = false;
    int result = 0;
    {
        std::ofstream out(partial.path(), std::ios::binary | std::ios::trunc);
        if (!out)
            cache_error("Cannot open the download file", partial.path());
        CurlClient::ProgressHook hook;
        if (progress)
            hook = [&](std::uint64_t done, std::uint64_t total) {
                // The flag records why the transfer stopped, since the catch block below receives
                // the same exception type for a cancel and a network failure.
                cancelled = !progress(done, total);
                return !cancelled;
            };
        ProgressHookScope scope(client, std::move(hook));
        VELMOR_LOG_INFO("downloading {} to {}", url_for_log(url), path.string());
        try {
            result = client.download(url, out);
        } catch (const std::runtime_error& failure) {
            if (cancelled) {
                VELMOR_LOG_WARN("download of {} cancelled by the user", url_for_log(url));
                throw std::runtime_error("Download cancelled: " + url_for_log(url));
            }
            VELMOR_LOG_ERROR("download of {} failed: {}", url_for_log(url), failure.what());
            throw;
        }
        // Closing writes out the buffered rest, so a full disk shows in the stream state before
        // the file is hashed.
        out.close();
        if (!out)
            cache_error("Cannot write the download file", partial.path());
    }

    const std::string digest = md5_of_file(partial.path());
    if (digest != md5) {
        VELMOR_LOG_ERROR("download of {} does not match its digest: expected {}, got {} (client result {})",
                         url_for_log(url), md5, digest, result);
        throw std::runtime_error("md5 verification error after download");
    }
    // The rename replaces an outdated copy in one step, so the cache name never refers to a
    // half-written image.
    fs::rename(partial.path(), path, error);
    if (error)
        throw std::runtime_error(fmt::format("Cannot store {} in the firmware cache: {}", path.string(), error.message()));
    // Released only after the rename succeeded; until then the guard still deletes the download.
    partial.release();
    VELMOR_LOG_INFO("downloaded {} to {}, digest {} verified", url_for_log(url), path.string(), digest);
    return path;
}
