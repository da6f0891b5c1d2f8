// libFuzzer target: any file given to the STM32 tool as the image to write. The tool's own choice runs (Intel
// HEX, else raw binary unless the file starts like HEX); whatever it picks must describe an image that fits
// the largest known flash and the 32-bit address space, and must deliver exactly the bytes it announced.
#include "flashers/stm32/device_table.hpp"
#include "flashers/stm32/image_parser.hpp"
#include "flashers/stm32/mcuflash_actions.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One image file per process, rewritten for every input and removed at exit.
class ImageFile {
public:
    ImageFile()
    {
        char name[] = "/tmp/velmor-fuzz-image-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0)
            std::abort();
        ::close(fd);
        m_path = name;
    }
    ~ImageFile() { ::unlink(m_path.c_str()); }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    const std::string& write(const std::uint8_t* data, std::size_t size) const
    {
        std::FILE* file = std::fopen(m_path.c_str(), "wb");
        if (!file || (size > 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
            std::abort();
        return m_path;
    }

private:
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const ImageFile file;
    stm32::McuflashOptions options;
    options.filename = file.write(data, size);
    const auto parser = stm32::open_image(options);
    const bool looks_like_hex = size > 0 && data[0] == ':';
    if (!parser) {
        // Only a file that starts like HEX and does not parse is refused; any other file is flashed as bytes.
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
