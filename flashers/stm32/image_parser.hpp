#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace stm32 {

// Results of the image parsers; parser_result_name gives the text the tool prints for each.
enum ParserResult : int {
    kParserOk = 0,
    kParserSystemError = 1,
    kParserInvalidFile = 2,
    kParserCanOnlyWrite = 3,
    kParserCanOnlyRead = 4,
};

const char* parser_result_name(int code);

// Turns an image file into a base address and one contiguous block of bytes ("Intel HEX", "Raw BINARY"), or
// (binary only) writes bytes read from the flash into a file.
class ImageParser {
public:
    virtual ~ImageParser() = default;
    virtual const char* name() const = 0;
    // `path` "-" is standard input (reading) or standard output (writing).
    virtual int open(const std::string& path, bool for_writing) = 0;
    // Releases the file; the parser may be opened again afterwards.
    virtual void close() = 0;
    virtual std::uint32_t base() const = 0;
    // 64-bit: a file's size cut to 32 bits would let an image of 4 GiB and more pass for a small one.
    virtual std::uint64_t size() const = 0;
    // Fills up to `length` bytes; `length` becomes the number delivered (0 at the end of the image).
    virtual int read(std::uint8_t* buffer, std::uint32_t& length) = 0;
    virtual int write(const std::uint8_t* data, std::uint32_t length) = 0;
};

// Null when the storage cannot be allocated.
std::unique_ptr<ImageParser> make_binary_parser();
std::unique_ptr<ImageParser> make_hex_parser();

} // namespace stm32
