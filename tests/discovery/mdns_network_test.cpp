// The mDNS engine against virtual devices, each in a network namespace of its own joined to the
// querying namespace by a veth pair. The engine itself only ever runs inside a test namespace.
#include "discovery/mdns.hpp"
#include "discovery/mdns_engine.hpp"
#include "sim/mdns/mdns_responder.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/test_network.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string service = "_netaudio-cmc._udp.local";
const MdnsTxtFilter velmor = {{"mf", "Velmor"}};

// Namespace 0 queries; every other namespace holds one virtual device linked to namespace 0.
class MdnsNetwork : public testing::Test {
protected:
    // Namespaces count from 0 but devices from 1: make(2) creates namespaces 0, 1 and 2 and stores
    // the addresses of devices 1 and 2 at indexes 0 and 1. It appends, so call it once per test,
    // before add_responder or query.
    void make(int devices)
    {
        m_net = std::make_unique<TestNetwork>(devices + 1);
        for (int i = 1; i <= devices; ++i)
            m_device_addresses.push_back(m_net->link(0, i).second);
    }

    // Sets the interface address itself, over whatever the caller put in options. Device 0, or one
    // beyond the count given to make, throws from at(). The returned reference stays valid when
    // more responders are added, since the vector moves only the pointers.
    MdnsResponder& add_responder(int device, MdnsResponder::Options options)
    {
        options.interface_address = m_device_addresses.at(static_cast<std::size_t>(device - 1));
        m_responders.push_back(std::make_unique<MdnsResponder>(options));
        // A socket belongs to the network namespace of the thread that creates it, so start has to
        // run while this thread is inside the device's namespace.
        TestNetwork::ThreadGuard inside(m_net->name(device));
        m_responders.back()->start();
        return *m_responders.back();
    }

    std::vector<MdnsService> query(const MdnsTxtFilter& filter, int timeout_ms = 500)
    {
        TestNetwork::ThreadGuard inside(m_net->name(0));
        return mdns_query(service, filter, timeout_ms);
    }

    void TearDown() override
    {
        m_responders.clear();  // stopped before their namespaces go
    }

    std::unique_ptr<TestNetwork> m_net;
    std::vector<std::string> m_device_addresses;
    std::vector<std::unique_ptr<MdnsResponder>> m_responders;
};

// The host name has no final dot here, but a found service reports it with one: "RVT-NET-000001"
// comes back as "RVT-NET-000001.local.".
MdnsResponder::Options device(const std::string& name, std::vector<std::string> txt)
{
    MdnsResponder::Options options;
    options.instance = name;
    options.hostname = name + ".local";
    options.txt = std::move(txt);
    return options;
}

TEST_F(MdnsNetwork, VirtualModuleProgramIsFoundWithAddressHostNameAndTxt)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    make(1);
    std::vector<std::string> argv = m_net->exec_prefix(1);
    for (const std::string arg : {VELMOR_BINARY_DIR "/sim/mdns/velmor-virtual-mdns", "--address", m_device_addresses[0].c_str(),
                                  "--instance", "RVT-NET-0c1d2e", "--hostname", "RVT-NET-0c1d2e.local",
                                  "--txt", "mf=Velmor", "--txt", "model=RVT-NET", "--txt", "id=0c1d2e"})
        argv.push_back(arg);
    ChildProcess module(argv);
    // The module is a separate process, so the test waits for its ready line; a query sent before
    // it listens would go unanswered.
    const auto ready = module.read_line(5s);
    ASSERT_TRUE(ready.has_value());
    ASSERT_NE(ready->find("answering"), std::string::npos) << *ready;

    testing::internal::CaptureStdout();
    const auto found = query(velmor);
    // The capture ends before the first ASSERT below, which returns on failure; left open, it
    // would swallow later output and make the next CaptureStdout abort.
    const std::string output = testing::internal::GetCapturedStdout();

    ASSERT_EQ(found.size(), 1u) << output;
    EXPECT_EQ(found[0].ip, m_device_addresses[0]);
    EXPECT_EQ(found[0].hostname, "RVT-NET-0c1d2e.local.");
    const std::map<std::string, std::string> txt = {{"mf", "Velmor"}, {"model", "RVT-NET"}, {"id", "0c1d2e"}};
    EXPECT_EQ(found[0].txt, txt);
    // Every line of the engine reaches standard output with the module's prefix.
    for (const std::string line : {"MDNS_LIBRARY: Local IPv4 address: 198.18.0.1\n",
                                   "MDNS_LIBRARY: Sending mDNS query: _netaudio-cmc._udp.local\n",
                                   "MDNS_LIBRARY: Reading mDNS query replies\n",
                                   "MDNS_LIBRARY: Closed socket"})
        EXPECT_NE(output.find(line), std::string::npos) << line << "\nin:\n" << output;
    EXPECT_NE(output.find("MDNS_LIBRARY: " + m_device_addresses[0] + ":5353 : answer _netaudio-cmc._udp.local. PTR"),
              std::string::npos) << output;
}

