#include "sim/mdns/mdns_responder.hpp"

#include "discovery/dns_message.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t mdns_port = 5353;
constexpr std::uint16_t response_flags = 0x8400;  // response, authoritative answer
constexpr std::uint32_t legacy_ttl_limit = 10;    // RFC 6762 6.7

std::string lower_without_final_dot(std::string name)
{
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

std::vector<std::string> split_labels(const std::string& dotted)
{
    std::vector<std::string> labels;
    std::string text = dotted;
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        const std::size_t dot = text.find('.', start);
        labels.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return labels;
}

// Writes a response the way mDNS responders do, names compressed against everything written before.
class ResponseBuilder {
public:
    void u8(std::uint8_t value) { m_data.push_back(value); }
    void u16(std::uint16_t value)
    {
        u8(static_cast<std::uint8_t>(value >> 8));
        u8(static_cast<std::uint8_t>(value & 0xFF));
    }
    void u32(std::uint32_t value)
    {
        u16(static_cast<std::uint16_t>(value >> 16));
        u16(static_cast<std::uint16_t>(value & 0xFFFF));
    }
    void header(std::uint16_t id, std::uint16_t questions, std::uint16_t answers, std::uint16_t additionals)
    {
        for (const std::uint16_t value : {id, response_flags, questions, answers, std::uint16_t{0}, additionals})
            u16(value);
    }
    // `instance` is a single label that may contain dots; `rest` is a dotted name.
    void name(const std::string& rest, const std::string& instance = {})
    {
        std::vector<std::string> labels = split_labels(rest);
        if (!instance.empty())
            labels.insert(labels.begin(), instance);
        for (std::size_t i = 0; i < labels.size(); ++i) {
            std::string suffix;
            for (std::size_t j = i; j < labels.size(); ++j)
                suffix += lower_without_final_dot(labels[j]) + "\x01";
            if (const auto known = m_suffixes.find(suffix); known != m_suffixes.end()) {
                u16(static_cast<std::uint16_t>(0xC000 | known->second));
                return;
            }
            if (m_data.size() < 0x3FFF)
                m_suffixes.emplace(suffix, static_cast<std::uint16_t>(m_data.size()));
            u8(static_cast<std::uint8_t>(labels[i].size()));
            m_data.insert(m_data.end(), labels[i].begin(), labels[i].end());
        }
        u8(0);
    }
    // Record header; returns the offset of the data length, filled in by `end_data`.
    std::size_t record(std::uint16_t type, std::uint16_t klass, std::uint32_t ttl)
    {
        u16(type);
        u16(klass);
        u32(ttl);
        u16(0);
        return m_data.size() - 2;
    }
    void end_data(std::size_t length_offset)
    {
        const std::size_t length = m_data.size() - length_offset - 2;
        m_data[length_offset] = static_cast<std::uint8_t>(length >> 8);
        m_data[length_offset + 1] = static_cast<std::uint8_t>(length & 0xFF);
    }
    std::vector<std::uint8_t>& data() { return m_data; }

private:
    std::vector<std::uint8_t> m_data;
    std::map<std::string, std::uint16_t> m_suffixes;
};

void put_u16(std::vector<std::uint8_t>& data, std::size_t offset, std::uint16_t value)
{
    data.at(offset) = static_cast<std::uint8_t>(value >> 8);
    data.at(offset + 1) = static_cast<std::uint8_t>(value & 0xFF);
}

} // namespace

std::vector<std::uint8_t> MdnsResponder::reply(const Options& o, std::uint16_t id, bool legacy)
{
    ResponseBuilder b;
    b.header(legacy ? id : std::uint16_t{0}, legacy ? 1 : 0, 1, 3);
    if (legacy) {
        b.name(o.service);
        b.u16(dns::type_ptr);
        b.u16(dns::class_in);
    }
    const std::uint32_t ttl = legacy ? std::min(o.ttl, legacy_ttl_limit) : o.ttl;
    // Unique records carry the cache-flush bit, except in legacy replies (RFC 6762 6.7, 10.2).
    const std::uint16_t unique_class = legacy ? dns::class_in : (dns::class_in | dns::class_top_bit);

    b.name(o.service);
    std::size_t length = b.record(dns::type_ptr, dns::class_in, ttl);
    b.name(o.service, o.instance);
    b.end_data(length);

    b.name(o.service, o.instance);
    length = b.record(dns::type_srv, unique_class, ttl);
    b.u16(0);
    b.u16(0);
    b.u16(o.port);
    b.name(o.hostname);
    b.end_data(length);

    b.name(o.service, o.instance);
    length = b.record(dns::type_txt, unique_class, ttl);
    for (const auto& text : o.txt) {
        b.u8(static_cast<std::uint8_t>(std::min<std::size_t>(text.size(), 255)));
        b.data().insert(b.data().end(), text.begin(), text.begin() + static_cast<long>(std::min<std::size_t>(text.size(), 255)));
    }
    if (o.txt.empty())
        b.u8(0);  // an empty TXT record still holds one empty string (RFC 6763 6.1)
    b.end_data(length);

    b.name(o.hostname);
    length = b.record(dns::type_a, unique_class, ttl);
    in_addr address{};
    inet_pton(AF_INET, o.interface_address.c_str(), &address);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
    b.data().insert(b.data().end(), bytes, bytes + 4);
    b.end_data(length);
    return b.data();
}

MdnsResponder::MdnsResponder(Options options) : m_options(std::move(options)) {}

MdnsResponder::~MdnsResponder()
{
    stop();
}

