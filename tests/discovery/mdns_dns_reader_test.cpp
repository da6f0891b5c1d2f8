/*
 * Feeds hand-built bytes to dns::Reader, dns::query_message and mdns_render_datagram and checks
 * what is accepted and refused. Messages are joined from small pieces with operator+, and the
 * compression pointers in them are offsets counted by hand, so a change to the length of one piece
 * shifts what the pointers name. Name cases go straight to the reader; datagram cases, hand-made
 * or taken from MdnsResponder, share one parameterised test that collects the rendered lines.
 */
#include "discovery/dns_message.hpp"
#include "discovery/mdns_records.hpp"
#include "sim/mdns/mdns_responder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes the 12 header bytes of an authoritative response, so what follows starts at offset 12, the
// target of pointers such as {0xC0, 12}. Only the low byte of a count is stored: 256 would be
// written as 0.
Bytes header(std::uint16_t questions, std::uint16_t answers, std::uint16_t authorities = 0,
             std::uint16_t additionals = 0)
{
    return {0, 0, 0x84, 0, 0, static_cast<std::uint8_t>(questions), 0, static_cast<std::uint8_t>(answers),
            0, static_cast<std::uint8_t>(authorities), 0, static_cast<std::uint8_t>(additionals)};
}

// The left operand is a copy, so a chain can begin with a shared constant such as local_name.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fixed part of a record: type, class IN, TTL 120, data length.
Bytes fixed(std::uint16_t type, std::uint16_t length)
{
    return {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 120,
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

const Bytes local_name = {5, 'l', 'o', 'c', 'a', 'l', 0};

struct NameCase {
    const char* what;
    Bytes message;
    std::size_t offset;
};

// Each case is named by what it shows, so a failure reads as a sentence.
void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.what;
}

class DnsNameRejected : public testing::TestWithParam<NameCase> {};

TEST_P(DnsNameRejected, GivesNothing)
{
    // Exactly sized heap copy: any read past the end is caught by the address sanitizer.
    const Bytes message = GetParam().message;
    EXPECT_FALSE(dns::Reader(message).name(GetParam().offset).has_value()) << GetParam().what;
}

// In the forward case the target at offset 2 is a valid root label, so only the pointer's
// direction is wrong. With labels a and b, reading starts at 1 and the pointer at 5 leads to 3,
// inside the same name, which would repeat b without end. In the two-pointer loop, 4 leads to 0
// and the pointer at 2 leads back to 4.
INSTANTIATE_TEST_SUITE_P(Malformed, DnsNameRejected, testing::Values(
    NameCase{"empty message", {}, 0},
    NameCase{"offset past the end", {0}, 5},
    NameCase{"no terminating root label", {3, 'a', 'b', 'c'}, 0},
    NameCase{"label longer than the rest", {10, 'a', 'b'}, 0},
    NameCase{"pointer cut in half", {1, 'a', 0xC0}, 0},
    NameCase{"pointer to itself", {0xC0, 0x00}, 0},
    NameCase{"pointer to itself later in the message", {0, 0, 0xC0, 0x02}, 2},
    NameCase{"pointer forward", {0xC0, 0x02, 0}, 0},
    NameCase{"pointer past the end", {0xC0, 0xFF}, 0},
    NameCase{"pointer back to the start of its own name", {1, 'a', 0xC0, 0x00}, 0},
    NameCase{"pointer into its own labels", {0, 1, 'a', 1, 'b', 0xC0, 0x03}, 1},
    NameCase{"two pointers in a loop", {1, 'a', 0xC0, 0x04, 0xC0, 0x00}, 4},
    NameCase{"label type 0x40", {0x41, 'a', 0}, 0},
    NameCase{"label type 0x80", {0x81, 'a', 0}, 0}));

TEST(DnsName, FollowsBackwardPointersAndEndsAfterTheFirstOne)
{
    // local_name fills offsets 2 to 8, so the name under test starts at 9: a length byte, four
    // letters, then the pointer at 14 and 15. Its end is 16, after the pointer and not after the
    // pointer's target.
    const Bytes message = Bytes{0, 0} + local_name + Bytes{4, '_', 'u', 'd', 'p', 0xC0, 0x02, 0xFF};
    const auto name = dns::Reader(message).name(9);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->text, "_udp.local.");
    EXPECT_EQ(name->end, 16u);
}

TEST(DnsName, RootNameIsEmptyText)
{
    const Bytes message = {0};
    const auto name = dns::Reader(message).name(0);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->text, "");
    EXPECT_EQ(name->end, 1u);
}

TEST(DnsName, TextStopsAt255CharactersButTheNameIsReadToItsEnd)
{
    // Six labels of 60 letters take 6 * 61 + 1 = 367 bytes, and their text with dots would be 366
    // characters. Each label stays under the limit of 63, so only the total is too long.
    Bytes message;
    for (int i = 0; i < 6; ++i) {
        message.push_back(60);
        message.insert(message.end(), 60, static_cast<std::uint8_t>('a' + i));
    }
    message.push_back(0);
    const auto name = dns::Reader(message).name(0);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->text.size(), dns::max_name_text);
    EXPECT_EQ(name->end, message.size());
}

