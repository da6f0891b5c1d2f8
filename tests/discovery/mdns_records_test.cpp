/*
 * Feeds DNS datagrams to mdns_render_datagram and compares the text lines it hands back, in order.
 * The datagrams are put together here in wire order, header, question if any, then records, each
 * record's data being built first in a writer of its own. One test takes them from
 * MdnsResponder::reply instead, which holds the simulated device and the renderer against each
 * other. No socket is opened, as the sender is plain text. The last test leaves messages aside and
 * checks the address text by itself.
 */
#include "discovery/dns_message.hpp"
#include "discovery/mdns_records.hpp"
#include "sim/mdns/mdns_responder.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace {

// The data comes in a finished writer because its length stands before it on the wire. A name in
// it was written apart from the message, so it is spelled out in full:
// dev1._netaudio-cmc._udp.local takes 5 + 14 + 5 + 6 bytes and a closing zero, the length 31
// expected below.
void record(dns::Writer& message, const std::string& owner, std::uint16_t type, std::uint16_t klass,
            std::uint32_t ttl, const dns::Writer& data)
{
    message.name(owner);
    message.u16(type);
    message.u16(klass);
    message.u32(ttl);
    message.u16(static_cast<std::uint16_t>(data.data().size()));
    message.bytes(data.data());
}

