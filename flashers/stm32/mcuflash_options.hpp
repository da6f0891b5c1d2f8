#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace stm32 {

// The options of mcuflash, at their defaults.
struct McuflashOptions {
    enum class Action { None, Read, Write, WriteUnprotect, ReadProtect, ReadUnprotect, Erase, Crc };

    int bus_address = 0;
    int baud_index = 9; // 57600
    std::string serial_mode = "8e1";
    Action action = Action::None;
    std::string filename;
    bool verify = false;
    int retry = 10;
    bool exec = false;
    std::uint32_t exec_address = 0;
    bool force_binary = false;
    bool no_init = false;
    bool reset = false;
    bool help = false;
    bool start_page_set = false;
    std::uint32_t start_page = 0;
    bool page_count_set = false;
    std::uint32_t page_count = 0;
    bool start_address_set = false; // an explicit 0 is an address too
    std::uint32_t start_address = 0;
    std::uint32_t length = 0;       // 0: none given
    int rx_frame_max = 256;
    int tx_frame_max = 258;
    std::string sequence;
    std::string device;
};

// Parses the arguments ("a:b:m:r:w:e:vn:g:jkfcChuos:S:F:i:R" and one device name). Errors print their
// text and the usage text on standard error and return false.
bool parse_mcuflash_options(int argc, char* const* argv, McuflashOptions& options);

void print_mcuflash_usage(std::FILE* stream, const char* program);

} // namespace stm32
