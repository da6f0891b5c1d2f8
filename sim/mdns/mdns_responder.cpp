/*
 * Answers mDNS questions on one interface from a thread of its own and builds the messages it
 * sends. start opens the multicast socket and a wake pipe, then launches run, which announces the
 * records, waits on both descriptors and hands each datagram to answer. There the wanted records
 * are collected, those the querier knows are dropped, helpful ones are added, and response writes
 * the result through ResponseBuilder. stop wakes and joins the thread before it uses the socket
 * for the goodbye and closes it, so the descriptors must outlive the thread.
 */
#include "sim/mdns/mdns_responder.hpp"

#include "discovery/dns_message.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t mdns_port = 5353;
constexpr std::uint16_t response_flags = 0x8400;  // response, authoritative answer
constexpr std::uint32_t legacy_ttl_limit = 10;    // RFC 6762 6.7

// DNS names compare without regard to case, so both sides of a comparison go through here:
// "Foo.Local." becomes "foo.local". The lambda takes unsigned char because tolower is undefined
// for negative values.
std::string lower_without_final_dot(std::string name)
{
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

// "_udp.local." gives "_udp" and "local". An empty name or a lone dot gives no labels, which
// ResponseBuilder::name writes as the root name, a single zero byte.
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
        // The order is fixed by the DNS header: identifier, flags, then the counts of questions,
        // answers, authority records (none here) and additionals. The counts are written up front,
        // so the caller must then write exactly that many entries.
        for (const std::uint16_t value : {id, response_flags, questions, answers, std::uint16_t{0}, additionals})
            u16(value);
    }
    // `instance` is a single label that may contain dots; `rest` is a dotted name.
    void name(const std::string& rest, const std::string& instance = {})
    {
        // The instance joins the list after the split, so a dot inside it stays part of one label.
        std::vector<std::string> labels = split_labels(rest);
        if (!instance.empty())
            labels.insert(labels.begin(), instance);
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // The key is the rest of the name from label i on, in lower case. Joining with \x01
            // and not a dot keeps an instance "a.b" distinct from the two labels "a" and "b".
            std::string suffix;
            for (std::size_t j = i; j < labels.size(); ++j)
                suffix += lower_without_final_dot(labels[j]) + "\x01";
            // A pointer ends the name, so no zero byte follows it. Example: with
            // "_netaudio-cmc._udp.local" written at offset 12, "_udp" starts at 26 and "local" at
            // 31; a later host name ending in ".local" writes its first label and then the pointer
            // 0xC01F.
            if (const auto known = m_suffixes.find(suffix); known != m_suffixes.end()) {
                u16(static_cast<std::uint16_t>(0xC000 | known->second));
                return;
            }
            // The offset must be taken before the label is appended, since a pointer leads to the
            // length byte. Pointers have 14 bits for the offset, so names beyond that reach are
            // written but not remembered.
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
        // The owner name must already be written. The length stays 0 until end_data, because name
        // compression decides how many bytes the data takes.
        u16(type);
        u16(klass);
        u32(ttl);
        u16(0);
        return m_data.size() - 2;
    }
    void end_data(std::size_t length_offset)
    {
        // Counts what was appended after the two length bytes, so it must be called before
        // anything of the next record is written.
        const std::size_t length = m_data.size() - length_offset - 2;
        m_data[length_offset] = static_cast<std::uint8_t>(length >> 8);
        m_data[length_offset + 1] = static_cast<std::uint8_t>(length & 0xFF);
    }
    std::vector<std::uint8_t>& data() { return m_data; }

private:
    std::vector<std::uint8_t> m_data;
    // Maps each name ending written so far to the offset of its first label.
    std::map<std::string, std::uint16_t> m_suffixes;
};

// The responder's own records.
enum class Own { ptr, srv, txt, a };
// Matching of questions and known answers walks this list, so a record missing from it would not
// be found by either.
constexpr Own all_records[] = {Own::ptr, Own::srv, Own::txt, Own::a};

