/*
 * Exercises CurlClient against a real loopback HTTP server, checking results, bodies, exceptions,
 * log lines and limits. The server is started on the fixture's temporary directory, so a file
 * written through m_root can be requested by its relative path. A bad HTTP status comes back as a
 * nonzero result, while a failed transfer throws a std::runtime_error whose text begins with
 * "Download failed: ". A test has one client and one server throughout, so a limit stays set and
 * the server's request counters keep growing until the test ends.
 */
#include "config/curl_client.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace {

class CurlClientTest : public ::testing::Test {
protected:
    // Members are built in the order declared and destroyed in reverse. m_server takes
    // m_root.path() in its initializer, so m_root has to stand before it; the directory object
    // then also outlives the server.
    TempDir m_root;
    LoopbackHttpServer m_server{m_root.path()};
    CurlClient m_client;

    // (result, body) of one download.
    std::pair<int, std::string> fetch(const std::string& url)
    {
        std::ostringstream body;
        // An exception from the download passes straight through, so a caller gets either the
        // complete pair or nothing.
        const int result = m_client.download(url, body);
        return {result, body.str()};
    }
};

TEST_F(CurlClientTest, HttpResults)
{
    m_root.write("doc.json", "{\"a\": 1}");
    m_root.write("dir/target.txt", "moved here");
    // A path under /redirect/ sends the client on to the rest of that path: /redirect/status/404
    // ends at /status/404 and so gives 2, although the redirect itself worked.
    const struct {
        std::string path;
        int result;
        std::string body;
    } cases[] = {
        {"/doc.json", 0, "{\"a\": 1}"},
        // The error body reaches the stream; the caller must discard it.
        {"/status/404", 2, "status 404 body"},
        {"/status/500", 2, "status 500 body"},
        {"/status/204", 0, ""},
        // Only the final status of a redirect chain counts.
        {"/redirect/dir/target.txt", 0, "moved here"},
        {"/redirect/status/404", 2, "status 404 body"},
    };
    for (const auto& c : cases) {
        const auto [result, body] = fetch(m_server.url(c.path));
        EXPECT_EQ(result, c.result) << c.path;
        EXPECT_EQ(body, c.body) << c.path;
    }
}

TEST_F(CurlClientTest, FileUrls)
{
    // The length is given explicitly because the literal begins with a zero byte: built from the
    // bare literal, the string would be empty. The 11 counts two control bytes and the nine
    // characters of " not json".
    const auto file = m_root.write("local.bin", std::string("\x00\x01 not json", 11));
    const auto [result, body] = fetch("file://" + file.string());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(body, std::string("\x00\x01 not json", 11));

    try {
        fetch("file://" + (m_root.path() / "missing.bin").string());
        FAIL() << "a missing file gave no error";
    } catch (const std::runtime_error& error) {
        // rfind with position 0 can match only at the start, so this is a prefix test that leaves
        // the rest of the message open.
        EXPECT_EQ(std::string(error.what()).rfind("Download failed: ", 0), 0u) << error.what();
    }
}

TEST_F(CurlClientTest, TransferErrorThrowsAndHandleStaysUsable)
{
    try {
        fetch("http://127.0.0.1:" + std::to_string(refused_loopback_port()) + "/x.json");
        FAIL() << "a refused connection gave no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Download failed: Couldn't connect to server");
    }
    m_root.write("after.txt", "still works");
    // The same client is used again after its failure, so an error left behind in it would show
    // here.
    EXPECT_EQ(fetch(m_server.url("/after.txt")), std::make_pair(0, std::string("still works")));
}

TEST_F(CurlClientTest, LogNamesEachDownloadAndItsOutcomeButNoPassword)
{
    m_root.write("doc.json", "{\"a\": 1}");
    const std::string host = "127.0.0.1:" + std::to_string(m_server.port());
    CapturedLog log;
    fetch("http://support:hunter2@" + host + "/redirect/doc.json");
    fetch(m_server.url("/status/404"));
    EXPECT_THROW(fetch("ftp://" + host + "/x"), std::runtime_error);

    // The password is masked in the requested and in the final URL, and the user name stays. The 8
    // bytes are the length of {"a": 1}. A finished download is logged as info, an error status as
    // warning and a thrown failure as error.
    log.expect_lines({
        "[info] download http://support:***@" + host + "/redirect/doc.json: status 200, 8 bytes from http://support:***@" +
            host + "/doc.json",
        "[warning] download " + m_server.url("/status/404") + ": status 404 from " + m_server.url("/status/404"),
        "[error] download ftp://" + host + "/x failed: Unsupported protocol (curl code 1)",
    });
    // Searches the whole log, so the password is also caught in a line that is not listed above.
    EXPECT_EQ(log.text().find("hunter2"), std::string::npos) << log.text();
}

