// libFuzzer target: any file given to the STM32 tool as the image to write. The tool's own choice runs (Intel
// HEX, else raw binary unless the file is text meant as HEX); whatever it picks must describe an image that fits
// the largest known flash and the 32-bit address space, and must deliver exactly the bytes it announced.
#include "flashers/stm32/device_table.hpp"
#include "flashers/stm32/image_parser.hpp"
#include "flashers/stm32/mcuflash_actions.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One image file per process, rewritten for every input: an in-memory file reached by its /proc path, so that
// the inputs never wait for a disk.
class ImageFile {
public:
    ImageFile() : m_fd(::memfd_create("velmor-fuzz-image", MFD_CLOEXEC))
    {
        if (m_fd < 0)
            std::abort();
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~ImageFile() { ::close(m_fd); }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    const std::string& write(const std::uint8_t* data, std::size_t size) const
    {
        if (::ftruncate(m_fd, 0) != 0 || (size > 0 && ::pwrite(m_fd, data, size, 0) != static_cast<ssize_t>(size)))
            std::abort();
        return m_path;
    }

private:
    int m_fd;
    std::string m_path;
};

// Everything the parser delivers, in pieces of the tool's own block size; aborts when it delivers more or
// fewer bytes than size() announced.
std::vector<std::uint8_t> read_all(stm32::ImageParser& parser)
{
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[256];
    for (;;) {
        std::uint32_t length = sizeof(block);
        if (parser.read(block, length) != stm32::kParserOk || length > sizeof(block))
            std::abort();
        if (length == 0)
            break;
        bytes.insert(bytes.end(), block, block + length);
        if (bytes.size() > parser.size())
            std::abort();
    }
    if (bytes.size() != parser.size())
        std::abort();
    return bytes;
}

bool is_hex_digit(std::uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Text meant as Intel HEX, which the tool must never flash as bytes: a file that starts with ':', with a UTF-8
// byte-order mark, or with blanks and line ends before a ':' and two hexadecimal digits.
bool meant_as_hex(const std::uint8_t* data, std::size_t size)
{
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
        return true;
    std::size_t at = 0;
    while (at < size && (data[at] == ' ' || data[at] == '\t' || data[at] == '\r' || data[at] == '\n'))
        ++at;
    if (at == size || data[at] != ':')
        return false;
    return at == 0 || (at + 2 < size && is_hex_digit(data[at + 1]) && is_hex_digit(data[at + 2]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const ImageFile file;
    stm32::McuflashOptions options;
    options.filename = file.write(data, size);
    const auto parser = stm32::open_image(options);
    const bool looks_like_hex = meant_as_hex(data, size);
    if (!parser) {
        // Only a file meant as HEX that does not parse is refused; any other file is flashed as bytes.
        if (!looks_like_hex)
            std::abort();
        return 0;
    }
    const std::uint64_t end = std::uint64_t{parser->base()} + parser->size();
    if (std::strcmp(parser->name(), "Intel HEX") == 0) {
        if (parser->size() > stm32::largest_flash_size() || end > 0x100000000ull)
            std::abort();
        read_all(*parser);
    } else {
        if (looks_like_hex || parser->base() != 0 || parser->size() != size)
            std::abort();
        const auto bytes = read_all(*parser);
        if (size > 0 && std::memcmp(bytes.data(), data, size) != 0)
            std::abort();
    }
    parser->close();
    return 0;
}