// Each string goes out as one length byte and its characters, so a string must not be longer than
// 255 characters.
dns::Writer txt_data(const std::vector<std::string>& strings)
{
    dns::Writer data;
    for (const auto& text : strings) {
        data.bytes(std::vector<std::uint8_t>{static_cast<std::uint8_t>(text.size())});
        data.bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    return data;
}

std::vector<std::string> render(const std::vector<std::uint8_t>& datagram, const std::string& sender = "198.18.0.2:5353")
{
    std::vector<std::string> lines;
    mdns_render_datagram(datagram, sender, [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

const std::string service = "_netaudio-cmc._udp.local";
const std::string instance = "dev1._netaudio-cmc._udp.local";

TEST(MdnsRecordLines, EachRecordTypeHasItsLine)
{
    dns::Writer message;
    message.header({.flags = 0x8400, .answers = 1, .authorities = 1, .additionals = 5});
    dns::Writer ptr;
    ptr.name(instance);
    record(message, service, dns::type_ptr, 1, 4500, ptr);
    dns::Writer nsec;
    // Type 47 gets no line format of its own: the renderer falls back to numbers, among them the
    // length of these three bytes.
    nsec.bytes(std::vector<std::uint8_t>{0, 1, 0x40});
    record(message, "dev1.local", 47, 0x8001, 120, nsec);
    dns::Writer srv;
    srv.u16(1);
    srv.u16(2);
    srv.u16(8800);
    srv.name("dev1.local");
    record(message, instance, dns::type_srv, 0x8001, 120, srv);
    // Four of these seven strings give a line. An empty value prints the key alone, while a string
    // without an equals sign, one without a key and one with a control character in its key are
    // left out.
    record(message, instance, dns::type_txt, 0x8001, 4500,
           txt_data({"mf=Velmor", "mf=", "flag", "=x", "k\x01y=1", "spaced=a b", "model=RVT"}));
    dns::Writer a;
    a.bytes(std::vector<std::uint8_t>{198, 18, 0, 2});
    record(message, "dev1.local", dns::type_a, 0x8001, 120, a);
    dns::Writer aaaa;
    std::vector<std::uint8_t> v6(16, 0);
    v6[0] = 0xfe;
    v6[1] = 0x80;
    v6[15] = 1;
    aaaa.bytes(v6);
    record(message, "dev1.local", dns::type_aaaa, 0x8001, 120, aaaa);

    const std::string p = "198.18.0.2:5353 : ";
    const std::vector<std::string> expected = {
        p + "answer _netaudio-cmc._udp.local. PTR dev1._netaudio-cmc._udp.local. rclass 0x1 ttl 4500 length 31\n",
        p + "authority dev1.local. type 47 rclass 0x8001 ttl 120 length 3\n",
        p + "additional dev1._netaudio-cmc._udp.local. SRV dev1.local. priority 1 weight 2 port 8800\n",
        p + "additional dev1._netaudio-cmc._udp.local. TXT mf = Velmor\n",
        p + "additional dev1._netaudio-cmc._udp.local. TXT mf\n",
        p + "additional dev1._netaudio-cmc._udp.local. TXT spaced = a b\n",
        p + "additional dev1._netaudio-cmc._udp.local. TXT model = RVT\n",
        p + "additional dev1.local. A 198.18.0.2\n",
        p + "additional dev1.local. AAAA fe80::1\n",
    };
    EXPECT_EQ(render(message.data()), expected);
}

TEST(MdnsRecordLines, CompressedReplyOfTheVirtualDeviceReadsBackWhole)
{
    MdnsResponder::Options options;
    options.interface_address = "198.18.0.2";
    // The names in this reply are compressed, yet the lines show them in full. Length 17 is the
    // stored form: 14 characters and their length byte, then a two-byte pointer to the service
    // name.
    const auto lines = render(MdnsResponder::reply(options, 7, true), "198.18.0.2:5353");
    const std::string p = "198.18.0.2:5353 : ";
    const std::vector<std::string> expected = {
        p + "answer _netaudio-cmc._udp.local. PTR RVT-NET-00a1b2._netaudio-cmc._udp.local. rclass 0x1 ttl 10 length 17\n",
        p + "additional RVT-NET-00a1b2._netaudio-cmc._udp.local. SRV RVT-NET-00a1b2.local. priority 0 weight 0 port 8800\n",
        p + "additional RVT-NET-00a1b2._netaudio-cmc._udp.local. TXT mf = Velmor\n",
        p + "additional RVT-NET-00a1b2._netaudio-cmc._udp.local. TXT model = RVT-NET\n",
        p + "additional RVT-NET-00a1b2.local. A 198.18.0.2\n",
    };
    EXPECT_EQ(lines, expected);
    // A multicast reply carries no question and flags its unique records for cache flushing.
    const auto multicast = render(MdnsResponder::reply(options, 7, false));
    ASSERT_EQ(multicast.size(), expected.size());
    // Several devices may hold the PTR record, so its class stays 0x1 even here, while the TTL
    // rises from 10 to 120.
    EXPECT_NE(multicast[0].find("rclass 0x1 ttl 120"), std::string::npos);
}

TEST(MdnsRecordLines, TxtRecordGivesAtMost128Keys)
{
    std::vector<std::string> strings;
    for (int i = 0; i < 130; ++i)
        strings.push_back(fmt::format("k{}=v", i));
    strings.insert(strings.begin(), "skipped");  // strings without a key do not count
    dns::Writer message;
    message.header({.flags = 0x8400, .answers = 1});
    record(message, instance, dns::type_txt, 1, 120, txt_data(strings));
    const auto lines = render(message.data());
    // The keys run from k0 to k129. If the first string counted, the output would end at k126 with
    // 127 lines.
    ASSERT_EQ(lines.size(), 128u);
    EXPECT_NE(lines.back().find("TXT k127 = v"), std::string::npos);
}

TEST(MdnsRecordLines, TxtStringRunningOutOfItsRecordEndsTheRecord)
{
    dns::Writer data = txt_data({"mf=Velmor"});
    // The length byte claims 40 characters, but three remain in the record.
    data.bytes(std::vector<std::uint8_t>{40, 'a', '=', 'b'});
    dns::Writer message;
    message.header({.flags = 0x8400, .answers = 1});
    record(message, instance, dns::type_txt, 1, 120, data);
    // The bytes behind the record must not be read as the rest of the string.
    message.bytes(std::vector<std::uint8_t>(40, 'z'));
    const auto lines = render(message.data());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("TXT mf = Velmor"), std::string::npos);
}

TEST(MdnsRecordLines, QuestionIsSkippedAndOneQuestionIsAllowed)
{
    dns::Writer message;
    message.header({.id = 99, .flags = 0x8400, .questions = 1, .answers = 1});
    // A question has no TTL and no data, so it cannot be stepped over like a record.
    message.name(service);
    message.u16(dns::type_ptr);
    message.u16(1);
    dns::Writer ptr;
    ptr.name(instance);
    record(message, service, dns::type_ptr, 1, 10, ptr);
    const auto lines = render(message.data());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("198.18.0.2:5353 : answer _netaudio-cmc._udp.local. PTR ", 0), 0u);
}

TEST(MdnsAddressText, PortIsShownUnlessZero)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "198.18.0.2", &v4.sin_addr);
    v4.sin_port = htons(5353);
    EXPECT_EQ(mdns_address_text(reinterpret_cast<sockaddr*>(&v4)), "198.18.0.2:5353");
    v4.sin_port = 0;
    EXPECT_EQ(mdns_address_text(reinterpret_cast<sockaddr*>(&v4)), "198.18.0.2");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    // Brackets keep the port apart from the colons of the address; with port 0 they go too.
    v6.sin6_port = htons(5353);
    EXPECT_EQ(mdns_address_text(reinterpret_cast<sockaddr*>(&v6)), "[fe80::1]:5353");
    v6.sin6_port = 0;
    EXPECT_EQ(mdns_address_text(reinterpret_cast<sockaddr*>(&v6)), "fe80::1");
}

} // namespace