TEST(DnsRecord, RejectsDataThatRunsPastTheEnd)
{
    // The data length says 4 but three bytes follow. The one byte added below makes the same
    // record good, so its absence is the sole reason for the refusal.
    const Bytes message = local_name + fixed(dns::type_a, 4) + Bytes{198, 18, 0};
    EXPECT_FALSE(dns::Reader(message).record(0).has_value());
    const Bytes whole = message + Bytes{2};
    const auto record = dns::Reader(whole).record(0);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->end, whole.size());
    EXPECT_EQ(record->ttl, 120u);
}

TEST(DnsWriter, WritesAQueryAndRefusesNamesThatCannotBeLabels)
{
    const Bytes query = dns::query_message("_netaudio-cmc._udp.local", dns::type_ptr, 0x8001);
    const Bytes expected = Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0} +
                           Bytes{13, '_', 'n', 'e', 't', 'a', 'u', 'd', 'i', 'o', '-', 'c', 'm', 'c'} +
                           Bytes{4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0x80, 1};
    EXPECT_EQ(query, expected);
    EXPECT_EQ(dns::query_message("local.", 1, 1), dns::query_message("local", 1, 1));
    // Four labels of 63 are each allowed, but together need 4 * 64 + 1 = 257 bytes on the wire,
    // over the DNS limit of 255.
    const std::string label63(63, 'x');
    for (const std::string& bad : {std::string("a..local"), std::string(".local"), std::string(64, 'x') + ".local",
                                  label63 + "." + label63 + "." + label63 + "." + label63})
        EXPECT_THROW(dns::query_message(bad, 1, 1), std::invalid_argument) << bad;
}

// Owns its text, unlike NameCase, because the names for the virtual device's replies are built at
// run time.
struct DatagramCase {
    std::string what;
    Bytes datagram;
};

void PrintTo(const DatagramCase& c, std::ostream* os)
{
    *os << c.what;
}

class MalformedDatagram : public testing::TestWithParam<DatagramCase> {};

// No PTR answer line may come out of a broken datagram, so no service can be made from it.
TEST_P(MalformedDatagram, YieldsNoAnswerLine)
{
    const Bytes datagram = GetParam().datagram;
    std::vector<std::string> lines;
    // Other lines may be rendered before the fault is met, so the check is for answer lines and
    // not for silence.
    EXPECT_FALSE(mdns_render_datagram(datagram, "198.18.0.2:5353", [&](const std::string& l) { lines.push_back(l); }));
    for (const auto& line : lines)
        EXPECT_EQ(line.find(" : answer "), std::string::npos) << GetParam().what << ": " << line;
}

// Its target points to offset 12, so it is a good record only where a name stands there; after two
// promised questions that is the name of the first one.
const Bytes ptr_answer = local_name + fixed(dns::type_ptr, 2) + Bytes{0xC0, 12};

// A first answer's data start at offset 29: 12 for the header, 7 for local_name and 10 for the
// fixed part.
INSTANTIATE_TEST_SUITE_P(HandMade, MalformedDatagram, testing::Values(
    DatagramCase{"empty", {}},
    DatagramCase{"shorter than a header", {0, 0, 0x84, 0, 0}},
    DatagramCase{"header promises an answer that is missing", header(0, 1)},
    DatagramCase{"two questions before a good answer", header(2, 1) + local_name + Bytes{0, 12, 0, 1} + ptr_answer},
    DatagramCase{"question without type and class", header(1, 0) + local_name + Bytes{0, 12}},
    DatagramCase{"question name without end", header(1, 0) + Bytes{5, 'l', 'o'}},
    DatagramCase{"answer owner pointing at itself", header(0, 1) + Bytes{0xC0, 12} + fixed(dns::type_ptr, 2) + Bytes{0xC0, 12}},
    DatagramCase{"answer owner pointing forward", header(0, 1) + Bytes{0xC0, 14, 0} + fixed(dns::type_ptr, 1) + Bytes{0}},
    DatagramCase{"answer data longer than the datagram", header(0, 1) + local_name + fixed(dns::type_ptr, 300) + Bytes{0xC0, 12}},
    DatagramCase{"answer cut inside its fixed part", header(0, 1) + local_name + Bytes{0, 12, 0, 1, 0}},
    DatagramCase{"PTR target looping through two pointers",
                 header(0, 1) + local_name + fixed(dns::type_ptr, 4) + Bytes{1, 'x', 0xC0, 31}},
    DatagramCase{"PTR target running out of its data into the next bytes",
                 header(0, 1) + local_name + fixed(dns::type_ptr, 1) + Bytes{5} + local_name}));

// The instantiation below makes no test at all when the virtual device offers no broken replies.
TEST(MalformedDatagram, TheVirtualDeviceOffersBrokenReplies)
{
    EXPECT_FALSE(MdnsResponder::malformed_replies(0x1234).empty());
}

INSTANTIATE_TEST_SUITE_P(FromTheVirtualDevice, MalformedDatagram, testing::ValuesIn([] {
    std::vector<DatagramCase> cases;
    for (auto& datagram : MdnsResponder::malformed_replies(0x1234))
        cases.push_back({"malformed reply " + std::to_string(cases.size() + 1) + " of the virtual device", datagram});
    return cases;
}()));

} // namespace
