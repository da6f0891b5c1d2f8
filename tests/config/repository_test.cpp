/*
 * Tests how a Repository builds its configuration from a built-in document and the documents named
 * in "#include" lists, and the JSON helpers that go with it. Includes are fetched through a
 * CurlClient from a loopback server that serves the fixture's temporary directory. The server
 * counts requests by path, which lets the tests prove how often something was fetched, retried or
 * left alone. Progress messages go to standard output and to the log, so some tests capture these
 * before loading starts. Includes inside a device entry are expanded later than the rest, when
 * that entry is first needed.
 */
#include "config/builtin_config.hpp"
#include "config/repository.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace {

using nlohmann::json;

class RepositoryTest : public ::testing::Test {
protected:
    TempDir m_root;
    LoopbackHttpServer m_server{m_root.path()};
    // Shared with the repository, so limits set on this client before load apply to the include
    // downloads as well.
    std::shared_ptr<CurlClient> m_client = std::make_shared<CurlClient>();
    Repository m_repository;

    void load(const json& builtin) { m_repository.load(m_client, builtin, 2); }

    // Reading a counter does not raise it, so a test may ask for the same path more than once.
    int hits(const std::string& path)
    {
        std::ostringstream body;
        m_client->download(m_server.url("/hits" + path), body);
        return std::stoi(body.str());
    }
};

TEST_F(RepositoryTest, BuiltinTextParsesWithCommentsAndNamesOneInclude)
{
    // The arguments after the text mean no callback, exceptions on and comments ignored. Without
    // the last one the parser would throw at the first comment.
    const json builtin = json::parse(builtin_config_text, nullptr, true, true);
    EXPECT_EQ(builtin["toolname"], "Velmor Updater");
    // Has to stop the test on a mismatch, since pages[1] is read next.
    ASSERT_EQ(builtin["pages"].size(), 3u);
    EXPECT_EQ(builtin["pages"][1]["type"], "versions");
    EXPECT_EQ(builtin["autoconnect"][1]["params"]["TXT"]["mf"], "Velmor");
    ASSERT_EQ(builtin["#include"].size(), 1u);
    EXPECT_FALSE(builtin.contains("devices"));
}

TEST_F(RepositoryTest, IncludedDocumentsOverrideBuiltinValuesAndLaterIncludesWin)
{
    m_root.write("first.json", R"({"toolname": "First", "devices": {"A": {}, "B": {}}, "only_first": 1})");
    m_root.write("second.json", R"({"devices": {"C": {}}})");
    load({{"toolname", "Built in"},
          {"pages", json::array()},
          {"#include", {m_server.url("/first.json"), m_server.url("/second.json")}}});

    const json& document = m_repository.document();
    // first.json replaces the built-in name, and second.json leaves it alone because it has no
    // "toolname" of its own.
    EXPECT_EQ(document["toolname"], "First");
    EXPECT_EQ(document["only_first"], 1);
    // Members are replaced as a whole: none of the first document's models survive.
    EXPECT_EQ(document["devices"], json({{"C", json::object()}}));
    EXPECT_FALSE(document.contains("#include"));
}

TEST_F(RepositoryTest, HtmlPageBeforeTheDocumentIsSkipped)
{
    // The HTML part contains a brace pair of its own, so starting at the first "{" would pick the
    // wrong object. The document proper begins after the closing tag.
    m_root.write("page.json", "<html><body>{\"not\": \"this\"}</body></html>\n{\"toolname\": \"Behind HTML\"}");
    load({{"#include", {m_server.url("/page.json")}}});
    EXPECT_EQ(m_repository.document()["toolname"], "Behind HTML");
}

TEST_F(RepositoryTest, BaseUrlIsTheDirectoryOfTheLocationWithoutQuery)
{
    m_root.write("dir/updater.json", R"({"devices": {"X": {"firmware": {"1.0": {"components": {"fpga": [
        {"file": "$BASEURL/fw/a.bin", "note": ["$BASEURL", "no variable"]}]}}}}}})");
    // The base is the location up to its last slash, without the query: /dir/updater.json?v=2
    // gives /dir. There is no slash at the end, so entries write "$BASEURL/..." themselves.
    load({{"#include", {m_server.url("/dir/updater.json?v=2")}}});
    const json& file = m_repository.document()["devices"]["X"]["firmware"]["1.0"]["components"]["fpga"][0];
    EXPECT_EQ(file["file"], m_server.url("/dir/fw/a.bin"));
    EXPECT_EQ(file["note"], json({m_server.url("/dir"), "no variable"}));
}

