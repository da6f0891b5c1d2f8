#include "config/curl_client.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

class CurlClientTest : public ::testing::Test {
protected:
    TempDir m_root;
    LoopbackHttpServer m_server{m_root.path()};
    CurlClient m_client;

    // (result, body) of one download.
    std::pair<int, std::string> fetch(const std::string& url)
    {
        std::ostringstream body;
        const int result = m_client.download(url, body);
        return {result, body.str()};
    }
};

TEST_F(CurlClientTest, HttpResults)
{
    m_root.write("doc.json", "{\"a\": 1}");
    m_root.write("dir/target.txt", "moved here");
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
    const auto file = m_root.write("local.bin", std::string("\x00\x01 not json", 11));
    const auto [result, body] = fetch("file://" + file.string());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(body, std::string("\x00\x01 not json", 11));

    try {
        fetch("file://" + (m_root.path() / "missing.bin").string());
        FAIL() << "a missing file gave no error";
    } catch (const std::runtime_error& error) {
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
    EXPECT_EQ(fetch(m_server.url("/after.txt")), std::make_pair(0, std::string("still works")));
}

} // namespace
