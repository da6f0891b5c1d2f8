/*
 * Feeds the collector lines of text as an mDNS query tool prints them and checks the services it
 * builds, then checks the filter that accepts or rejects a service by its TXT entries. The
 * collector keeps state between lines: an answer with a PTR record opens a service, and later
 * additional records fill it, so the order of the lines in each test matters. The filter cases run
 * as one parameterised test over a table.
 */
#include "discovery/mdns_collector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Passes all lines in order to one collector and returns what it gathered. The collector echoes
// each line to standard output, so the output is captured and dropped here. The capture must be
// ended before the next one starts, since the test framework allows one at a time.
std::vector<MdnsService> collect(const std::vector<std::string>& lines)
{
    MdnsCollector collector;
    testing::internal::CaptureStdout();
    for (const auto& line : lines)
        collector(line);
    testing::internal::GetCapturedStdout();
    return collector.services();
}

// Two senders, each as the prefix a line starts with. The service's address is taken from here,
// without the port.
const std::string a = "198.18.0.2:5353 : ";
const std::string b = "198.18.1.2:5353 : ";
const std::string owner = "dev._netaudio-cmc._udp.local.";

// The second sender's SRV line carries the first service's owner name and still fills the second
// service, so records go to the service opened last and are not matched by owner.
TEST(MdnsCollector, AnswerStartsAServiceThatFollowingAdditionalsFill)
{
    const auto services = collect({
        "Reading mDNS query replies\n",
        a + "answer _netaudio-cmc._udp.local. PTR dev._netaudio-cmc._udp.local. rclass 0x1 ttl 10 length 17\n",
        a + "additional " + owner + " SRV dev-a.local. priority 0 weight 0 port 8800\n",
        a + "additional " + owner + " TXT mf = Velmor\n",
        a + "additional " + owner + " TXT empty\n",
        a + "additional " + owner + " TXT spaced = first second\n",
        a + "additional " + owner + " TXT model = OLD\n",
        a + "additional " + owner + " TXT model = NEW\n",
        a + "additional dev-a.local. A 198.18.0.99\n",
        b + "answer _netaudio-cmc._udp.local. PTR other._netaudio-cmc._udp.local. rclass 0x1 ttl 10 length 19\n",
        b + "additional " + owner + " SRV dev-b.local. priority 0 weight 0 port 8800\n",
    });
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].ip, "198.18.0.2");  // the sender, not the A record
    EXPECT_EQ(services[0].hostname, "dev-a.local.");
    // A key without "=" gets an empty value, a value ends at its first space ("first second" gives
    // "first"), and a repeated key keeps the later value.
    const std::map<std::string, std::string> txt = {{"mf", "Velmor"}, {"empty", ""}, {"spaced", "first"}, {"model", "NEW"}};
    EXPECT_EQ(services[0].txt, txt);
    EXPECT_EQ(services[1].ip, "198.18.1.2");
    EXPECT_EQ(services[1].hostname, "dev-b.local.");
    EXPECT_TRUE(services[1].txt.empty());
}

TEST(MdnsCollector, LinesThatStartNoServiceAndHaveNoneToFill)
{
    // Additional records that come before any answer are dropped, not held back. The other lines
    // show that a PTR outside the answer section opens nothing, and neither does an answer that is
    // not a PTR.
    const auto services = collect({
        a + "additional " + owner + " SRV early.local. priority 0 weight 0 port 8800\n",
        a + "additional " + owner + " TXT mf = Velmor\n",
        a + "additional _netaudio-cmc._udp.local. PTR dev._netaudio-cmc._udp.local. rclass 0x1 ttl 10 length 17\n",
        a + "authority _netaudio-cmc._udp.local. PTR dev._netaudio-cmc._udp.local. rclass 0x1 ttl 10 length 17\n",
        a + "answer " + owner + " SRV dev.local. priority 0 weight 0 port 8800\n",
    });
    EXPECT_TRUE(services.empty());
}

