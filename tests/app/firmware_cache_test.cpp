// The firmware cache: where a URL's image is kept, that the folder is this user's alone, and that only
// verified images stay in it. Downloads go through the real libcurl to a real HTTP server on loopback.

#include "app/firmware_cache.hpp"
#include "config/curl_client.hpp"
#include "config/url_utils.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

TEST(CachePath, TheUrlPathBecomesARelativePathInsideTheCache)
{
    struct Case {
        const char* url;
        const char* path;
    };
    // The host is dropped and runs of slashes collapse, but a query stays in the file name, so
    // "a.bin?x=1" and "a.bin" are kept apart. Only a whole segment "." or ".." is special: "..bin"
    // and "..." are ordinary names. "%2e%2ex" decodes to "..x", also ordinary, and keeps its
    // encoded spelling in the path.
    const Case cases[] = {
        {"https://dl.velmor.audio/fw/rvt/1.2/fpga.bin", "fw/rvt/1.2/fpga.bin"},
        {"http://host//double//slash.bin", "double/slash.bin"},
        {"https://host/fw/a.bin?x=1", "fw/a.bin?x=1"},
        {"https://host/fw/..bin", "fw/..bin"},
        {"https://host/fw/...", "fw/..."},
        {"https://host/fw/%2e%2ex/a.bin", "fw/%2e%2ex/a.bin"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cache_relative_path(c.url), fs::path(c.path)) << c.url;
}

TEST(CachePath, PathsThatLeaveTheCacheOrNameNoFileAreRefusedWithTheUrl)
{
    // Dot segments have to be recognised through percent-encoding, even when it is nested: "%252e"
    // decodes to "%2e" and only then to ".". An encoded slash counts as a separator, so
    // "..%2f..%2fa.bin" holds two ".." segments. A single "." is refused too, although it would
    // not climb out of the folder.
    const char* leaving[] = {
        "https://host/fw/../../../home/user/.bashrc",
        "https://host/..",
        "https://host/fw/./a.bin",
        "https://host/fw/%2e%2e/%2E%2E/etc/passwd",
        "https://host/fw/.%2e/a.bin",
        "https://host/fw/%252e%252e/a.bin",
        "https://host/fw/..%2f..%2fa.bin",
    };
    for (const char* url : leaving)
        EXPECT_EQ(error_of([&] { cache_relative_path(url); }),
                  std::string("Firmware location leads outside the download cache: ") + url);
    // An empty path and a trailing slash both leave no last segment to use as a file name; they
    // get a message of their own.
    for (const char* url : {"https://host", "https://host/", "https://host/fw/"})
        EXPECT_EQ(error_of([&] { cache_relative_path(url); }), std::string("Firmware location names no file: ") + url);
}

// Members are destroyed in reverse order, so the client and the server are gone before the folders
// they work with are deleted.
class FirmwareCacheTest : public testing::Test {
protected:
    TempDir temp;     // stands for the shared temporary directory
    TempDir served;   // the server's files
    // The even length matters: the stalled download is expected to stop at exactly half, 100000
    // bytes.
    std::string image = pattern_bytes(200'000, 7);
    std::string image_md5;
    std::unique_ptr<LoopbackHttpServer> server;
    // Shared by the fetches and by hits(), so a transfer that fails or is cancelled must leave it
    // usable for the next one.
    CurlClient client;

    void SetUp() override
    {
        const fs::path file = served.write("fw/velmor/image.bin", image);
        image_md5 = md5_of_file(file);
        server = std::make_unique<LoopbackHttpServer>(served.path());
    }

    // Asks the server itself how often `path` (with its leading slash) was requested, bypassing
    // the cache. The question does not add to the count: the reuse test reads 1, then 2 after one
    // more download. A reply that is not a number makes std::stoi throw.
    int hits(const std::string& path)
    {
        std::ostringstream out;
        client.download(server->url("/hits" + path), out);
        return std::stoi(out.str());
    }

    // Every file below the cache folder.
    std::vector<fs::path> cached_files(const FirmwareCache& cache)
    {
        std::vector<fs::path> files;
        // The root may not exist yet, and the iterator would throw on a missing folder; no folder
        // counts as no files.
        if (fs::exists(cache.root()))
            for (const auto& entry : fs::recursive_directory_iterator(cache.root()))
                if (!entry.is_directory())
                    files.push_back(entry.path());
        return files;
    }
};

TEST_F(FirmwareCacheTest, ADownloadIsVerifiedKeptPrivateAndReusedWhileItsDigestMatches)
{
    CapturedLog log;
    FirmwareCache cache(temp.path());
    std::uint64_t last_done = 0, last_total = 0;
    // Returning true from the progress callback lets the transfer go on; false cancels it, as the
    // stalled download below shows.
    const fs::path path = cache.fetch(client, server->url("/fw/velmor/image.bin"), image_md5,
                                      [&](std::uint64_t done, std::uint64_t total) {
                                          last_done = done;
                                          last_total = total;
                                          return true;
                                      });
    EXPECT_EQ(path, cache.root() / "fw/velmor/image.bin");
    EXPECT_EQ(md5_of_file(path), image_md5);
    // The last report must cover the whole image, so a progress display ends at 200000 of 200000
    // bytes.
    EXPECT_EQ(last_done, image.size());
    EXPECT_EQ(last_total, image.size());
    struct stat info {};
    // lstat does not follow links, so a symbolic link to a private folder would fail the directory
    // check.
    ASSERT_EQ(::lstat(cache.root().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    EXPECT_EQ(cache.fetch(client, server->url("/fw/velmor/image.bin"), image_md5), path);
    EXPECT_EQ(hits("/fw/velmor/image.bin"), 1) << "a cached copy whose digest matches is fetched again";

    // A copy that no longer matches is replaced.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "damaged";
    // The temporary stream above closes at the end of its statement, so the seven damaged bytes
    // are on disk before this fetch computes the digest.
    EXPECT_EQ(md5_of_file(cache.fetch(client, server->url("/fw/velmor/image.bin"), image_md5)), image_md5);
    EXPECT_EQ(hits("/fw/velmor/image.bin"), 2);
    // Exactly one file: the replacement leaves no partial download or second copy beside it.
    EXPECT_EQ(cached_files(cache), std::vector<fs::path>{path});

    // Support reads from the log where each image came from and that its digest was checked.
    const std::string url = server->url("/fw/velmor/image.bin");
    log.expect_lines({
        "[info] downloading " + url + " to " + path.string(),
        "[info] downloaded " + url + " to " + path.string() + ", digest " + image_md5 + " verified",
        "[info] cached copy of " + url + " at " + path.string() + " matches its digest " + image_md5,
    });
}

TEST_F(FirmwareCacheTest, FailedDownloadsLeaveNoFileBehind)
{
    FirmwareCache cache(temp.path());
    struct Case {
        const char* name;
        std::string url;
        std::string md5;
        const char* error;
        std::string logged; // the start of the log line that says why
    };
    // A 404 is not a transfer error here: the reply's body arrives as if it were the image, and
    // the digest check rejects it. Its expected log line stops after "got " because the digest of
    // that body is not known in advance. In the last case both port lookups must return the same
    // number, or the URL and the expected log line would disagree.
    const Case cases[] = {
        {"digest differs", server->url("/fw/velmor/image.bin"), std::string(32, '0'),
         "md5 verification error after download",
         "[error] download of " + server->url("/fw/velmor/image.bin") + " does not match its digest: expected " +
             std::string(32, '0') + ", got " + image_md5 + " (client result 0)"},
        {"server answers 404", server->url("/status/404/fw/velmor/missing.bin"), image_md5,
         "md5 verification error after download",
         "[error] download of " + server->url("/status/404/fw/velmor/missing.bin") +
             " does not match its digest: expected " + image_md5 + ", got "},
        {"nothing listens", "http://127.0.0.1:" + std::to_string(refused_loopback_port()) + "/fw/a.bin", image_md5,
         "Download failed: Couldn't connect to server",
         "[error] download of http://127.0.0.1:" + std::to_string(refused_loopback_port()) +
             "/fw/a.bin failed: Download failed: Couldn't connect to server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so a line logged by an earlier case cannot satisfy a later
        // one.
        CapturedLog log;
        EXPECT_EQ(error_of([&] { cache.fetch(client, c.url, c.md5); }), c.error);
        EXPECT_TRUE(cached_files(cache).empty());
        // The added newline lets the search below demand that the text begins a log line, even the
        // very first.
        std::string logged = "\n";
        logged += log.text();
        EXPECT_NE(logged.find("\n" + c.logged), std::string::npos) << c.logged << "\n--- log:\n" << log.text();
    }
}

TEST_F(FirmwareCacheTest, CancellingAStalledDownloadKeepsNothing)
{
    FirmwareCache cache(temp.path());
    std::uint64_t seen = 0;
    const std::string url = server->url("/stall-file/fw/velmor/image.bin");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] {
                  // The callback must keep being called while no bytes arrive, otherwise the
                  // two-second check would not run again. The client's own stall limit must also
                  // be longer than that, or a time-out would be reported instead of the
                  // cancellation.
                  cache.fetch(client, url, image_md5, [&](std::uint64_t done, std::uint64_t) {
                      seen = done;
                      // The user gives up once half the image has come and nothing more arrives.
                      return !(done > 0 && std::chrono::steady_clock::now() - started > std::chrono::seconds(2));
                  });
              }),
              "Download cancelled: " + url);
    EXPECT_EQ(seen, image.size() / 2);
    EXPECT_TRUE(cached_files(cache).empty());
    // The client serves the next download as usual.
    EXPECT_EQ(md5_of_file(cache.fetch(client, server->url("/fw/velmor/image.bin"), image_md5)), image_md5);
}

// A firmware URL may carry a user name and password for the maker's server. The password reaches the
// server, but neither the log nor any error text: downloaded, refused for its digest, cancelled, or
// refused for its path.
TEST_F(FirmwareCacheTest, APasswordInTheFirmwareUrlIsNeitherLoggedNorShown)
{
    const auto with_password = [](std::string url) { return url.replace(url.find("://") + 3, 0, "velmor:s3cret@"); };
    FirmwareCache cache(temp.path());
    CapturedLog log;
    // Filled in a fixed order, which the index below relies on: digest mismatch, cancellation,
    // path leaving the cache, path naming no file.
    std::vector<std::string> errors;

    EXPECT_EQ(md5_of_file(cache.fetch(client, with_password(server->url("/fw/velmor/image.bin")), image_md5)), image_md5);
    // The verified copy from the fetch above does not match this digest, so it cannot be reused
    // and the image is downloaded again.
    errors.push_back(error_of([&] { cache.fetch(client, with_password(server->url("/fw/velmor/image.bin")), std::string(32, '0')); }));
    const auto started = std::chrono::steady_clock::now();
    errors.push_back(error_of([&] {
        cache.fetch(client, with_password(server->url("/stall-file/fw/velmor/image.bin")), image_md5,
                    [&](std::uint64_t done, std::uint64_t) {
                        return !(done > 0 && std::chrono::steady_clock::now() - started > std::chrono::seconds(2));
                    });
    }));
    // Both path refusals quote the URL in their message, so the password has to be masked there as
    // well.
    errors.push_back(error_of([&] { cache.fetch(client, with_password(server->url("/fw/../image.bin")), image_md5); }));
    errors.push_back(error_of([&] { cache.fetch(client, with_password(server->url("/fw/")), image_md5); }));

    EXPECT_EQ(errors[1], "Download cancelled: " + server->url("/stall-file/fw/velmor/image.bin").insert(7, "velmor:***@"));
    for (const std::string& error : errors)
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
    // Shows that the URLs were logged in masked form; without this, a log that mentions no URL
    // would pass the check above.
    EXPECT_NE(log.text().find("velmor:***@"), std::string::npos) << log.text();
}

TEST_F(FirmwareCacheTest, AFolderPlantedByOthersIsNeverWrittenThrough)
{
    // Only the path is wanted here. Constructing the cache must not create the folder, or planting
    // the link in the first case would fail.
    const fs::path root = FirmwareCache(temp.path()).root();
    TempDir elsewhere;
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link to another folder", [&] { fs::create_directory_symlink(elsewhere.path(), root); }},
        {"folder others can enter", [&] {
             // The mode is set explicitly because the process's umask would otherwise narrow what
             // create_directory grants.
             fs::create_directory(root);
             fs::permissions(root, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
         }},
        {"plain file", [&] { std::ofstream(root) << "x"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        FirmwareCache cache(temp.path());
        const std::string error = error_of([&] { cache.fetch(client, server->url("/fw/velmor/image.bin"), image_md5); });
        EXPECT_EQ(error, "The firmware cache folder " + root.string() +
                             " is not a private folder of this user; remove it and try again");
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        // The folder is checked before anything is requested, so the server has seen no download.
        EXPECT_EQ(hits("/fw/velmor/image.bin"), 0);
        // Clears the name for the next case. For the symbolic link this removes the link itself,
        // not the folder it points to.
        fs::remove_all(root);
    }
}

} // namespace
