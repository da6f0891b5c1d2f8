// The virtual module's mDNS responder as a querier on the network sees it: questions for each of its names,
// known-answer suppression, announcements and goodbyes, also from the virtual Dante module program when it
// is stopped by a signal. The responder runs in a namespace of its own, linked to the namespace of a raw
// mDNS peer made by the test.
#include "discovery/dns_message.hpp"
#include "sim/mdns/mdns_responder.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/test_network.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// These three names follow from the responder's default options, as start_responder() sets nothing
// but the address. They form a chain: the PTR record leads from the service to the instance, the
// SRV record from the instance to the host, and the A record from the host to the address.
const std::string service = "_netaudio-cmc._udp.local";
const std::string instance = "RVT-NET-00a1b2._netaudio-cmc._udp.local";
const std::string host = "RVT-NET-00a1b2.local";
// In an mDNS response the top bit of the class tells listeners to drop older cached records of the
// same name and type.
constexpr std::uint16_t flush = dns::class_top_bit | dns::class_in;

struct SeenRecord {
    std::string section; // "answer" or "additional"
    std::string owner;   // as received, with the final "."
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::uint32_t ttl = 0;
    std::vector<std::uint8_t> data;
};

struct Response {
    std::uint16_t id = 0;
    std::uint16_t questions = 0;
    std::vector<SeenRecord> records;

    // Keeps the order and the duplicates of the section, so a comparison with an expected list
    // also fixes the sequence in which the responder writes its records.
    std::vector<std::uint16_t> types(const std::string& section) const
    {
        std::vector<std::uint16_t> result;
        for (const auto& r : records)
            if (r.section == section)
                result.push_back(r.type);
        return result;
    }
};

// Gives nothing for a query or for a message that breaks off, so one bad record discards the whole
// response and a test sees it as missing rather than shortened.
std::optional<Response> parse(const std::vector<std::uint8_t>& datagram)
{
    const dns::Reader reader(datagram);
    const auto header = reader.header();
    // The top flag bit marks a response. A peer that has joined the group also hears its own
    // queries, because multicast is looped back by default, and they must not count as answers.
    if (!header || (header->flags & 0x8000) == 0)
        return std::nullopt;
    Response response{header->id, header->questions, {}};
    std::size_t offset = dns::header_size;
    // The questions are not kept, but they have to be walked: a name has no fixed length, so the
    // first record's offset is known only from the end of the last question.
    for (unsigned i = 0; i < header->questions; ++i) {
        const auto question = reader.question(offset);
        if (!question)
            return std::nullopt;
        offset = question->end;
    }
    const unsigned counts[] = {header->answers, header->authorities, header->additionals};
    const char* sections[] = {"answer", "authority", "additional"};
    // The sections follow each other without a separator. The header's counts alone tell where one
    // ends, so they are read in wire order with one running offset.
    for (int s = 0; s < 3; ++s)
        for (unsigned i = 0; i < counts[s]; ++i) {
            const auto record = reader.record(offset);
            if (!record)
                return std::nullopt;
            const auto data = reader.bytes(record->data_offset, record->data_length);
            // The data is copied, because the response outlives the datagram it was read from.
            response.records.push_back({sections[s], record->owner.text, record->type, record->klass, record->ttl,
                                        {data->begin(), data->end()}});
            offset = record->end;
        }
    return response;
}