TEST(MdnsCollector, OnlyAdditionalSrvAndTxtFillTheService)
{
    // Here a service is open, so the SRV and TXT lines are ignored purely because of their
    // section.
    const auto services = collect({
        a + "answer _netaudio-cmc._udp.local. PTR dev._netaudio-cmc._udp.local. rclass 0x1 ttl 10 length 17\n",
        a + "authority " + owner + " SRV wrong.local. priority 0 weight 0 port 8800\n",
        a + "answer " + owner + " TXT mf = Wrong\n",
    });
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].hostname, "");
    EXPECT_TRUE(services[0].txt.empty());
}

TEST(MdnsCollector, IPv6SenderGivesTheAddressInsideTheBrackets)
{
    // An IPv6 address contains colons itself, so cutting at the first colon would not separate it
    // from the port; the brackets mark its end.
    const auto services = collect(
        {"[fe80::1:2]:5353 : answer _netaudio-cmc._udp.local. PTR dev._netaudio-cmc._udp.local. rclass 0x1 ttl 10 length 17\n"});
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].ip, "fe80::1:2");
}

TEST(MdnsCollector, FieldsKeepAtMost255Characters)
{
    // Both inputs exceed the limit, 300 characters for the host name and 400 for the value. They
    // are cut to 255, and the record is kept.
    const std::string long_value(400, 'v');
    const auto services = collect({
        a + "answer _netaudio-cmc._udp.local. PTR dev._netaudio-cmc._udp.local. rclass 0x1 ttl 10 length 17\n",
        a + "additional " + owner + " SRV " + std::string(300, 'h') + " priority 0 weight 0 port 8800\n",
        a + "additional " + owner + " TXT key = " + long_value + "\n",
    });
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].hostname, std::string(255, 'h'));
    EXPECT_EQ(services[0].txt.at("key"), std::string(255, 'v'));
}

TEST(MdnsCollector, EchoesEveryLineWithThePrefix)
{
    // Uses the collector directly because collect() throws the echoed text away. The lines bring
    // their own line ends, and the echo adds none.
    MdnsCollector collector;
    testing::internal::CaptureStdout();
    collector("Sending mDNS query: _netaudio-cmc._udp.local\n");
    collector("Closed sockets\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "MDNS_LIBRARY: Sending mDNS query: _netaudio-cmc._udp.local\nMDNS_LIBRARY: Closed sockets\n");
}

struct FilterCase {
    const char* what;
    std::map<std::string, std::string> txt;
    MdnsTxtFilter filter;
    bool passes;
};

// The test framework finds this by argument-dependent lookup, so it must stay in the namespace of
// FilterCase. Without it a case would be printed as raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.what;
}

class MdnsFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(MdnsFilter, Decides)
{
    // Address and host name are the same for every case, so the TXT entries alone decide.
    const MdnsService service{"198.18.0.2", "dev.local.", GetParam().txt};
    EXPECT_EQ(mdns_service_passes(service, GetParam().filter), GetParam().passes) << GetParam().what;
}

// The pattern must cover the whole value: "Velmor" rejects "VelmorX". A missing key and an empty
// value differ: ".*" accepts the empty value but cannot make up for a missing key. With two keys
// one mismatch is enough to reject, and an empty filter lets a service without entries pass.
INSTANTIATE_TEST_SUITE_P(Cases, MdnsFilter, testing::Values(
    FilterCase{"empty filter", {}, {}, true},
    FilterCase{"exact manufacturer", {{"mf", "Velmor"}}, {{"mf", "Velmor"}}, true},
    FilterCase{"pattern must match in full", {{"mf", "VelmorX"}}, {{"mf", "Velmor"}}, false},
    FilterCase{"case matters", {{"mf", "velmor"}}, {{"mf", "Velmor"}}, false},
    FilterCase{"missing key rejects even a pattern that matches nothing", {{"model", "RVT"}}, {{"mf", ".*"}}, false},
    FilterCase{"empty value against a pattern for empty", {{"mf", ""}}, {{"mf", ".*"}}, true},
    FilterCase{"every key must pass", {{"mf", "Velmor"}, {"model", "RVT-NET"}}, {{"mf", "Velmor"}, {"model", "SRC-.*"}}, false},
    FilterCase{"regular expression", {{"mf", "Velmor"}, {"model", "RVT-NET"}}, {{"mf", "Velmor"}, {"model", "RVT-(NET|SRC)"}}, true}));

} // namespace
