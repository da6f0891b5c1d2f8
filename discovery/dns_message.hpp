#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// DNS message wire format (RFC 1035) as mDNS uses it (RFC 6762).
namespace dns {

constexpr std::uint16_t type_a = 1;
constexpr std::uint16_t type_ptr = 12;
constexpr std::uint16_t type_txt = 16;
constexpr std::uint16_t type_aaaa = 28;
constexpr std::uint16_t type_srv = 33;
constexpr std::uint16_t type_any = 255;
constexpr std::uint16_t class_in = 1;
// In a question: "unicast response wanted"; in a record: "cache flush" (RFC 6762 5.4, 10.2).
constexpr std::uint16_t class_top_bit = 0x8000;
constexpr std::size_t header_size = 12;
// Longest name text kept: the rendering buffers hold 256 bytes including the terminator.
constexpr std::size_t max_name_text = 255;

struct Header {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::uint16_t questions = 0;
    std::uint16_t answers = 0;
    std::uint16_t authorities = 0;
    std::uint16_t additionals = 0;
};

struct Name {
    std::string text;     // dotted labels, each followed by "." ("" stands for the root)
    std::size_t end = 0;  // offset just past the name where it was written (past its first pointer, if any)
};

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::size_t end = 0;
};

struct Record {
    Name owner;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::uint32_t ttl = 0;
    std::size_t data_offset = 0;
    std::uint16_t data_length = 0;
    std::size_t end = 0;  // offset of the next record
};

// Reads a received datagram. Every access is checked against the datagram's size, so no sequence of
// bytes makes it read outside; whatever does not fit gives nothing. A compression pointer must point
// before the run of labels it ends (RFC 1035 4.1.4: a prior occurrence), which rules out loops and
// bounds the work by the datagram's size.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> message) : m_message(message) {}

    std::size_t size() const { return m_message.size(); }
    std::optional<std::uint8_t> u8(std::size_t offset) const;
    std::optional<std::uint16_t> u16(std::size_t offset) const;
    std::optional<std::uint32_t> u32(std::size_t offset) const;
    // The bytes [offset, offset + length) when they lie inside the datagram.
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t offset, std::size_t length) const;

    std::optional<Header> header() const;
    // A name starting at `offset`. The text keeps at most `max_name_text` characters; longer names are
    // cut there but still read to their end.
    std::optional<Name> name(std::size_t offset) const;
    std::optional<Question> question(std::size_t offset) const;
    // A resource record starting at `offset`; nothing when any part of it, data included, lies outside.
    std::optional<Record> record(std::size_t offset) const;

private:
    std::span<const std::uint8_t> m_message;
};

// Builds messages for sending; names are written as uncompressed labels.
class Writer {
public:
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void bytes(std::span<const std::uint8_t> data);
    // Dotted name with or without the final "."; throws std::invalid_argument for an empty label, a
    // label of more than 63 bytes or a name of more than 255 bytes on the wire.
    void name(const std::string& dotted);
    void header(const Header& header);

    const std::vector<std::uint8_t>& data() const { return m_data; }

private:
    std::vector<std::uint8_t> m_data;
};

// One query: identifier 0, flags 0, a single question.
std::vector<std::uint8_t> query_message(const std::string& name, std::uint16_t type, std::uint16_t klass);

} // namespace dns