// A record of a query's known-answer section.
struct KnownAnswer {
    std::string owner;
    std::uint16_t type;
    // The lifetime the querier claims to have left, which decides whether the responder may stay
    // silent.
    std::uint32_t ttl;
    std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> address_bytes(const std::string& text)
{
    in_addr address{};
    inet_pton(AF_INET, text.c_str(), &address);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
    return {bytes, bytes + 4};
}

// The bytes in `before` are the fixed fields that precede the name, as in an SRV record; a PTR
// record has none. The name is alone in its writer, so there is no earlier name a pointer could
// refer to.
std::vector<std::uint8_t> name_data(const std::string& name, std::vector<std::uint8_t> before = {})
{
    dns::Writer writer;
    writer.bytes(before);
    writer.name(name);
    return writer.data();
}

std::vector<std::uint8_t> query(const std::vector<std::pair<std::string, std::uint16_t>>& questions,
                                const std::vector<KnownAnswer>& known = {})
{
    dns::Writer w;
    w.header({.id = 0x4242, .questions = static_cast<std::uint16_t>(questions.size()),
              .answers = static_cast<std::uint16_t>(known.size())});
    for (const auto& [name, type] : questions) {
        w.name(name);
        w.u16(type);
        // The top bit of a question's class would ask for a unicast reply. It stays clear, so the
        // port the query comes from is what sets a legacy querier apart.
        w.u16(dns::class_in);
    }
    for (const auto& k : known) {
        w.name(k.owner);
        w.u16(k.type);
        w.u16(dns::class_in);
        w.u32(k.ttl);
        w.u16(static_cast<std::uint16_t>(k.data.size()));
        w.bytes(k.data);
    }
    return w.data();
}

// A raw mDNS peer: on an ephemeral port it is a legacy querier (answers come back to it directly); on port
// 5353, joined to the group, it also hears multicast responses such as announcements.
class RawPeer {
public:
    RawPeer(const std::string& local_address, bool on_mdns_port)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        inet_pton(AF_INET, local_address.c_str(), &m_local);
        // The address stays at the wildcard. On Linux a socket bound to its own unicast address
        // would not receive datagrams sent to the group.
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(on_mdns_port ? 5353 : 0);
        ip_mreq membership{};
        inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
        // Joins on the link to the responder; with no interface given, the kernel would choose one
        // by its routes.
        membership.imr_interface = m_local;
        // The chain stops at the first call that fails. Both reuse options have to be set before
        // bind() to have an effect on it, and IP_MULTICAST_IF makes the queries leave by the link
        // as well.
        const bool ok = m_fd >= 0 && setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                        setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
                        setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &m_local, sizeof m_local) == 0 &&
                        (!on_mdns_port ||
                         setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0) &&
                        bind(m_fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0;
        if (!ok)
            throw std::runtime_error("raw mDNS peer: cannot set up the socket");
    }
    ~RawPeer() { close(m_fd); }
    // The object owns its descriptor; a copy would close the same number a second time.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void send(const std::vector<std::uint8_t>& message)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5353);
        inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
        // A fatal assertion leaves just this function, so after a failed send the calling test
        // runs on and then misses its answer.
        ASSERT_GE(sendto(m_fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }

    // The responses that arrive within `window`.
    std::vector<Response> responses(std::chrono::milliseconds window)
    {
        std::vector<Response> result;
        // The deadline is fixed once and the whole window is waited out, even after an answer.
        // That is what lets a test notice a second response, or claim that none came.
        const auto until = Clock::now() + window;
        while (const auto datagram = next_datagram(until))
            if (auto response = parse(*datagram))
                result.push_back(*response);
        return result;
    }

    // When the first response arrived, or nothing within `limit`.
    std::optional<Clock::time_point> first_response(std::chrono::milliseconds limit)
    {
        const auto until = Clock::now() + limit;
        while (const auto datagram = next_datagram(until)) {
            // The time is taken before parsing, so that the parser's work does not count as delay.
            const auto arrived = Clock::now();
            if (parse(*datagram))
                return arrived;
        }
        return std::nullopt;
    }

private:
    // The next datagram received before `until`, or nothing.
    std::optional<std::vector<std::uint8_t>> next_datagram(Clock::time_point until)
    {
        // Both an early wake-up and a timeout lead back to the clock, which alone decides when to
        // give up.
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            pollfd p{m_fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            // The cast drops fractions, so with 0.4 ms left the timeout would be 0 and the loop
            // would spin until the deadline. Adding one makes poll() sleep, at the price of
            // running over by about a millisecond.
            if (poll(&p, 1, static_cast<int>(left) + 1) <= 0)
                continue;
            std::vector<std::uint8_t> buffer(9000);
            const ssize_t n = recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                continue;
            // Cut to the received length, or the parser would take the unused zeros for part of
            // the message.
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        return std::nullopt;
    }

    int m_fd = -1;
    in_addr m_local{};
};

// Namespace 0 holds the raw peer, namespace 1 the responder.
class MdnsResponderNetwork : public testing::Test {
protected:
    void SetUp() override
    {
        // Leaves m_net null where no test network can be made. Each test therefore starts with
        // VELMOR_REQUIRE_TEST_NETWORK(), before it touches m_net.
        if (!TestNetwork::unavailable_reason().empty())
            return;
        m_net = std::make_unique<TestNetwork>(2);
        std::tie(m_peer_address, m_device_address) = m_net->link(0, 1);
    }

    MdnsResponder& start_responder()
    {
        MdnsResponder::Options options;
        options.interface_address = m_device_address;
        m_responder = std::make_unique<MdnsResponder>(options);
        // A socket belongs to the namespace its creating thread is in, and new threads inherit
        // that namespace, so start() has to run under the guard. The returned reference is good
        // until m_responder is reset or replaced.
        TestNetwork::ThreadGuard inside(m_net->name(1));
        m_responder->start();
        return *m_responder;
    }

    std::unique_ptr<RawPeer> peer(bool on_mdns_port)
    {
        // Needed while the socket is created; afterwards it stays in namespace 0 whichever
        // namespace the thread is in.
        TestNetwork::ThreadGuard inside(m_net->name(0));
        return std::make_unique<RawPeer>(m_peer_address, on_mdns_port);
    }

    void TearDown() override { m_responder.reset(); } // stopped before its namespace goes

    // Declared before the responder, so that it is destroyed after it.
    std::unique_ptr<TestNetwork> m_net;
    std::string m_peer_address, m_device_address;
    std::unique_ptr<MdnsResponder> m_responder;
};

struct QuestionCase {
    std::string name;
    std::uint16_t type;
    std::vector<std::uint16_t> answers;     // empty: no response at all
    std::vector<std::uint16_t> additionals;
};

TEST_F(MdnsResponderNetwork, AnswersQuestionsForEachOfItsNames)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    start_responder();
    // A peer on an ephemeral port does not hear the announcements, which go to port 5353. They can
    // therefore not be mistaken for answers, though the questions start right after the responder
    // does.
    auto querier = peer(false);
    using namespace dns;
    // The additionals are the records a querier would ask for next: a PTR answer brings the rest
    // of the chain and an SRV answer the host's address, while TXT and A lead nowhere. A type the
    // name does not have, or a name that is not the responder's, gets silence and no empty
    // response.
    const std::vector<QuestionCase> cases = {
        {service, type_ptr, {type_ptr}, {type_srv, type_txt, type_a}},
        {instance, type_srv, {type_srv}, {type_a}},
        {instance, type_txt, {type_txt}, {}},
        {host, type_a, {type_a}, {}},
        {"rvt-net-00A1B2.LOCAL.", type_a, {type_a}, {}}, // names compare without regard to case
        {instance, type_any, {type_srv, type_txt}, {type_a}},
        {host, type_txt, {}, {}},
        {host, type_aaaa, {}, {}},
        {"RVT-NET-999999._netaudio-cmc._udp.local", type_srv, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
        querier->send(query({{c.name, c.type}}));
        // Silence is given the longer window, since an answer that came just after it would pass
        // for none and then spoil the following case.
        const auto responses = querier->responses(c.answers.empty() ? 600ms : 400ms);
        if (c.answers.empty()) {
            EXPECT_TRUE(responses.empty());
            continue;
        }
        ASSERT_EQ(responses.size(), 1u);
        const Response& r = responses[0];
        EXPECT_EQ(r.id, 0x4242); // a legacy querier gets its identifier and question back
        EXPECT_EQ(r.questions, 1);
        EXPECT_EQ(r.types("answer"), c.answers);
        EXPECT_EQ(r.types("additional"), c.additionals);
        for (const auto& record : r.records) {
            // A legacy querier does not follow later multicast updates, so its copy has to expire
            // soon.
            EXPECT_LE(record.ttl, 10u);
            if (record.type == type_a) {
                EXPECT_EQ(record.data, address_bytes(m_device_address));
            }
        }
    }
}

// Several responders may hold the shared PTR set, so an answer from it waits 20-120 ms before it goes out;
// a querier that stops listening at once misses it. The lower bound is what a test can hold the device to.
TEST_F(MdnsResponderNetwork, AnAnswerFromTheSharedPtrSetWaitsAtLeastTwentyMilliseconds)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    start_responder();
    auto querier = peer(false);
    // The delay may vary between answers, so one round could pass by luck.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Read before the question leaves, while the other reading follows the arrival. Load on
        // the machine can only lengthen the measured span, so it cannot make the lower bound fail.
        const auto asked = Clock::now();
        querier->send(query({{service, dns::type_ptr}}));
        const auto first = querier->first_response(1s);
        ASSERT_TRUE(first) << "no answer";
        EXPECT_GE(*first - asked, 20ms);
    }
}