std::uint16_t type_of(Own record)
{
    switch (record) {
    case Own::ptr: return dns::type_ptr;
    case Own::srv: return dns::type_srv;
    case Own::txt: return dns::type_txt;
    case Own::a: break;
    }
    return dns::type_a;
}

// The owner name, lower case without the final dot, as questions are compared.
std::string owner_of(const MdnsResponder::Options& o, Own record)
{
    switch (record) {
    case Own::ptr: return lower_without_final_dot(o.service);
    case Own::srv:
    case Own::txt: return lower_without_final_dot(o.instance + "." + o.service);
    case Own::a: break;
    }
    return lower_without_final_dot(o.hostname);
}

std::vector<std::uint8_t> txt_data(const MdnsResponder::Options& o)
{
    std::vector<std::uint8_t> data;
    for (const auto& text : o.txt) {
        // Each string is preceded by a one-byte length, so longer text is cut to 255 bytes. "a=1"
        // becomes 3, 'a', '=', '1'.
        const std::size_t size = std::min<std::size_t>(text.size(), 255);
        data.push_back(static_cast<std::uint8_t>(size));
        data.insert(data.end(), text.begin(), text.begin() + static_cast<long>(size));
    }
    if (o.txt.empty())
        data.push_back(0);  // an empty TXT record still holds one empty string (RFC 6763 6.1)
    return data;
}

std::vector<std::uint8_t> address_data(const MdnsResponder::Options& o)
{
    in_addr address{};
    inet_pton(AF_INET, o.interface_address.c_str(), &address);
    // inet_pton stores the address in network byte order, which is the order of an A record, so
    // the bytes are copied without swapping.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
    return {bytes, bytes + 4};
}

std::vector<std::uint8_t> srv_fixed_fields(const MdnsResponder::Options& o)
{
    // Priority 0, weight 0, then the port with its high byte first: 8800 gives 0x22, 0x60. The
    // target name is left out because it is written compressed and compared as a name, not as
    // bytes.
    return {0, 0, 0, 0, static_cast<std::uint8_t>(o.port >> 8), static_cast<std::uint8_t>(o.port & 0xFF)};
}

// Unique records carry the cache-flush bit, except in legacy replies (RFC 6762 6.7, 10.2).
void write_record(ResponseBuilder& b, const MdnsResponder::Options& o, Own record, std::uint32_t ttl, bool flush)
{
    const std::uint16_t unique_class = flush ? (dns::class_in | dns::class_top_bit) : dns::class_in;
    std::size_t length = 0;
    switch (record) {
    case Own::ptr:
        b.name(o.service);
        // Other responders may hold PTR records of the same name. The cache-flush bit would make
        // queriers drop those, so this record has the plain class whatever `flush` says.
        length = b.record(dns::type_ptr, dns::class_in, ttl);
        b.name(o.service, o.instance);
        break;
    case Own::srv:
        b.name(o.service, o.instance);
        length = b.record(dns::type_srv, unique_class, ttl);
        for (const std::uint8_t byte : srv_fixed_fields(o))
            b.u8(byte);
        b.name(o.hostname);
        break;
    case Own::txt: {
        b.name(o.service, o.instance);
        length = b.record(dns::type_txt, unique_class, ttl);
        const auto data = txt_data(o);
        b.data().insert(b.data().end(), data.begin(), data.end());
        break;
    }
    case Own::a: {
        b.name(o.hostname);
        length = b.record(dns::type_a, unique_class, ttl);
        const auto data = address_data(o);
        b.data().insert(b.data().end(), data.begin(), data.end());
        break;
    }
    }
    b.end_data(length);
}

// The class is not kept, as response writes every echoed question with class IN.
struct EchoedQuestion {
    std::string name;
    std::uint16_t type;
};

