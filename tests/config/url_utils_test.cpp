/*
 * Checks the helpers that split, classify, mask and convert URLs, and the MD5 digest of files,
 * mostly with tables of input and expected text whose loops print the failing input. File URLs are
 * checked in both directions as text, and once end to end by letting the download client fetch
 * files with awkward names. The digest tests compare with fixed values or with the md5sum tool,
 * and also pin the log lines and the exception text. One test starts this program again as a child
 * process and reads its verdict from standard output.
 */
#include "config/curl_client.hpp"
#include "config/url_utils.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

TEST(UrlPath, Cases)
{
    // The result keeps the query. A host without a path gives "/", while an empty input stays
    // empty. For a file URL everything after "file:" is kept, so its three slashes survive.
    const TextCase cases[] = {
        {"http://example.com", "/"},
        {"HTTPS://Example.com/fw/a.bin?x=1", "/fw/a.bin?x=1"},
        {"example.com/dir/file", "/dir/file"},
        {"file:///a/b", "///a/b"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_path(c.input), c.expected) << c.input;
}

TEST(UrlFileName, Cases)
{
    // Query and fragment have to be cut before the last slash is looked for: in "a.bin#frag/x" a
    // search over the whole text would give "x". A URL that ends in a slash names no file and
    // gives an empty string.
    const TextCase cases[] = {
        {"https://h/fw/a.bin?x=1", "a.bin"},
        {"https://h/fw/a.bin#frag/x", "a.bin"},
        {"plain.bin", "plain.bin"},
        {"https://h/dir/", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_file_name(c.input), c.expected) << c.input;
}

TEST(UrlDirectory, Cases)
{
    const TextCase cases[] = {
        {"https://h/dir/updater.json?v=2", "https://h/dir"},
        {"https://h/dir/sub/", "https://h/dir"},
        {"file:///etc/velmor/a.json", "file:///etc/velmor"},
        {"noslash", ""},
        {"https://h/a/b?x=/y/z", "https://h/a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_directory(c.input), c.expected) << c.input;
}

TEST(UrlKinds, AbsoluteAndFileUrls)
{
    const struct {
        std::string text;
        bool absolute;
        bool file;
    } cases[] = {
        {"//host/x.json", true, false},
        {"https://h/x", true, false},
        {"file:///x", true, true},
        {"file://", true, true},
        {"file:/", true, false},
        {"c++:thing", true, false},
        {"/dir/x.json", false, false},
        {"x.json", false, false},
        {"1http://h", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_absolute_url(c.text), c.absolute) << c.text;
        EXPECT_EQ(is_file_url(c.text), c.file) << c.text;
    }
}

TEST(UrlForLog, HidesThePasswordOnly)
{
    const TextCase cases[] = {
        {"https://user:secret@h/dir/a.json", "https://user:***@h/dir/a.json"},
        {"https://:secret@h/a.json", "https://:***@h/a.json"},
        {"ftp://user@h/a.json", "ftp://user@h/a.json"},
        {"https://h/a.json?mail=a@b:c", "https://h/a.json?mail=a@b:c"},
        {"https://h:8443/a@b.json", "https://h:8443/a@b.json"},
        {"file:///tmp/a:b@c.json", "file:///tmp/a:b@c.json"},
        {"/relative/a.json", "/relative/a.json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_for_log(c.input), c.expected) << c.input;
}

TEST(FileUrlFromPath, AbsoluteNormalisedGeneric)
{
    EXPECT_EQ(file_url_from_path("/"), "file:///");
    EXPECT_EQ(file_url_from_path("/tmp/a/../b/./c.log"), "file:///tmp/b/c.log");
    // A relative path is resolved against the current directory, as a file URL has no base of its
    // own.
    const auto relative = file_url_from_path("x.log");
    EXPECT_EQ(relative, "file://" + (std::filesystem::current_path() / "x.log").generic_string());
}

TEST(FileUrlFromPath, PercentEncodesWhatAUrlPathCannotHold)
{
    // Encoding works on the UTF-8 bytes, so "ü" becomes the two escapes %C3%BC. The percent sign
    // is itself encoded, which lets decoding restore a name such as "100%". The last row lists
    // punctuation that must pass unchanged.
    const TextCase cases[] = {
        {"/tmp/my dir/VelmorUpdater.log", "file:///tmp/my%20dir/VelmorUpdater.log"},
        {"/tmp/#1/VelmorUpdater.log", "file:///tmp/%231/VelmorUpdater.log"},
        {"/tmp/100%/x?.log", "file:///tmp/100%25/x%3F.log"},
        {"/tmp/Grüße/a\"b<c>.log", "file:///tmp/Gr%C3%BC%C3%9Fe/a%22b%3Cc%3E.log"},
        {"/home/a-b_c.d~e/(1)+x,y;z=@:!$&'*.log", "file:///home/a-b_c.d~e/(1)+x,y;z=@:!$&'*.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_url_from_path(c.input), c.expected) << c.input;
}

TEST(FileUrlPath, DecodesThePercentEscapesOfThePath)
{
    // Escapes decode to bytes in either letter case. A percent sign without two hex digits after
    // it, as in "50%.bin", "%zz" or "%4", stays as written instead of failing. The leading slashes
    // are kept as url_path keeps them.
    const TextCase cases[] = {
        {"file:///tmp/my%20dir/a%23b.bin", "///tmp/my dir/a#b.bin"},
        {"file:///tmp/100%25/x%3F.bin", "///tmp/100%/x?.bin"},
        {"file:///tmp/Gr%C3%BC%C3%9Fe/%c3%bc.bin", "///tmp/Grüße/ü.bin"},
        {"file:///tmp/plain/a.bin", "///tmp/plain/a.bin"},
        {"file:///tmp/as written/50%.bin", "///tmp/as written/50%.bin"},
        {"file:///tmp/%zz/%4", "///tmp/%zz/%4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_url_path(c.input), c.expected) << c.input;
}

TEST(FileUrlFromPath, LibcurlReadsTheFileTheUrlNames)
{
    TempDir dir;
    // Each name would lead elsewhere if it went into the URL raw: "#" and "?" would end the path,
    // and "%41" would be read as "A". The content includes the name, so fetching a wrong file
    // shows.
    for (const std::string name : {"my dir/a b.log", "#1/x#y.log", "100%/%41.log", "q?/r?s.log", "Grüße/ü.log"}) {
        const auto file = dir.write(name, "content of " + name);
        CurlClient client;
        std::ostringstream body;
        // Catching here lets the remaining names run after one fails, and reports which one it
        // was.
        try {
            EXPECT_EQ(client.download(file_url_from_path(file), body), 0) << name;
        } catch (const std::runtime_error& error) {
            ADD_FAILURE() << name << ": " << error.what();
        }
        EXPECT_EQ(body.str(), "content of " + name);
    }
}

// The reference digest of coreutils' md5sum for a file's bytes.
std::string md5sum_of(const std::filesystem::path& file)
{
    FILE* pipe = popen(("md5sum " + file.string()).c_str(), "r");
    char line[64] = {};
    const bool read = pipe && fgets(line, sizeof line, pipe) != nullptr;
    if (pipe)
        pclose(pipe);
    // The tool prints the 32 hex digits first, so the rest of the line can be dropped. An empty
    // result means that no output came.
    return read ? std::string(line, 32) : std::string();
}

TEST(Md5OfFile, KnownDigests)
{
    TempDir dir;
    // The last content holds a zero byte, a byte above 127 and both line-end characters, so
    // reading as text or stopping at zero would change the digest. Its length is given explicitly
    // because the literal would otherwise end at the zero.
    const struct {
        std::string content;
        std::string digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string("\0\xff\n\r", 4), "b38357cf2c406318fc374444fa301291"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5_of_file(dir.write("f.bin", c.content)), c.digest) << c.content.size() << " bytes";
}

TEST(Md5OfFile, FileLongerThanOneReadBlock)
{
    TempDir dir;
    // 100000 bytes span two 65536-byte reads; the digest must cover both.
    const auto file = dir.write("large.bin", pattern_bytes(100000, 7));
    const std::string reference = md5sum_of(file);
    // Stops here when md5sum gave nothing, so a missing tool is not mistaken for a wrong digest.
    ASSERT_EQ(reference.size(), 32u);
    EXPECT_EQ(md5_of_file(file), reference);
}

TEST(Md5OfFile, DigestsAndFailuresAreLogged)
{
    TempDir dir;
    const auto file = dir.write("fw.bin", "abc");
    // The capture has to exist before the two calls whose log lines are checked.
    CapturedLog log;
    md5_of_file(file);
    EXPECT_THROW(md5_of_file(dir.path() / "missing.bin"), std::runtime_error);
    const std::string text = log.text();
    EXPECT_NE(text.find("[info] MD5 of " + file.string() + ": 900150983cd24fb0d6963f7d28e17f72\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[error] MD5 of " + (dir.path() / "missing.bin").string() + ": the file cannot be opened\n"),
              std::string::npos)
        << text;
}

// libcrypto is loaded at the first digest. The loader reads its search path only when a program starts, so
// this case runs the digest in a second copy of this test program, started with a libcrypto.so.3 that is not a
// library first on that path: the digest fails with the loader's reason instead of crashing the program.
TEST(Md5OfFile, ALibcryptoThatCannotBeLoadedFailsTheDigestNamingIt)
{
    // The variable is set only for the child copy. This branch must return before the code below,
    // or each copy would start another one.
    if (const char* file = std::getenv("VELMOR_TEST_DIGEST_OF")) {
        try {
            std::printf("digest %s\n", md5_of_file(file).c_str());
        } catch (const std::runtime_error& error) {
            std::printf("error %s\n", error.what());
        }
        std::fflush(stdout);
        return;
    }
    TempDir dir;
    const auto broken = dir.write("libraries/libcrypto.so.3", "not a shared library\n");
    const auto file = dir.write("fw.bin", "abc");
    // The filter repeats this test's own name and has to change with it; otherwise the child runs
    // no test and the outcome stays empty.
    ChildProcess copy({"/proc/self/exe", "--gtest_filter=Md5OfFile.ALibcryptoThatCannotBeLoadedFailsTheDigestNamingIt"},
                      {"LD_LIBRARY_PATH=" + broken.parent_path().string(), "VELMOR_TEST_DIGEST_OF=" + file.string()});
    std::string outcome;
    // The child also prints the test framework's own lines, so only those with one of the two
    // prefixes count.
    while (const auto line = copy.read_line(std::chrono::seconds(30)))
        if (line->rfind("digest ", 0) == 0 || line->rfind("error ", 0) == 0)
            outcome = *line;
    EXPECT_EQ(copy.wait(std::chrono::seconds(30)), 0);
    // Only the start is compared, up to the path of the broken library, because the text after it
    // is the loader's own wording.
    EXPECT_EQ(outcome.rfind("error Failed to load libcrypto: " + broken.string() + ": ", 0), 0u) << outcome;
}

TEST(Md5OfFile, MissingFileThrows)
{
    TempDir dir;
    try {
        md5_of_file(dir.path() / "missing.bin");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        // The exception text is shorter than the logged one and names no path, so both are pinned
        // separately.
        EXPECT_STREQ(error.what(), "Cannot open file");
    }
}

} // namespace