TEST_F(MdnsResponderNetwork, LeavesOutWhatTheQuerierAlreadyKnows)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    MdnsResponder& responder = start_responder();
    auto querier = peer(false);
    using namespace dns;
    const auto ptr_data = name_data(instance);
    // The port is written high byte first: 0x22 * 256 + 0x60 = 8704 + 96 = 8800.
    const auto srv_data = name_data(host, {0, 0, 0, 0, 0x22, 0x60}); // priority 0, weight 0, port 8800
    struct Case {
        const char* what;
        std::pair<std::string, std::uint16_t> question;
        std::vector<KnownAnswer> known;
        std::vector<std::uint16_t> answers; // empty: no response at all
        std::vector<std::uint16_t> additionals;
    };
    // The responder's own TTL is 120, so a known record counts from 60 upwards and 59 brings the
    // answer again. Owner and type are not enough, the data must match too. A known answer takes
    // its additionals with it: with the SRV record known, ANY gives TXT without the A record. A
    // known additional drops out alone, so the PTR answer still carries TXT and A.
    const std::vector<Case> cases = {
        {"known PTR", {service, type_ptr}, {{service, type_ptr, 120, ptr_data}}, {}, {}},
        {"known PTR at half its TTL", {service, type_ptr}, {{service, type_ptr, 60, ptr_data}}, {}, {}},
        {"PTR below half its TTL", {service, type_ptr}, {{service, type_ptr, 59, ptr_data}},
         {type_ptr}, {type_srv, type_txt, type_a}},
        {"PTR to another instance", {service, type_ptr},
         {{service, type_ptr, 120, name_data("other._netaudio-cmc._udp.local")}},
         {type_ptr}, {type_srv, type_txt, type_a}},
        {"known SRV is no additional", {service, type_ptr}, {{instance, type_srv, 120, srv_data}},
         {type_ptr}, {type_txt, type_a}},
        {"ANY with a known SRV", {instance, type_any}, {{instance, type_srv, 120, srv_data}}, {type_txt}, {}},
        {"known A", {host, type_a}, {{host, type_a, 4500, address_bytes(m_device_address)}}, {}, {}},
        {"A with another address", {host, type_a}, {{host, type_a, 120, address_bytes(m_peer_address)}},
         {type_a}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One responder serves all the cases and its counter runs on, so each case compares with
        // the value from before its own question.
        const int queries = responder.queries_received();
        querier->send(query({c.question}, c.known));
        const auto responses = querier->responses(c.answers.empty() ? 600ms : 400ms);
        EXPECT_EQ(responder.queries_received(), queries + 1); // it did hear the question
        if (c.answers.empty()) {
            EXPECT_TRUE(responses.empty());
            continue;
        }
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].types("answer"), c.answers);
        EXPECT_EQ(responses[0].types("additional"), c.additionals);
    }
}