// A response: `echoed` questions (legacy replies repeat the query's), then the answer and additional records.
// Legacy replies keep TTLs at 10 s or less and carry no cache-flush bits (RFC 6762 6.7).
std::vector<std::uint8_t> response(const MdnsResponder::Options& o, std::uint16_t id, bool legacy,
                                   const std::vector<EchoedQuestion>& echoed, const std::vector<Own>& answers,
                                   const std::vector<Own>& additionals, std::uint32_t ttl)
{
    ResponseBuilder b;
    b.header(id, static_cast<std::uint16_t>(echoed.size()), static_cast<std::uint16_t>(answers.size()),
             static_cast<std::uint16_t>(additionals.size()));
    // The first echoed name lands right behind the header, at offset 12, so the owner of an answer
    // to it shrinks to a pointer there. malformed_replies relies on this layout.
    for (const auto& question : echoed) {
        b.name(question.name);
        b.u16(question.type);
        b.u16(dns::class_in);
    }
    // A TTL of 120 becomes 10, while one of 5 stays 5.
    if (legacy)
        ttl = std::min(ttl, legacy_ttl_limit);
    for (const Own record : answers)
        write_record(b, o, record, ttl, !legacy);
    for (const Own record : additionals)
        write_record(b, o, record, ttl, !legacy);
    return b.data();
}

// A record of the query's known-answer section that is one of ours, with at least half our TTL left: the
// querier has it, so it is not sent again (RFC 6762 7.1).
bool known_answer(const dns::Reader& reader, const dns::Record& known, const MdnsResponder::Options& o, Own record)
{
    // The mask removes the cache-flush bit, which a querier's copy may carry. The TTL is doubled
    // in 64 bits so that a large one cannot wrap. With our TTL at 120, a copy with 60 s left
    // counts as known and one with 59 does not.
    if (known.type != type_of(record) || (known.klass & ~dns::class_top_bit) != dns::class_in ||
        static_cast<std::uint64_t>(known.ttl) * 2 < o.ttl ||
        lower_without_final_dot(known.owner.text) != owner_of(o, record))
        return false;
    const auto data = reader.bytes(known.data_offset, known.data_length);
    if (!data)
        return false;
    // The size is compared first, since std::equal would otherwise run past the shorter data.
    auto same_bytes = [&](const std::vector<std::uint8_t>& ours) {
        return data->size() == ours.size() && std::equal(ours.begin(), ours.end(), data->begin());
    };
    // Names inside record data are compared as text, because the querier may have compressed or
    // capitalised them differently from us.
    auto name_at = [&](std::size_t offset, const std::string& dotted) {
        const auto name = reader.name(offset);
        return name && lower_without_final_dot(name->text) == lower_without_final_dot(dotted);
    };
    switch (record) {
    case Own::ptr: return name_at(known.data_offset, o.instance + "." + o.service);
    case Own::srv: {
        const auto fixed = reader.bytes(known.data_offset, 6);
        const auto ours = srv_fixed_fields(o);
        return fixed && std::equal(ours.begin(), ours.end(), fixed->begin()) &&
               name_at(known.data_offset + 6, o.hostname);
    }
    case Own::txt: return same_bytes(txt_data(o));
    case Own::a: break;
    }
    return same_bytes(address_data(o));
}

// Keeps the order of first insertion. A query that asks for PTR and for ANY on the service name
// still gets the PTR once.
void add_once(std::vector<Own>& list, Own record)
{
    if (std::find(list.begin(), list.end(), record) == list.end())
        list.push_back(record);
}

bool contains(const std::vector<Own>& list, Own record)
{
    return std::find(list.begin(), list.end(), record) != list.end();
}

} // namespace

// Only a legacy querier gets its identifier and question back; otherwise the identifier is 0 and
// no question is included. malformed_replies takes the legacy form as the message it damages.
std::vector<std::uint8_t> MdnsResponder::reply(const Options& o, std::uint16_t id, bool legacy)
{
    std::vector<EchoedQuestion> echoed;
    if (legacy)
        echoed.push_back({o.service, dns::type_ptr});
    return response(o, legacy ? id : std::uint16_t{0}, legacy, echoed, {Own::ptr}, {Own::srv, Own::txt, Own::a},
                    o.ttl);
}

