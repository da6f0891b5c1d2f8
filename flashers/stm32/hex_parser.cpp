#include "flashers/stm32/device_table.hpp"
#include "flashers/stm32/image_parser.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stm32 {

namespace {

std::optional<unsigned> hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// Reads the whole file, unless its first character other than a line end shows that it is no HEX: a binary
// image is then refused after its first piece, not read whole (nor waited for to its end, from a FIFO).
int read_text(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kParserSystemError;
    // Closes the file on every way out.
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    bool first_character_seen = false;
    char chunk[4096];
    for (;;) {
        const ssize_t r = ::read(fd, chunk, sizeof(chunk));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return kParserSystemError;
        if (r == 0)
            break;
        const std::string_view piece(chunk, static_cast<std::size_t>(r));
        if (!first_character_seen) {
            const auto first = piece.find_first_not_of("\r\n");
            if (first != std::string_view::npos && piece[first] != ':')
                return kParserInvalidFile;
            first_character_seen = first != std::string_view::npos;
        }
        text.append(piece);
    }
    return kParserOk;
}

// Intel HEX records (data, end of file, extended segment and linear addresses, start addresses) into one
// block from the first data address on; holes between records read as erased flash (0xFF).
class HexParser final : public ImageParser {
public:
    const char* name() const override { return "Intel HEX"; }

    int open(const std::string& path, bool for_writing) override
    {
        close();
        if (for_writing)
            return kParserCanOnlyRead;
        std::string text;
        if (const int read = read_text(path, text); read != kParserOk)
            return read;
        const int result = parse(text);
        if (result != kParserOk)
            close();
        return result;
    }

    void close() override
    {
        m_data.clear();
        m_data.shrink_to_fit();
        m_base = 0;
        m_position = 0;
    }

    std::uint32_t base() const override { return m_base; }
    std::uint64_t size() const override { return m_data.size(); }

    int read(std::uint8_t* buffer, std::uint32_t& length) override
    {
        const std::size_t left = m_data.size() - m_position;
        if (length > left)
            length = static_cast<std::uint32_t>(left);
        std::copy_n(m_data.begin() + static_cast<long>(m_position), length, buffer);
        m_position += length;
        return kParserOk;
    }

    int write(const std::uint8_t*, std::uint32_t) override { return kParserCanOnlyRead; }

private:
    // Grows the image to `length` bytes of 0xFF; false when no flash of any known device could hold it (a
    // stray extended address must not turn into gigabytes of padding).
    bool grow_to(std::uint64_t length)
    {
        if (length > largest_flash_size())
            return false;
        if (length > m_data.size())
            m_data.resize(static_cast<std::size_t>(length), 0xFF);
        return true;
    }

    int parse(const std::string& text)
    {
        std::size_t at = 0;
        // Absolute address of offset 0 of the current record addresses (extended segment or linear address).
        std::uint64_t segment = 0;
        bool have_data = false;
        auto byte_at = [&](std::size_t i) -> std::optional<unsigned> {
            if (i + 2 > text.size())
                return std::nullopt;
            const auto hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
            if (!hi || !lo)
                return std::nullopt;
            return *hi * 16 + *lo;
        };

        while (at < text.size()) {
            const char c = text[at];
            if (c == '\n' || c == '\r') {
                ++at;
                continue;
            }
            if (c != ':')
                return kParserInvalidFile;
            ++at;
            const auto count = byte_at(at), addr_hi = byte_at(at + 2), addr_lo = byte_at(at + 4),
                       type = byte_at(at + 6);
            if (!count || !addr_hi || !addr_lo || !type)
                return kParserInvalidFile;
            at += 8;
            const std::uint32_t address = *addr_hi << 8 | *addr_lo;
            unsigned sum = *count + *addr_hi + *addr_lo + *type;

            std::vector<std::uint8_t> bytes;
            bytes.reserve(*count);
            for (unsigned i = 0; i < *count; ++i, at += 2) {
                const auto b = byte_at(at);
                if (!b)
                    return kParserInvalidFile;
                bytes.push_back(static_cast<std::uint8_t>(*b));
                sum += *b;
            }
            const auto checksum = byte_at(at);
            if (!checksum || ((sum + *checksum) & 0xFF) != 0)
                return kParserInvalidFile;
            at += 2;

            switch (*type) {
            case 0: { // data
                const std::uint64_t absolute = segment + address;
                if (!have_data && m_data.empty()) {
                    m_base = static_cast<std::uint32_t>(absolute);
                    have_data = true;
                }
                // Records must ascend: one that starts below the end of what is already there (in this
                // segment or an earlier one) would overwrite it.
                if (absolute < m_base || absolute - m_base < m_data.size())
                    return kParserInvalidFile;
                // A record at the top of the last 64 KiB must not run past the end of the address space: the
                // image would end below its own base.
                if (absolute + bytes.size() > 0x100000000ull)
                    return kParserInvalidFile;
                const std::uint64_t offset = absolute - m_base;
                if (!grow_to(offset + bytes.size()))
                    return kParserInvalidFile;
                std::copy(bytes.begin(), bytes.end(), m_data.begin() + static_cast<long>(offset));
                break;
            }
            case 1: // end of file: the rest is ignored
                m_position = 0;
                return kParserOk;
            case 2: // extended segment address
            case 4: { // extended linear address
                if (bytes.size() != 2)
                    return kParserInvalidFile;
                const std::uint64_t value = std::uint64_t{bytes[0]} << 8 | bytes[1];
                segment = *type == 4 ? value << 16 : value << 4;
                if (m_base == 0 && m_data.empty()) {
                    m_base = static_cast<std::uint32_t>(segment);
                } else if (segment < m_base) {
                    return kParserInvalidFile; // records out of order
                } else if (!grow_to(segment - m_base)) {
                    return kParserInvalidFile;
                }
                break;
            }
            case 3: // start segment address
            case 5: // start linear address
                break;
            default: // not an Intel HEX record
                return kParserInvalidFile;
            }
        }
        m_position = 0;
        return kParserOk;
    }

    std::vector<std::uint8_t> m_data;
    std::uint32_t m_base = 0;
    std::size_t m_position = 0;
};

} // namespace

std::unique_ptr<ImageParser> make_hex_parser()
{
    return std::unique_ptr<ImageParser>(new (std::nothrow) HexParser());
}

} // namespace stm32
