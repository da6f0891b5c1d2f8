#pragma once

#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

// One Intel HEX record with its checksum.
inline std::string hex_record(unsigned type, unsigned address, const std::vector<std::uint8_t>& data)
{
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::string text = fmt::format(":{:02X}{:04X}{:02X}", data.size(), address, type);
    for (const auto b : data) {
        text += fmt::format("{:02X}", b);
        sum += b;
    }
    return text + fmt::format("{:02X}\n", (0x100 - (sum & 0xFF)) & 0xFF);
}

inline std::string hex_linear(unsigned upper)
{
    return hex_record(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}

inline const std::string kHexEnd = ":00000001FF\n";

// `bytes` at `address` as Intel HEX: an extended linear address record per 64 KiB, 16 bytes per record.
inline std::string intel_hex(const std::string& bytes, std::uint32_t address)
{
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        const std::uint32_t here = address + static_cast<std::uint32_t>(at);
        if (at == 0 || (here & 0xFFFF) < 16)
            text += hex_linear(here >> 16);
        const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
        text += hex_record(0, here & 0xFFFF, std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(at),
                                                                        bytes.begin() + static_cast<long>(at + n)));
    }
    return text + kHexEnd;
}

// An application image for the virtual MCU: initial stack and reset vector, the version stamp
// "VELMOR-VERSION=<version>" with its NUL after the vector table, the rest a fixed pattern.
inline std::string app_image(std::size_t size, const std::string& version, unsigned seed = 1)
{
    std::string image = pattern_bytes(size, seed);
    // SP 0x20002000 (inside the RAM of every family the virtual MCU plays), reset 0x08000201
    const std::string vectors("\x00\x20\x00\x20\x01\x02\x00\x08", 8);
    image.replace(0, vectors.size(), vectors);
    const std::string stamp = "VELMOR-VERSION=" + version + std::string(1, '\0');
    image.replace(0x200, stamp.size(), stamp);
    return image;
}