// All four records go out as answers, since no question singles one out. TTL 0 tells caches that
// the records are about to vanish.
std::vector<std::uint8_t> MdnsResponder::announcement(const Options& o, bool goodbye)
{
    return response(o, 0, false, {}, {Own::ptr, Own::srv, Own::txt, Own::a}, {}, goodbye ? 0 : o.ttl);
}

MdnsResponder::MdnsResponder(Options options) : m_options(std::move(options)) {}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined here
// if the owner has not called stop.
MdnsResponder::~MdnsResponder()
{
    stop();
}

void MdnsResponder::start()
{
    // A second call while running changes nothing. After stop the thread is no longer joinable, so
    // the responder can be started again.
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
    // The chain ends at the first failure, which leaves errno from that call. Both reuse options
    // must precede bind, or port 5353 could not be shared with another responder on the machine.
    // Turning IP_MULTICAST_ALL off limits reception to the group joined here, on this interface.
    // The pipe comes last, so a failure leaves only the socket to close.
    const bool ok = setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                    setsockopt(m_socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
                    setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0 &&
                    setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
                    setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) == 0 &&
                    setsockopt(m_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 &&
                    bind(m_socket, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0 &&
                    pipe2(m_wake, O_CLOEXEC) == 0;
    if (!ok) {
        // The text is taken before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        close(m_socket);
        m_socket = -1;
        throw std::runtime_error("mDNS responder: cannot listen on " + m_options.interface_address + ": " + why);
    }
    // Launched last, because run uses the socket and the pipe at once.
    m_thread = std::thread([this] { run(); });
}

void MdnsResponder::stop()
{
    // Makes a repeated stop harmless, such as the destructor's after an explicit one.
    if (!m_thread.joinable())
        return;
    // The value does not matter. The byte is never read out of the pipe, so it stays readable and
    // ends both the delay in answer and the next wait in run.
    const char byte = 0;
    (void)!write(m_wake[1], &byte, 1);
    m_thread.join();
    // After the join no reply can follow the goodbye and bring the records back into caches; the
    // socket is still open at this point.
    if (!m_options.silent && !m_options.malformed) {
        multicast(announcement(m_options, true));
        ++m_goodbyes;
    }
    for (int* fd : {&m_socket, &m_wake[0], &m_wake[1]}) {
        close(*fd);
        *fd = -1;
    }
}

// The result of the send is dropped, so the announcement and goodbye counters count attempts,
// while m_replies counts only datagrams the socket accepted.
void MdnsResponder::multicast(const std::vector<std::uint8_t>& message)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mdns_port);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    (void)!sendto(m_socket, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void MdnsResponder::run()
{
    // Two announcements, one second apart (RFC 6762 8.3); a faulty device sends none.
    using Clock = std::chrono::steady_clock;
    int announcements_left = m_options.silent || m_options.malformed ? 0 : 2;
    // The first announcement is due at once; the next is timed from the moment the previous one
    // was sent.
    auto next_announcement = Clock::now();
    pollfd waits[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    for (;;) {
        if (announcements_left > 0 && Clock::now() >= next_announcement) {
            multicast(announcement(m_options, false));
            ++m_announcements;
            --announcements_left;
            next_announcement = Clock::now() + std::chrono::seconds(1);
        }
        // A negative timeout makes poll wait without limit, which is right once no announcement is
        // pending.
        int timeout_ms = -1;
        // The cast to milliseconds cuts off the fraction, so 1 is added: with 999.6 ms left,
        // waiting 999 would wake too early. The lower bound of 0 keeps an overdue announcement
        // from becoming a negative, endless wait.
        if (announcements_left > 0)
            timeout_ms = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(next_announcement - Clock::now()).count() + 1));
        const int ready = poll(waits, 2, timeout_ms);
        // A signal or a timeout goes round the loop again, which is where a due announcement is
        // sent; other poll errors end the thread.
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        // Checked before the socket, so a stop wins over a query that arrived at the same time.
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

    std::vector<Own> asked;
    std::vector<EchoedQuestion> questions;
    bool unicast_wanted = false;
    std::size_t offset = dns::header_size;
    // A question that cannot be read drops the whole message, because the known answers behind it
    // could no longer be located.
    for (unsigned i = 0; i < header->questions; ++i) {
        const auto question = reader.question(offset);
        if (!question)
            return;
        offset = question->end;
        // Questions for other names are kept too, as a legacy reply repeats the query's whole
        // list.
        questions.push_back({question->name.text, question->type});
        // In a question the top class bit asks for a unicast reply and is not part of the class.
        // ANY has the same number as a type and as a class, hence type_any in the class test.
        const std::uint16_t klass = question->klass & ~dns::class_top_bit;
        if (klass != dns::class_in && klass != dns::type_any)
            continue;
        const std::string name = lower_without_final_dot(question->name.text);
        // One question can select several records: ANY for the instance name matches both SRV and
        // TXT. A single matching question with the unicast bit turns the whole reply to unicast.
        for (const Own record : all_records)
            if (name == owner_of(m_options, record) &&
                (question->type == type_of(record) || question->type == dns::type_any)) {
                add_once(asked, record);
                unicast_wanted = unicast_wanted || (question->klass & dns::class_top_bit) != 0;
            }
    }
    if (asked.empty())
        return;

    // The known-answer section follows the questions.
    std::vector<Own> known;
    // Unlike in the questions, an unreadable record only ends the list; what was recognised before
    // it still counts.
    for (unsigned i = 0; i < header->answers; ++i) {
        const auto record = reader.record(offset);
        if (!record)
            break;
        offset = record->end;
        for (const Own own : all_records)
            if (known_answer(reader, *record, m_options, own))
                add_once(known, own);
    }
    std::vector<Own> answers;
    for (const Own record : asked)
        if (!contains(known, record))
            answers.push_back(record);
    if (answers.empty())
        return;  // the querier has everything it asked for
    // What a querier needs next (RFC 6763 12): SRV, TXT and address after a PTR, the address after an SRV.
    std::vector<Own> additionals;
    // additionals may briefly hold records that are answers as well. If PTR and SRV were asked, it
    // collects SRV, TXT and A, and the erase below leaves TXT and A.
    for (const Own record : answers) {
        if (record == Own::ptr)
            for (const Own next : {Own::srv, Own::txt, Own::a})
                add_once(additionals, next);
        if (record == Own::srv)
            add_once(additionals, Own::a);
    }
    std::erase_if(additionals, [&](Own r) { return contains(answers, r) || contains(known, r); });

    // A querier on another port is a plain DNS client that waits on its own socket, so its reply
    // goes straight back to the sender's address and port.
    const bool legacy = ntohs(from.sin_port) != mdns_port;
    sockaddr_in to = from;
    if (!legacy && !unicast_wanted) {
        to.sin_port = htons(mdns_port);
        inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    }
    std::vector<std::vector<std::uint8_t>> replies;
    // The broken datagrams do not depend on which records were asked for, and each one is sent
    // separately.
    if (m_options.malformed)
        replies = malformed_replies(legacy ? header->id : 0);
    else
        replies.push_back(response(m_options, legacy ? header->id : std::uint16_t{0}, legacy,
                                   legacy ? questions : std::vector<EchoedQuestion>{}, answers, additionals,
                                   m_options.ttl));
    // An answer from the shared PTR set may come from several responders at once, so each waits a random
    // 20-120 ms first (RFC 6762 6); answers of unique records alone go out at once. A stop ends the wait
    // and nothing is sent.
    if (contains(answers, Own::ptr)) {
        // Waiting on the pipe makes the delay interruptible. The wait runs on the receiving
        // thread, so queries that arrive meanwhile stay queued in the socket.
        pollfd stop{m_wake[0], POLLIN, 0};
        const int delay_ms = std::uniform_int_distribution<int>(20, 120)(m_random);
        if (poll(&stop, 1, delay_ms) != 0)
            return;
    }
    // A datagram that fails to go out is not counted and does not hold back the others.
    for (const auto& reply : replies)
        if (sendto(m_socket, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
            ++m_replies;
}