TEST_F(CurlClientTest, DefaultLimits)
{
    const CurlClient::Limits limits = m_client.limits();
    EXPECT_EQ(limits.max_redirects, 30);
    EXPECT_EQ(limits.stall_bytes_per_second, 1);
    // chrono compares durations across units, so this holds whether the field counts seconds or
    // milliseconds.
    EXPECT_EQ(limits.stall_time, std::chrono::seconds(30));
    EXPECT_EQ(limits.connect_timeout, std::chrono::seconds(30));
}

// The error text of a download that must fail, or a note that it did not.
std::string failure_of(CurlClient& client, const std::string& url)
{
    try {
        std::ostringstream body;
        const int result = client.download(url, body);
        // This text cannot equal an expected "Download failed: ..." message, so an unexpected
        // success fails the caller's comparison and prints what arrived.
        return "no error: result " + std::to_string(result) + ", body \"" + body.str() + "\"";
    } catch (const std::runtime_error& error) {
        // The message is copied into the returned string, which therefore outlives the exception.
        return error.what();
    }
}

// Asks the server how many requests it has had under a path; "/loop" covers /loop/0 and the paths
// it leads to. The query goes through the client under test, so that client must still work, and a
// reply that is no number makes std::stoi throw.
int hits(CurlClient& client, const LoopbackHttpServer& server, const std::string& path)
{
    std::ostringstream body;
    client.download(server.url("/hits" + path), body);
    return std::stoi(body.str());
}

TEST_F(CurlClientTest, EndlessRedirectsFailAtTheLimit)
{
    // The default limit, against a server that redirects to a new path every time.
    EXPECT_EQ(failure_of(m_client, m_server.url("/loop/0")), "Download failed: Number of redirects hit maximum amount");
    // The first request and 30 redirects followed; the 31st is refused.
    EXPECT_EQ(hits(m_client, m_server, "/loop"), 31);

    CurlClient::Limits limits;
    limits.max_redirects = 3;
    m_client.set_limits(limits);
    EXPECT_EQ(failure_of(m_client, m_server.url("/loop/0")), "Download failed: Number of redirects hit maximum amount");
    // The counter still holds the 31 requests from above. A limit of 3 adds four: the first
    // request and three followed redirects.
    EXPECT_EQ(hits(m_client, m_server, "/loop"), 31 + 4);
    // Within the limit a redirect chain still works.
    m_root.write("dir/target.txt", "moved here");
    EXPECT_EQ(fetch(m_server.url("/redirect/redirect/dir/target.txt")), std::make_pair(0, std::string("moved here")));
}

TEST_F(CurlClientTest, StalledTransfersFailAndTheHandleStaysUsable)
{
    CurlClient::Limits limits;
    // Each of the two paths below has to wait this time out, so it is far shorter than the default
    // of 30 seconds.
    limits.stall_time = std::chrono::seconds(2);
    m_client.set_limits(limits);
    // A server that accepts and sends nothing, and one that stops in the middle of the body.
    for (const char* path : {"/stall/silent", "/stall/midway"})
        EXPECT_EQ(failure_of(m_client, m_server.url(path)), "Download failed: Timeout was reached") << path;
    m_root.write("after.txt", "still works");
    EXPECT_EQ(fetch(m_server.url("/after.txt")), std::make_pair(0, std::string("still works")));
}

TEST_F(CurlClientTest, ConnectionThatIsNeverCompletedTimesOut)
{
    // Has to stay alive until the download has failed, since it provides the port being connected
    // to.
    UnansweredLoopbackPort unanswered;
    CurlClient::Limits limits;
    limits.connect_timeout = std::chrono::milliseconds(1500);
    m_client.set_limits(limits);
    const std::string failure = failure_of(m_client, "http://127.0.0.1:" + std::to_string(unanswered.port()) + "/x.json");
    EXPECT_EQ(failure.rfind("Download failed: Timeout was reached", 0), 0u) << failure;
}

TEST_F(CurlClientTest, OnlyHttpHttpsAndFileAreSpoken)
{
    const std::string host = "127.0.0.1:" + std::to_string(m_server.port());
    // Other protocols are refused before anything is sent, even against a server that would answer.
    for (const std::string scheme : {"ftp", "dict", "gopher", "telnet", "tftp", "smtp", "ldap"}) {
        EXPECT_EQ(failure_of(m_client, scheme + "://" + host + "/x"), "Download failed: Unsupported protocol") << scheme;
    }
    // Redirects lead to http and https only: not to another protocol, nor to a local file.
    const auto file = m_root.write("secret.txt", "local only");
    // The file behind the last target exists, so its failure comes from the protocol rule and not
    // from a missing file. FileUrls shows that a file URL does work when it is asked for directly.
    for (const std::string& target : {"ftp://" + host + "/x", "dict://" + host + "/x", "file://" + file.string()}) {
        EXPECT_EQ(failure_of(m_client, m_server.url("/elsewhere?to=" + target)),
                  "Download failed: Unsupported protocol")
            << target;
    }
    m_root.write("dir/target.txt", "moved here");
    EXPECT_EQ(fetch(m_server.url("/elsewhere?to=" + m_server.url("/dir/target.txt"))),
              std::make_pair(0, std::string("moved here")));
}

} // namespace