// At start the responder announces every record twice, one second apart; at stop it withdraws them with TTL 0.
// Multicast records carry their full TTL, the unique ones with the cache-flush bit.
TEST_F(MdnsResponderNetwork, AnnouncesAtStartAndSaysGoodbyeAtStop)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    // The listener has to be in the group before the responder starts, or the first announcement
    // would be lost.
    auto listener = peer(true);
    const auto started = Clock::now();
    MdnsResponder& responder = start_responder();
    // Long enough for both announcements, and for a third one a second later to be noticed.
    const auto announcements = listener->responses(2500ms);
    ASSERT_EQ(announcements.size(), 2u);
    EXPECT_EQ(responder.announcements_sent(), 2);
    EXPECT_GE(Clock::now() - started, 1s);
    const std::vector<std::uint16_t> all = {dns::type_ptr, dns::type_srv, dns::type_txt, dns::type_a};
    for (const auto& a : announcements) {
        EXPECT_EQ(a.id, 0);
        EXPECT_EQ(a.questions, 0);
        EXPECT_EQ(a.types("answer"), all);
        for (const auto& record : a.records) {
            EXPECT_EQ(record.ttl, 120u);
            // Other devices may hold a PTR record under the same service name. With the flush bit
            // set, listeners would throw those away too.
            EXPECT_EQ(record.klass, record.type == dns::type_ptr ? dns::class_in : flush) << record.type;
        }
    }

    // A multicast question (from port 5353, no unicast bit) gets a multicast answer.
    listener->send(query({{host, dns::type_a}}));
    const auto answered = listener->responses(400ms);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].types("answer"), std::vector<std::uint16_t>{dns::type_a});
    EXPECT_EQ(answered[0].records[0].ttl, 120u);

    // Stopped here and not left to TearDown(), so that the listener is still there to hear the
    // goodbye.
    m_responder->stop();
    const auto goodbyes = listener->responses(500ms);
    ASSERT_EQ(goodbyes.size(), 1u);
    EXPECT_EQ(goodbyes[0].types("answer"), all);
    for (const auto& record : goodbyes[0].records)
        EXPECT_EQ(record.ttl, 0u);
}