TEST_F(RepositoryTest, NestedIncludesAtStartupDepth)
{
    // top.json includes common.json by a relative entry and brings devices whose member list includes
    // more models; a device entry's own include waits until the entry is first needed.
    m_root.write("cfg/top.json", R"({"#include": ["/common.json"],
        "devices": {"#include": ["$BASEURL/models.json"], "Local": {"#include": ["$BASEURL/local-fw.json"]}}})");
    // The entry "/common.json" in top.json is found here under cfg/, so a leading slash is
    // resolved against the including document's directory and not against the server's root.
    m_root.write("cfg/common.json", R"({"toolname": "Common"})");
    m_root.write("cfg/models.json", R"({"Remote": {"firmware": {}}})");
    m_root.write("cfg/local-fw.json", R"({"firmware": {"2.0": {"components": {"fpga": [{"file": "f"}]}}}})");
    load({{"#include", {m_server.url("/cfg/top.json")}}});

    const json& document = m_repository.document();
    EXPECT_EQ(document["toolname"], "Common");
    EXPECT_TRUE(document["devices"].contains("Remote"));
    EXPECT_TRUE(document["devices"]["Local"].contains("#include"));
    // Nothing has asked for the firmware of "Local" yet, so its include is still unfetched.
    EXPECT_EQ(hits("/cfg/local-fw.json"), 0);

    const json record = {{"model", "Local"}};
    EXPECT_TRUE(m_repository.firmware_for(record).contains("2.0"));
    EXPECT_TRUE(m_repository.firmware_for(record).contains("2.0"));
    // The first firmware_for call fetches the include and stores the expanded entry in the
    // document. The second finds it there, which keeps the count at one.
    EXPECT_EQ(hits("/cfg/local-fw.json"), 1);
    EXPECT_FALSE(m_repository.document()["devices"]["Local"].contains("#include"));
}

TEST_F(RepositoryTest, IncludeGivenAsTextStaysAnOrdinaryMember)
{
    // Only an array is treated as a list of includes. A plain text under the same key is neither
    // fetched nor removed, at the top level or in a device entry.
    load({{"#include", m_server.url("/never.json")}, {"devices", {{"A", {{"#include", "x"}}}}}});
    EXPECT_EQ(m_repository.document()["#include"], m_server.url("/never.json"));
    EXPECT_EQ(hits("/never.json"), 0);
}

TEST_F(RepositoryTest, NonTextIncludeEntryEndsLoadingWithTypeError)
{
    // The braces give the array [42]. Reading the number as a text throws inside the JSON library,
    // and the exception leaves load; it is not handled like a failed download.
    EXPECT_THROW(load({{"#include", {42}}}), json::type_error);
}

TEST_F(RepositoryTest, FailedIncludes)
{
    m_root.write("array.json", "[1, 2, 3]");
    m_root.write("good.json", R"({"toolname": "Retried"})");
    // Capturing has to begin before load, as the messages are printed while it runs.
    testing::internal::CaptureStdout();
    load({{"toolname", "Built in"},
          {"#include", {m_server.url("/status/404"), m_server.url("/array.json"), m_server.url("/flaky/good.json")}}});
    const std::string output = testing::internal::GetCapturedStdout();

    // 404: dropped at once, no retry and no message. Not an object: ignored. A parse error is retried.
    EXPECT_EQ(hits("/status/404"), 1);
    EXPECT_EQ(hits("/array.json"), 1);
    // The first answer under /flaky/ does not parse and the second does, so two requests show one
    // retry that succeeded.
    EXPECT_EQ(hits("/flaky/good.json"), 2);
    EXPECT_EQ(m_repository.document()["toolname"], "Retried");
    EXPECT_NE(output.find("parse error"), std::string::npos) << output;
}

