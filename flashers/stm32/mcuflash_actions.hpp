#pragma once

#include "flashers/stm32/bootloader.hpp"
#include "flashers/stm32/image_parser.hpp"
#include "flashers/stm32/mcuflash_options.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace stm32 {

// The memory range of one mcuflash run: [start, end), and the flash pages it covers (kMassErase: all).
struct Range {
    std::uint32_t start = 0, end = 0;
    std::uint32_t first_page = 0, page_count = 0;
    bool no_erase = false;
};

// Chooses and opens the parser of the image to write: Intel HEX unless -f, else (or when the file is not
// HEX) raw binary. Null after the parser's error text when the image cannot be used.
std::unique_ptr<ImageParser> open_image(const McuflashOptions& options);

// The refusal of an image that holds no bytes: with no length of its own it would stand for the whole flash,
// which would then be erased with nothing written into it.
void report_empty_image(const std::string& path);

// Erase (unless switched off), write block by block with optional read-back verify and rewrites. 0 or 1.
int write_action(const McuflashOptions& o, Bootloader& bl, ImageParser& parser, const Range& range, std::FILE* diag);
// Reads the range into the file named by the options. 0 or 1.
int read_action(const McuflashOptions& o, Bootloader& bl, const Range& range, std::FILE* diag);

} // namespace stm32