TEST_F(MdnsNetwork, VirtualDanteModuleAnnouncesItself)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    make(1);
    std::vector<std::string> argv = m_net->exec_prefix(1);
    for (const std::string arg : {VELMOR_BINARY_DIR "/sim/dante/virtual-dante-module", "--password", "pw", "--port", "0",
                                  "--listen", m_device_addresses[0].c_str(), "--hostname", "RVT-SRC-77aa01",
                                  "--mdns-address", m_device_addresses[0].c_str(), "--mdns-model", "RVT-SRC"})
        argv.push_back(arg);
    ChildProcess module(argv);
    const auto ready = module.read_line(5s);
    ASSERT_TRUE(ready.has_value());
    // With position 0, rfind can match only at the start, so this is a prefix test.
    ASSERT_EQ(ready->rfind("READY ", 0), 0u) << *ready;

    testing::internal::CaptureStdout();
    const auto found = query({{"mf", "Velmor"}, {"model", "RVT-.*"}});
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ip, m_device_addresses[0]);
    EXPECT_EQ(found[0].hostname, "RVT-SRC-77aa01.local.");
    EXPECT_EQ(found[0].txt, (std::map<std::string, std::string>{{"mf", "Velmor"}, {"model", "RVT-SRC"}}));
}

TEST_F(MdnsNetwork, FilterRejectsAServiceWithoutTheKey)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    make(1);
    add_responder(1, device("RVT-NET-000001", {"model=RVT-NET"}));
    // ".*" accepts whatever value there is, so only the absent key can empty this result; the next
    // query shows that the same device does answer.
    EXPECT_TRUE(query({{"mf", ".*"}}).empty());
    EXPECT_EQ(query({{"model", "RVT-.*"}}).size(), 1u);
}

TEST_F(MdnsNetwork, LogNamesTheQueryAndEachAnswerWithWhatBecameOfIt)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    make(2);
    add_responder(1, device("RVT-NET-000001", {"mf=Velmor", "model=RVT-NET"}));
    add_responder(2, device("OTHER-000002", {"mf=Other"}));
    CapturedLog log;
    ASSERT_EQ(query(velmor).size(), 1u);
    // The summary counts answers before the filter: both devices answered, one was taken.
    log.expect_lines({
        "[info] mDNS answer from " + m_device_addresses[0] +
            " (RVT-NET-000001.local.), TXT {\"mf\": \"Velmor\", \"model\": \"RVT-NET\"}: taken",
        "[info] mDNS answer from " + m_device_addresses[1] + " (OTHER-000002.local.), TXT {\"mf\": \"Other\"}: "
            "left out by the TXT filter",
        "[info] mDNS query for " + service + " within 500 ms, TXT filter {\"mf\": \"Velmor\"}: 2 answer(s), 1 taken",
    });
}

TEST_F(MdnsNetwork, TwoAnsweringDevicesGiveTwoServices)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    make(2);
    add_responder(1, device("RVT-NET-000001", {"mf=Velmor", "model=RVT-NET"}));
    add_responder(2, device("SRC-NET-000002", {"mf=Velmor", "model=SRC-NET"}));
    auto found = query(velmor);
    ASSERT_EQ(found.size(), 2u);
    // Replies may arrive in either order. The addresses are compared as text, which would put a
    // final 10 before a final 2 if more devices were added.
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.ip < y.ip; });
    EXPECT_EQ(found[0].ip, m_device_addresses[0]);
    EXPECT_EQ(found[0].hostname, "RVT-NET-000001.local.");
    EXPECT_EQ(found[0].txt.at("model"), "RVT-NET");
    EXPECT_EQ(found[1].ip, m_device_addresses[1]);
    EXPECT_EQ(found[1].hostname, "SRC-NET-000002.local.");
    EXPECT_EQ(found[1].txt.at("model"), "SRC-NET");
}