TEST_F(RepositoryTest, UnreachableIncludeCostsFiveAttemptsASecondApart)
{
    const std::string refused = "http://127.0.0.1:" + std::to_string(refused_loopback_port()) + "/updater.json";
    m_root.write("later.json", R"({"toolname": "Later"})");
    testing::internal::CaptureStdout();
    // A refused connection takes next to no time, so the elapsed time is almost entirely the
    // pauses between attempts.
    const auto start = std::chrono::steady_clock::now();
    load({{"toolname", "Built in"}, {"#include", {refused, m_server.url("/later.json")}}});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string output = testing::internal::GetCapturedStdout();

    const std::string message = "Download failed: Couldn't connect to server";
    int attempts = 0;
    // Searching on from at + 1 moves past the match just counted; without it the loop would find
    // the same one forever.
    for (auto at = output.find(message); at != std::string::npos; at = output.find(message, at + 1))
        ++attempts;
    EXPECT_EQ(attempts, 5);
    EXPECT_EQ(output.find('\n'), std::string::npos) << "messages are written without line breaks";
    // Five attempts have only four gaps, or 4 seconds. The bound of 4500 ms therefore also
    // requires a pause after the last attempt, and leaves some slack below 5 seconds.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
    // Loading goes on with the next entry.
    EXPECT_EQ(m_repository.document()["toolname"], "Later");
}

TEST_F(RepositoryTest, StalledIncludeFailsLikeAnyTransferAndIsRetried)
{
    CurlClient::Limits limits;
    // Waited out once per attempt, so with five attempts this short limit still costs about 5
    // seconds besides the pauses.
    limits.stall_time = std::chrono::seconds(1);
    m_client->set_limits(limits);
    m_root.write("later.json", R"({"toolname": "Later"})");
    testing::internal::CaptureStdout();
    load({{"toolname", "Built in"}, {"#include", {m_server.url("/stall/silent"), m_server.url("/later.json")}}});
    const std::string output = testing::internal::GetCapturedStdout();

    // Every attempt ends, so all five are made and loading goes on with the next entry.
    EXPECT_EQ(hits("/stall/silent"), 5);
    EXPECT_NE(output.find("Download failed: Timeout was reached"), std::string::npos) << output;
    EXPECT_EQ(m_repository.document()["toolname"], "Later");
}