void MdnsResponder::start()
{
    if (m_thread.joinable())
        return;
    in_addr local{};
    if (inet_pton(AF_INET, m_options.interface_address.c_str(), &local) != 1)
        throw std::runtime_error("mDNS responder: not an IPv4 address: " + m_options.interface_address);
    m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        throw std::runtime_error(std::string("mDNS responder: socket: ") + std::strerror(errno));
    const int on = 1, off = 0;
    const unsigned char ttl = 255;
    ip_mreq membership{};
    inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
    membership.imr_interface = local;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(mdns_port);
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                    setsockopt(m_socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
                    setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0 &&
                    setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
                    setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) == 0 &&
                    setsockopt(m_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 &&
                    bind(m_socket, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0 &&
                    pipe2(m_wake, O_CLOEXEC) == 0;
    if (!ok) {
        const std::string why = std::strerror(errno);
        close(m_socket);
        m_socket = -1;
        throw std::runtime_error("mDNS responder: cannot listen on " + m_options.interface_address + ": " + why);
    }
    m_thread = std::thread([this] { run(); });
}

void MdnsResponder::stop()
{
    if (!m_thread.joinable())
        return;
    const char byte = 0;
    (void)!write(m_wake[1], &byte, 1);
    m_thread.join();
    for (int* fd : {&m_socket, &m_wake[0], &m_wake[1]}) {
        close(*fd);
        *fd = -1;
    }
}

void MdnsResponder::run()
{
    pollfd waits[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0 && errno != EINTR)
            return;
        if (waits[1].revents != 0)
            return;
        if (waits[0].revents == 0)
            continue;
        std::uint8_t buffer[9000];
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t received =
            recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (received > 0)
            answer(buffer, static_cast<std::size_t>(received), from);
    }
}

void MdnsResponder::answer(const std::uint8_t* data, std::size_t size, const sockaddr_in& from)
{
    const dns::Reader reader(std::span<const std::uint8_t>(data, size));
    const auto header = reader.header();
    // Responses and opcodes other than a standard query are not questions to us (RFC 6762 18.2, 18.3).
    if (!header || (header->flags & 0x8000) != 0 || ((header->flags >> 11) & 0xF) != 0)
        return;
    ++m_queries;
    if (m_options.silent)
        return;

    bool asked = false, unicast_wanted = false;
    std::size_t offset = dns::header_size;
    for (unsigned i = 0; i < header->questions; ++i) {
        const auto question = reader.question(offset);
        if (!question)
            return;
        offset = question->end;
        const std::uint16_t klass = question->klass & ~dns::class_top_bit;
        if (lower_without_final_dot(question->name.text) == lower_without_final_dot(m_options.service) &&
            (question->type == dns::type_ptr || question->type == dns::type_any) &&
            (klass == dns::class_in || klass == dns::type_any)) {
            asked = true;
            unicast_wanted = unicast_wanted || (question->klass & dns::class_top_bit) != 0;
        }
    }
    if (!asked)
        return;

    const bool legacy = ntohs(from.sin_port) != mdns_port;
    sockaddr_in to = from;
    if (!legacy && !unicast_wanted) {
        to.sin_port = htons(mdns_port);
        inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    }
    std::vector<std::vector<std::uint8_t>> replies;
    if (m_options.malformed)
        replies = malformed_replies(legacy ? header->id : 0);
    else
        replies.push_back(reply(m_options, header->id, legacy));
    for (const auto& reply : replies)
        if (sendto(m_socket, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
            ++m_replies;
}

std::vector<std::vector<std::uint8_t>> MdnsResponder::malformed_replies(std::uint16_t id)
{
    Options o;
    o.interface_address = "198.18.255.1";
    const std::vector<std::uint8_t> good = reply(o, id, true);
    // Layout of `good`: header, the question, then the PTR answer whose owner is a pointer to the
    // question's name.
    const std::size_t answer = dns::Reader(good).question(dns::header_size)->end;
    std::vector<std::vector<std::uint8_t>> replies;

    replies.push_back({good.begin(), good.begin() + 5});  // cut inside the header

    auto two_questions = good;  // a complete answer behind a second-question count
    put_u16(two_questions, 4, 2);
    replies.push_back(two_questions);

    auto self_pointer = good;  // the answer's owner points at itself
    put_u16(self_pointer, answer, static_cast<std::uint16_t>(0xC000 | answer));
    replies.push_back(self_pointer);

    auto forward_pointer = good;  // the answer's owner points past the end of the datagram
    put_u16(forward_pointer, answer, 0xC000 | 0x3FFF);
    replies.push_back(forward_pointer);

    auto pointer_loop = good;  // question name 0 -> answer owner -> question name: a loop of two pointers
    put_u16(pointer_loop, 12, static_cast<std::uint16_t>(0xC000 | answer));
    put_u16(pointer_loop, answer, 0xC000 | 12);
    replies.push_back(pointer_loop);

    auto long_data = good;  // the PTR answer claims more data than the datagram holds
    put_u16(long_data, answer + 10, 0x0400);  // owner pointer, type, class, TTL, then the length
    replies.push_back(long_data);

    auto long_label = good;  // the question's first label runs past the end
    long_label.resize(40);
    long_label.at(12) = 63;
    replies.push_back(long_label);

    auto reserved_label = good;  // a label type (0x40) that messages may not carry
    reserved_label.at(12) = 0x40 | 13;
    replies.push_back(reserved_label);

    auto cut_answer = good;  // ends inside the answer's fixed fields
    cut_answer.resize(answer + 5);
    replies.push_back(cut_answer);
    return replies;
}
