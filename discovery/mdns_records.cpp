/*
 * Walks a received DNS message from its header past the question, if there is one, and then record
 * by record, turning what it reads into text lines for a callback. The end of one record is the
 * start of the next, so sections are read in wire order and an unreadable record makes everything
 * after it unreachable. Lines go out as soon as they are formed, so a false result can follow
 * lines already delivered. Nothing is kept between calls.
 */
#include "discovery/mdns_records.hpp"

#include "discovery/dns_message.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

namespace {

constexpr std::size_t max_line = 999;
// Limits the strings that are rendered; those skipped for lack of a usable key do not count
// towards it.
constexpr int max_txt_strings = 128;

void emit_line(const std::function<void(const std::string&)>& emit, std::string line)
{
    if (line.size() > max_line)
        line.resize(max_line);
    emit(line);
}

// Key/value strings of a TXT record (RFC 6763 6.3). A string counts only when it has a "=" after at
// least one character and everything before the "=" is printable ASCII.
void render_txt(const dns::Reader& reader, const dns::Record& record, const std::string& prefix,
                const std::function<void(const std::string&)>& emit)
{
    std::size_t position = record.data_offset;
    int taken = 0;
    while (position < record.end && taken < max_txt_strings) {
        // The loop condition leaves at least the length byte inside the record, so the subtraction
        // below cannot wrap; this relies on record.end lying within the datagram. With position 15
        // and end 20, 4 bytes remain after the length byte: length 4 is taken, length 5 stops the
        // record.
        const std::size_t length = *reader.u8(position);
        if (length > record.end - position - 1)
            return;
        const auto bytes = *reader.bytes(position + 1, length);
        // Moves on before the checks, so that a skipped string, even one of length zero, still
        // brings the loop forward.
        position += 1 + length;
        const std::string text(bytes.begin(), bytes.end());
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        bool printable = true;
        // Works for signed and unsigned char alike: a byte above 0x7F is either negative and fails
        // the lower bound, or it fails the upper one.
        for (std::size_t i = 0; i < equals; ++i)
            printable = printable && text[i] >= 0x20 && text[i] <= 0x7E;
        if (!printable)
            continue;
        ++taken;
        const std::string key = text.substr(0, equals), value = text.substr(equals + 1);
        // "path=" gives the bare key, while "path=/a=b" splits at the first "=" and gives "path =
        // /a=b".
        if (value.empty())
            emit_line(emit, fmt::format("{} TXT {}\n", prefix, key));
        else
            emit_line(emit, fmt::format("{} TXT {} = {}\n", prefix, key, value));
    }
}

// inet_ntop reads 4 bytes for AF_INET and 16 for AF_INET6 whatever the span's size, so callers
// check data_length first.
std::string address_record_text(std::span<const std::uint8_t> data, int family)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, data.data(), text, sizeof text);
    return text;
}

// Renders one record; false when its data does not hold what its type needs.
bool render_record(const dns::Reader& reader, const dns::Record& record, const std::string& sender,
                   const char* section, const std::function<void(const std::string&)>& emit)
{
    const std::string prefix = fmt::format("{} : {} {}", sender, section, record.owner.text);
    switch (record.type) {
    case dns::type_ptr: {
        const auto target = reader.name(record.data_offset);
        // The reader gets only an offset and is not told where the record stops, so a name running
        // into the next record is refused here.
        if (!target || target->end > record.end)
            return false;
        emit_line(emit, fmt::format("{} PTR {} rclass 0x{:x} ttl {} length {}\n", prefix, target->text,
                                    record.klass, record.ttl, record.data_length));
        return true;
    }
    case dns::type_srv: {
        // Three 16-bit fields take 6 bytes and the target name at least one more.
        if (record.data_length < 7)
            return false;
        const auto target = reader.name(record.data_offset + 6);
        if (!target || target->end > record.end)
            return false;
        emit_line(emit, fmt::format("{} SRV {} priority {} weight {} port {}\n", prefix, target->text,
                                    *reader.u16(record.data_offset), *reader.u16(record.data_offset + 2),
                                    *reader.u16(record.data_offset + 4)));
        return true;
    }
    case dns::type_a:
        if (record.data_length != 4)
            return false;
        emit_line(emit, fmt::format("{} A {}\n", prefix,
                                    address_record_text(*reader.bytes(record.data_offset, 4), AF_INET)));
        return true;
    case dns::type_aaaa:
        if (record.data_length != 16)
            return false;
        emit_line(emit, fmt::format("{} AAAA {}\n", prefix,
                                    address_record_text(*reader.bytes(record.data_offset, 16), AF_INET6)));
        return true;
    case dns::type_txt:
        // A string that overruns the record ends only this record's output; the result stays true
        // and the caller goes on.
        render_txt(reader, record, prefix, emit);
        return true;
    default:
        emit_line(emit, fmt::format("{} type {} rclass 0x{:x} ttl {} length {}\n", prefix, record.type,
                                    record.klass, record.ttl, record.data_length));
        return true;
    }
}

} // namespace

std::string mdns_address_text(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        const unsigned port = ntohs(v4->sin_port);
        return port == 0 ? std::string(text) : fmt::format("{}:{}", text, port);
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        const unsigned port = ntohs(v6->sin6_port);
        return port == 0 ? std::string(text) : fmt::format("[{}]:{}", text, port);
    }
    // Other address families give an empty string.
    return {};
}

bool mdns_render_datagram(std::span<const std::uint8_t> datagram, const std::string& sender,
                          const std::function<void(const std::string&)>& emit)
{
    const dns::Reader reader(datagram);
    const auto header = reader.header();
    if (!header || header->questions > 1)
        return false;
    std::size_t offset = dns::header_size;
    // The question is only stepped over, to find where the records begin.
    if (header->questions == 1) {
        const auto question = reader.question(offset);
        if (!question)
            return false;
        offset = question->end;
    }
    const std::pair<const char*, std::uint16_t> sections[] = {
        {"answer", header->answers}, {"authority", header->authorities}, {"additional", header->additionals}};
    for (const auto& [section, count] : sections) {
        for (unsigned i = 0; i < count; ++i) {
            const auto record = reader.record(offset);
            if (!record)
                return false;
            // Data that does not hold what its type needs ends the datagram like a record cut short.
            if (!render_record(reader, *record, sender, section, emit))
                return false;
            // Taken from the record and not from how far rendering got, so a TXT record left
            // half-way does not shift the next one.
            offset = record->end;
        }
    }
    return true;
}