TEST_F(RepositoryTest, IncludeThatIsAlreadyBeingExpandedIsSkipped)
{
    // self.json includes itself twice; ping.json and pong.json include each other; diamond.json reaches
    // leaf.json twice on separate paths, which is no cycle, so it is fetched for each.
    m_root.write("self.json", R"({"#include": ["$BASEURL/self.json", "/self.json"], "self": true})");
    m_root.write("ping.json", R"({"#include": ["$BASEURL/pong.json"], "ping": true})");
    m_root.write("pong.json", R"({"#include": ["$BASEURL/ping.json"], "pong": true})");
    m_root.write("diamond.json", R"({"#include": ["$BASEURL/left.json", "$BASEURL/right.json"]})");
    m_root.write("left.json", R"({"#include": ["$BASEURL/leaf.json"], "left": true})");
    m_root.write("right.json", R"({"#include": ["$BASEURL/leaf.json"], "right": true})");
    m_root.write("leaf.json", R"({"leaf": true})");
    const struct {
        const char* document;
        std::map<std::string, int> fetches;
        std::vector<std::string> members;
        // Counts the entries refused as cycles. self.json names itself in two spellings that
        // resolve to the same URL, so it is fetched once and skipped twice. Of ping and pong only
        // the way back to ping is skipped. The two routes to leaf.json never meet on one path, so
        // nothing is skipped and it is fetched twice.
        int skipped;
    } cases[] = {
        {"/self.json", {{"/self.json", 1}}, {"self"}, 2},
        {"/ping.json", {{"/ping.json", 1}, {"/pong.json", 1}}, {"ping", "pong"}, 1},
        {"/diamond.json", {{"/diamond.json", 1}, {"/left.json", 1}, {"/right.json", 1}, {"/leaf.json", 2}},
         {"leaf", "left", "right"}, 0},
    };
    // The server's counters run on through all cases, so each case is judged by the difference
    // from the last value seen.
    std::map<std::string, int> fetched_before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // Loading leaves the include of "X" alone, so it can run before the capture starts: the
        // fetches and skip messages counted below come from expand_device.
        load({{"devices", {{"X", {{"#include", {m_server.url(c.document)}}}}}}});
        testing::internal::CaptureStdout();
        // A device entry is expanded 999 levels deep.
        m_repository.expand_device("X");
        const std::string output = testing::internal::GetCapturedStdout();

        for (const auto& [path, count] : c.fetches) {
            EXPECT_EQ(hits(path) - fetched_before[path], count) << path;
            fetched_before[path] = hits(path);
        }
        const json& entry = m_repository.document()["devices"]["X"];
        // value() gives false for a missing member, so a lost include shows up as a failed
        // comparison and not as an exception.
        for (const auto& member : c.members)
            EXPECT_EQ(entry.value(member, false), true) << member;
        EXPECT_FALSE(entry.contains("#include"));
        int skipped = 0;
        for (auto at = output.find(" skipped: it is already being expanded\n"); at != std::string::npos;
             at = output.find(" skipped: it is already being expanded\n", at + 1))
            ++skipped;
        EXPECT_EQ(skipped, c.skipped) << output;
    }
}

TEST_F(RepositoryTest, LogNamesEveryIncludeAndWhatBecameOfIt)
{
    m_root.write("good.json", R"({"toolname": "Good", "devices": {"A": {}, "B": {}}})");
    m_root.write("array.json", "[1]");
    m_root.write("self.json", R"({"#include": ["$BASEURL/self.json"]})");
    const std::string refused = "http://127.0.0.1:" + std::to_string(refused_loopback_port()) + "/gone.json";
    CapturedLog log;
    testing::internal::CaptureStdout();
    load({{"#include", {m_server.url("/good.json"), m_server.url("/status/404"), m_server.url("/array.json"),
                        m_server.url("/self.json"), refused}}});
    // Ends the capture and drops the text, which only keeps the attempt messages out of the test's
    // own output; this test looks at the log.
    testing::internal::GetCapturedStdout();

    // All five includes belong to one load. Only good.json contributes members, so the closing
    // line lists its two, and the four that failed, were ignored or led back to themselves do not
    // undo them.
    log.expect_lines({
        "[info] include " + m_server.url("/good.json") + ": members devices, toolname",
        "[warning] include " + m_server.url("/status/404") + " dropped: the server answered with an error status",
        "[warning] include " + m_server.url("/array.json") + " ignored: the document is not a JSON object",
        "[warning] Include " + m_server.url("/self.json") + " skipped: it is already being expanded (include path: " +
            m_server.url("/self.json") + ")",
        "[warning] include " + refused + ": attempt 5 of 5 failed: Download failed: Couldn't connect to server",
        "[error] include " + refused + " dropped after 5 failed attempts",
        "[error] download " + refused + " failed: Couldn't connect to server (curl code 7)",
        "[info] configuration loaded: members devices, toolname; device models: A, B",
    });
}

TEST_F(RepositoryTest, FileIncludes)
{
    const auto file = m_root.write("local/updater.json", R"({"toolname": "Local", "base": "$BASEURL"})");
    load({{"#include", {"file://" + file.string()}}});
    EXPECT_EQ(m_repository.document()["toolname"], "Local");
    // The base rule holds for file URLs too: the scheme stays and only the file name is cut off.
    EXPECT_EQ(m_repository.document()["base"], "file://" + file.parent_path().string());
}

TEST(SubstituteVariables, EveryStringAtAnyDepth)
{
    const std::map<std::string, std::string> variables = {{"$HOSTNAME", "dev.local."}, {"$IP", "10.0.0.5"}};
    const json connection = {
        {"params", {{"hostname", "$HOSTNAME"}, {"url", "ip=$IP"}, {"list", {"$IP$IP", 5, nullptr}}, {"$IP", "key"}}},
        {"port", 23}};
    // Only values are rewritten: the key "$IP" keeps its name, numbers and null pass through, and
    // "$IP$IP" is replaced in both places.
    const json expected = {
        {"params", {{"hostname", "dev.local."}, {"url", "ip=10.0.0.5"}, {"list", {"10.0.0.510.0.0.5", 5, nullptr}}, {"$IP", "key"}}},
        {"port", 23}};
    EXPECT_EQ(substitute_variables(connection, variables), expected);
    // Replacement is by plain text without regard to word ends, so "$HOSTNAMES" has its first nine
    // characters replaced and keeps the "S". A variable whose name begins with another's would be
    // affected by this.
    EXPECT_EQ(substitute_variables("$HOSTNAMES", variables), "dev.local.S");
}

TEST(DeepMerge, ObjectsMergeArraysAppendOthersReplace)
{
    json target = {{"X", {{"model", "X"}, {"connections", {{{"id", "uart-cli"}}}}, {"fpga", {{"fw", "1"}}}}}, {"n", 1}};
    const json source = {{"X", {{"connections", {{{"id", "net-discovery"}}}}, {"fpga", {{"hw", 3}}}}}, {"n", {1}}, {"Y", 2}};
    // Changes target in place. In "X" the objects are merged member by member, so "model" and "fw"
    // survive beside the new "hw", and the source's connection is appended after the existing one.
    // For "n" the kinds differ, so the array replaces the number.
    deep_merge(target, source);
    const json expected = {
        {"X", {{"model", "X"},
               {"connections", {{{"id", "uart-cli"}}, {{"id", "net-discovery"}}}},
               {"fpga", {{"fw", "1"}, {"hw", 3}}}}},
        {"n", {1}},
        {"Y", 2}};
    EXPECT_EQ(target, expected);
}

// A device may send a component as a plain value; writing a "hw" or "fw" into it must not throw.
TEST(ComponentEntry, ANonObjectMemberBecomesAnEmptyObjectAnObjectIsKept)
{
    const struct {
        json record;
        json expected;
    } cases[] = {
        {{{"model", "X"}}, {{"model", "X"}, {"dante", {{"hw", "bkn3"}}}}},
        {{{"dante", "4.2.1"}}, {{"dante", {{"hw", "bkn3"}}}}},
        {{{"dante", json::array({1})}}, {{"dante", {{"hw", "bkn3"}}}}},
        {{{"dante", nullptr}}, {{"dante", {{"hw", "bkn3"}}}}},
        {{{"dante", {{"fw", "4.2.1"}, {"hw", "old"}}}}, {{"dante", {{"fw", "4.2.1"}, {"hw", "bkn3"}}}}},
    };
    for (const auto& c : cases) {
        json record = c.record;
        // The entry is returned by reference, so the assignment lands in record itself. A plain
        // value such as "4.2.1" is lost when it gives way to an object, while an existing object
        // keeps its "fw" and only has "hw" overwritten.
        component_entry(record, "dante")["hw"] = "bkn3";
        EXPECT_EQ(record, c.expected) << c.record.dump();
    }
}

TEST(NormalizeWebEntry, Cases)
{
    // Whatever stands under "web" is moved into a "fw" member unless it is an object that already
    // has one. {"hw": 1} lacks it and is wrapped whole, as is null. A record without "web" gains
    // nothing, and one that is no object is left as it was. The result already has the wanted
    // form, so a second call changes nothing.
    const struct {
        json record;
        json expected;
    } cases[] = {
        {{{"web", "1.2"}}, {{"web", {{"fw", "1.2"}}}}},
        {{{"web", {{"fw", "1.2"}, {"hw", 1}}}}, {{"web", {{"fw", "1.2"}, {"hw", 1}}}}},
        {{{"web", {{"hw", 1}}}}, {{"web", {{"fw", {{"hw", 1}}}}}}},
        {{{"web", nullptr}}, {{"web", {{"fw", nullptr}}}}},
        {{{"model", "X"}}, {{"model", "X"}}},
        {json::array({1}), json::array({1})},
    };
    for (const auto& c : cases) {
        json record = c.record;
        normalize_web_entry(record);
        EXPECT_EQ(record, c.expected) << c.record.dump();
    }
}

} // namespace