// The virtual Dante module program, stopped by SIGTERM or SIGINT while a login is open, withdraws its records
// with TTL 0 before it goes, ends the login and exits with status 0.
TEST_F(MdnsResponderNetwork, VirtualDanteModuleProgramSaysGoodbyeWhenStoppedBySignal)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    const std::string name = "RVT-SRC-77aa01";
    // The owners in the order of the types below: the service holds the PTR record, the instance
    // both SRV and TXT, the host the A record.
    const std::vector<std::string> owners = {service + ".", name + "." + service + ".", name + "." + service + ".",
                                             name + ".local."};
    const std::vector<std::uint16_t> all = {dns::type_ptr, dns::type_srv, dns::type_txt, dns::type_a};
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(stop_signal));
        auto listener = peer(true);
        std::vector<std::string> argv = m_net->exec_prefix(1);
        // With port 0 the system picks a free port, which the program reports in its READY line.
        for (const std::string& arg : {std::string(VELMOR_BINARY_DIR "/sim/dante/virtual-dante-module"), std::string("--password"),
                                       std::string("pw"), std::string("--port"), std::string("0"), std::string("--listen"),
                                       m_device_address, std::string("--hostname"), name, std::string("--mdns-address"),
                                       m_device_address, std::string("--mdns-model"), std::string("RVT-SRC")})
            argv.push_back(arg);
        ChildProcess module(argv);
        const auto ready = module.read_line(5s);
        ASSERT_TRUE(ready.has_value());
        ASSERT_EQ(ready->rfind("READY ", 0), 0u) << *ready;
        // Both announcements are taken in before the signal is sent, so that the later window
        // holds nothing but the goodbye.
        const auto announcements = listener->responses(2500ms);
        ASSERT_EQ(announcements.size(), 2u) << "the module's responder did not announce itself";

        // A login is open when the signal comes: the module must not wait for its peer to leave.
        // Closed when this round ends, whichever assertion ends it.
        struct Socket {
            int fd = -1;
            // A failed ASSERT returns from the test at once, so the descriptor is closed by a
            // destructor and not at the end of the loop.
            ~Socket()
            {
                if (fd >= 0)
                    close(fd);
            }
        } owned;
        {
            TestNetwork::ThreadGuard inside(m_net->name(0));
            owned.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        ASSERT_GE(owned.fd, 0);
        const int login = owned.fd;
        sockaddr_in module_address{};
        module_address.sin_family = AF_INET;
        // The port follows the six characters of "READY ".
        module_address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(ready->substr(6))));
        inet_pton(AF_INET, m_device_address.c_str(), &module_address.sin_addr);
        ASSERT_EQ(connect(login, reinterpret_cast<sockaddr*>(&module_address), sizeof module_address), 0);
        char greeting[256];
        pollfd readable{login, POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 5000), 1);
        // A connection can succeed while it still waits in the listen queue. Received bytes show
        // that the program has taken it up and the login is really open.
        ASSERT_GT(recv(login, greeting, sizeof greeting, 0), 0) << "the login did not begin";

        ASSERT_EQ(kill(module.pid(), stop_signal), 0);
        const auto goodbyes = listener->responses(1000ms);
        ASSERT_EQ(goodbyes.size(), 1u) << "no goodbye";
        EXPECT_EQ(goodbyes[0].types("answer"), all);
        std::vector<std::string> seen_owners;
        for (const auto& record : goodbyes[0].records) {
            seen_owners.push_back(record.owner);
            EXPECT_EQ(record.ttl, 0u) << record.type;
        }
        EXPECT_EQ(seen_owners, owners);
        // Compared as an optional, so that a missing exit status fails just as a status other than
        // 0 does.
        EXPECT_EQ(module.wait(5s), std::optional<int>(0));

        // The login's connection was closed in order: the rest of the prompt, then the end of the stream.
        ssize_t got = -1;
        do {
            // Zero bytes mean an orderly end of the stream, and both a reset and two seconds
            // without data give -1. The loop reads past what is left of the prompt, so its last
            // value tells which end it was.
            got = poll(&readable, 1, 2000) == 1 ? recv(login, greeting, sizeof greeting, 0) : -1;
        } while (got > 0);
        EXPECT_EQ(got, 0) << "the login's connection did not end cleanly";
    }
}

// A faulty device sends nothing unasked: no announcement, no goodbye.
TEST_F(MdnsResponderNetwork, SilentDeviceNeitherAnnouncesNorSaysGoodbye)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    auto listener = peer(true);
    MdnsResponder::Options options;
    options.interface_address = m_device_address;
    options.silent = true;
    // Built here because start_responder() has no way to pass options. Held in m_responder, it is
    // still torn down before the network if an assertion fails.
    m_responder = std::make_unique<MdnsResponder>(options);
    {
        TestNetwork::ThreadGuard inside(m_net->name(1));
        m_responder->start();
    }
    // The window reaches past one second, when the second announcement of a normal device would be
    // due.
    EXPECT_TRUE(listener->responses(1500ms).empty());
    m_responder->stop();
    EXPECT_TRUE(listener->responses(300ms).empty());
}

} // namespace
