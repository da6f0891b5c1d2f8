#pragma once

#include <filesystem>
#include <functional>
#include <string>

class CurlClient;

// Downloaded firmware images, kept between runs so that an image whose digest still matches is not fetched
// again. The images mirror the server's directory layout under a folder of the temporary directory that
// belongs to this user alone ("velmor-updater-<uid>", mode 0700): the temporary directory is shared, and
// another local user must not be able to plant a link or a folder where the next download is written.

// The path of `url`'s image below the cache folder: the URL's path as a relative path. Throws
// std::runtime_error naming the URL when that path has no file name, or when one of its segments is "."
// or ".." as written or once percent-decoded (it would lead outside the cache).
std::filesystem::path cache_relative_path(const std::string& url);

class FirmwareCache {
public:
    // Called while a download runs with the bytes received and the total (0 while unknown); false cancels.
    using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

    // The cache folder for the temporary directory `temp_dir`.
    explicit FirmwareCache(const std::filesystem::path& temp_dir);

    const std::filesystem::path& root() const { return m_root; }

    // The local copy of `url` verified against `md5`: the cached copy when its digest matches, else a fresh
    // download. A download that fails, is cancelled or does not match leaves no file behind. Throws
    // std::runtime_error ("md5 verification error after download", "Download failed: ...", cache errors).
    std::filesystem::path fetch(CurlClient& client, const std::string& url, const std::string& md5,
                                const Progress& progress = {});

    // Creates the cache folder if needed and checks that it is a real folder of this user that nobody else
    // can enter; throws std::runtime_error otherwise.
    void make_private_root() const;

private:
    std::filesystem::path m_root;
};
