/*
 * Turns received datagrams into names, questions and records, and builds the messages that are
 * sent, with multi-byte values high byte first. The larger readers rest on the small checked ones:
 * a record is read by taking its owner name and then the fixed fields at offsets counted from that
 * name's end, and one missing piece makes the whole result empty. The reader keeps no cursor, so a
 * caller moves on by passing the end of one result as the next offset. The writer only appends, so
 * its calls must follow the wire order.
 */
#include "discovery/dns_message.hpp"

#include <stdexcept>

namespace dns {

std::optional<std::uint8_t> Reader::u8(std::size_t offset) const
{
    if (offset >= m_message.size())
        return std::nullopt;
    return m_message[offset];
}

std::optional<std::uint16_t> Reader::u16(std::size_t offset) const
{
    // The offset is tested first because the unsigned subtraction would otherwise wrap to a huge
    // value. In a message of 12 bytes, offset 10 passes and offset 11 fails with one byte left.
    if (offset > m_message.size() || m_message.size() - offset < 2)
        return std::nullopt;
    return static_cast<std::uint16_t>((m_message[offset] << 8) | m_message[offset + 1]);
}

std::optional<std::uint32_t> Reader::u32(std::size_t offset) const
{
    const auto high = u16(offset), low = u16(offset + 2);
    if (!high || !low || offset + 2 < offset)
        return std::nullopt;
    return (static_cast<std::uint32_t>(*high) << 16) | *low;
}

std::optional<std::span<const std::uint8_t>> Reader::bytes(std::size_t offset, std::size_t length) const
{
    if (offset > m_message.size() || m_message.size() - offset < length)
        return std::nullopt;
    return m_message.subspan(offset, length);
}

std::optional<Header> Reader::header() const
{
    if (m_message.size() < header_size)
        return std::nullopt;
    Header h;
    // The size check above covers offsets 0 to 11, so none of these reads can come back empty.
    h.id = *u16(0);
    h.flags = *u16(2);
    h.questions = *u16(4);
    h.answers = *u16(6);
    h.authorities = *u16(8);
    h.additionals = *u16(10);
    return h;
}

// The walk moves `position` through labels and pointers, while `end` remembers where the caller
// continues. For the bytes 3 "foo" C0 0C at offset 20, the text is "foo." followed by the name at
// offset 12, and the end is 26.
std::optional<Name> Reader::name(std::size_t offset) const
{
    Name result;
    std::optional<std::size_t> end;
    std::size_t position = offset;
    std::size_t segment_start = offset;  // where the labels now being read began
    for (;;) {
        const auto length = u8(position);
        if (!length)
            return std::nullopt;
        if (*length == 0) {
            if (!end)
                end = position + 1;
            break;
        }
        // The top two bits tell a pointer from a label, which leaves six bits for a label length
        // of at most 63.
        switch (*length & 0xC0) {
        case 0xC0: {
            const auto low = u8(position + 1);
            if (!low)
                return std::nullopt;
            // The six low bits are the high part of a 14-bit offset: C0 0C gives 12, C1 02 gives
            // 258.
            const std::size_t target = (static_cast<std::size_t>(*length & 0x3F) << 8) | *low;
            // Only to bytes before this run of labels began: a target inside the run (or after it)
            // would make the name contain itself. Each run starts earlier than the last, so the walk ends.
            if (target >= segment_start)
                return std::nullopt;
            // Only the first pointer fixes the end; later ones lie elsewhere in the message.
            if (!end)
                end = position + 2;
            position = segment_start = target;
            continue;
        }
        case 0x00: {
            const auto label = bytes(position + 1, *length);
            if (!label)
                return std::nullopt;
            for (const std::uint8_t c : *label)
                if (result.text.size() < max_name_text)
                    result.text.push_back(static_cast<char>(c));
            if (result.text.size() < max_name_text)
                result.text.push_back('.');
            position += 1 + *length;
            continue;
        }
        default:
            // 0x40 and 0x80 label types are not defined for use in messages.
            return std::nullopt;
        }
    }
    result.end = *end;
    return result;
}

std::optional<Question> Reader::question(std::size_t offset) const
{
    auto name_read = name(offset);
    if (!name_read)
        return std::nullopt;
    const auto type = u16(name_read->end), klass = u16(name_read->end + 2);
    if (!type || !klass)
        return std::nullopt;
    Question q;
    q.end = name_read->end + 4;
    q.name = std::move(*name_read);
    q.type = *type;
    q.klass = *klass;
    return q;
}

std::optional<Record> Reader::record(std::size_t offset) const
{
    auto owner = name(offset);
    if (!owner)
        return std::nullopt;
    const std::size_t fixed = owner->end;
    // Counted from the end of the owner name, the type is at 0, the class at 2, the TTL at 4, the
    // data length at 8 and the data at 10.
    const auto type = u16(fixed), klass = u16(fixed + 2), length = u16(fixed + 8);
    const auto ttl = u32(fixed + 4);
    if (!type || !klass || !ttl || !length || !bytes(fixed + 10, *length))
        return std::nullopt;
    Record r;
    r.owner = std::move(*owner);
    r.type = *type;
    r.klass = *klass;
    r.ttl = *ttl;
    r.data_offset = fixed + 10;
    r.data_length = *length;
    r.end = r.data_offset + *length;
    return r;
}

void Writer::u16(std::uint16_t value)
{
    m_data.push_back(static_cast<std::uint8_t>(value >> 8));
    m_data.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void Writer::u32(std::uint32_t value)
{
    u16(static_cast<std::uint16_t>(value >> 16));
    u16(static_cast<std::uint16_t>(value & 0xFFFF));
}

void Writer::bytes(std::span<const std::uint8_t> data)
{
    m_data.insert(m_data.end(), data.begin(), data.end());
}

void Writer::name(const std::string& dotted)
{
    std::string text = dotted;
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    std::vector<std::uint8_t> wire;
    std::size_t start = 0;
    // Both "" and "." arrive here empty and skip the loop, leaving the single zero byte of the
    // root name.
    while (!text.empty()) {
        const std::size_t dot = text.find('.', start);
        const std::string label = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63)
            throw std::invalid_argument("Invalid DNS name: " + dotted);
        wire.push_back(static_cast<std::uint8_t>(label.size()));
        wire.insert(wire.end(), label.begin(), label.end());
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    wire.push_back(0);
    // The limit counts the length bytes and the final zero. The name is built apart from the
    // message, so a rejected one leaves the message unchanged.
    if (wire.size() > 255)
        throw std::invalid_argument("Invalid DNS name: " + dotted);
    bytes(wire);
}

void Writer::header(const Header& h)
{
    for (const std::uint16_t value : {h.id, h.flags, h.questions, h.answers, h.authorities, h.additionals})
        u16(value);
}

std::vector<std::uint8_t> query_message(const std::string& name, std::uint16_t type, std::uint16_t klass)
{
    Writer writer;
    writer.header(Header{.questions = 1});
    writer.name(name);
    writer.u16(type);
    writer.u16(klass);
    return writer.data();
}

} // namespace dns