TEST_F(MdnsNetwork, MalformedDatagramsAreIgnoredAndTheGoodDeviceIsStillFound)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    make(2);
    // This TXT would pass the filter, so a service wrongly made from the broken device would show
    // up as a second result.
    MdnsResponder::Options broken = device("RVT-NET-000001", {"mf=Velmor"});
    broken.malformed = true;
    const MdnsResponder& bad = add_responder(1, broken);
    add_responder(2, device("SRC-NET-000002", {"mf=Velmor", "model=SRC-NET"}));
    const auto found = query(velmor);
    // Shows that broken replies were really sent; without it a mute device would pass the test
    // too.
    EXPECT_GE(bad.replies_sent(), 9);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ip, m_device_addresses[1]);
    EXPECT_EQ(found[0].hostname, "SRC-NET-000002.local.");
}

struct Budget {
    int timeout_ms;
    int max_timeout_ms;
    int queries;
};

void PrintTo(const Budget& b, std::ostream* os)
{
    *os << "window " << b.timeout_ms << " ms, at most " << b.max_timeout_ms << " ms";
}

// MdnsNetwork already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MdnsBudget : public MdnsNetwork, public testing::WithParamInterface<Budget> {};

// A silent device counts the questions that reach it.
TEST_P(MdnsBudget, NoAnswerSpendsTheBudgetInWholeQueries)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    make(1);
    MdnsResponder::Options options = device("RVT-NET-000001", {"mf=Velmor"});
    options.silent = true;
    const MdnsResponder& listener = add_responder(1, options);
    std::vector<MdnsService> found;
    {
        TestNetwork::ThreadGuard inside(m_net->name(0));
        found = mdns_query_repeated(service, velmor, GetParam().timeout_ms, GetParam().max_timeout_ms);
    }
    EXPECT_TRUE(found.empty());
    // With a window of 0 ms the query may still be on its way when the call returns.
    for (int waited = 0; listener.queries_received() < GetParam().queries && waited < 2000; waited += 10)
        std::this_thread::sleep_for(10ms);
    // Equality also catches a query too many that has arrived by now, which the loop's condition
    // would let through.
    EXPECT_EQ(listener.queries_received(), GetParam().queries);
}

// The expected counts fit a new query starting while the windows spent are below the maximum: with
// 2000 and 5000 they start at 0, 2000 and 4000 ms, so the last window runs to 6000, past the
// maximum. With 600 and 200 the first query is still sent. A window of 0 spends nothing, yet has
// to end after one query.
INSTANTIATE_TEST_SUITE_P(Budgets, MdnsBudget, testing::Values(
    Budget{2000, 5000, 3},  // the built-in values
    Budget{800, 800, 1},
    Budget{600, 200, 1},
    Budget{0, 1000, 1}));

TEST_F(MdnsNetwork, AnswerEndsTheRepetitionAtOnce)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    make(1);
    const MdnsResponder& responder = add_responder(1, device("RVT-NET-000001", {"mf=Velmor"}));
    // Local to the test body, so this thread has left the namespace before TearDown and the end of
    // the network.
    TestNetwork::ThreadGuard inside(m_net->name(0));
    // A maximum of 5000 ms leaves room for ten windows of 500, so a count of one shows that the
    // answer ended the repetition.
    EXPECT_EQ(mdns_query_repeated(service, velmor, 500, 5000).size(), 1u);
    EXPECT_EQ(responder.queries_received(), 1);
}

TEST(MdnsLoopbackOnly, NoClientSocketIsAnError)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    // One namespace without a link has only the loopback interface, which gives the engine nothing
    // to open a client socket on.
    TestNetwork net(1);
    TestNetwork::ThreadGuard inside(net.name(0));
    testing::internal::CaptureStdout();
    try {
        mdns_query(service, velmor, 200);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to open any client sockets");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MDNS_LIBRARY: Failed to open any client sockets\n");
}

TEST(MdnsLogCallback, ReceivesTheLinesOutsideQueriesAndIsBackAfterOne)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    TestNetwork net(1);
    TestNetwork::ThreadGuard inside(net.name(0));
    std::vector<std::string> lines;
    // The callback refers to the local lines, so the previous one must be put back before the test
    // returns; the checks in between are EXPECT, which do not return early.
    const MdnsLogCallback before = set_mdns_log_callback([&](const std::string& line) { lines.push_back(line); });
    testing::internal::CaptureStdout();
    EXPECT_THROW(mdns_query(service, velmor, 200), std::runtime_error);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(lines.empty());  // the query's collector had the lines
    // The query above ended with an exception, so a line reaching the callback now shows that it
    // is restored on that path too.
    EXPECT_THROW(mdns_run_query(service, 200), std::runtime_error);
    EXPECT_EQ(lines, std::vector<std::string>{"Failed to open any client sockets\n"});
    set_mdns_log_callback(before);
}

} // namespace
