#include "sim/ft2232h/spi_nor_chips.hpp"

#include <fmt/format.h>

#include <bit>
#include <stdexcept>

namespace ft2232h {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Figures from the Winbond W25Q16JV and W25Q32JV datasheets: JEDEC id (0x9F) EF 40 15 / EF 40 16, release-
// from-power-down device id (0xAB) 14 / 15, and the typical AC times: page program tPP 0.4 ms, sector erase
// tSE (4 KB) 45 ms, block erase tBE1 (32 KB) 120 ms and tBE2 (64 KB) 150 ms, chip erase tCE 5 s (16 Mbit) and
// 10 s (32 Mbit).
constexpr SpiNorChip kChips[] = {
    {"W25Q16JV", {0xEF, 0x40, 0x15}, 0x14, 2u << 20, microseconds(400), milliseconds(45), milliseconds(120),
     milliseconds(150), seconds(5)},
    {"W25Q32JV", {0xEF, 0x40, 0x16}, 0x15, 4u << 20, microseconds(400), milliseconds(45), milliseconds(120),
     milliseconds(150), seconds(10)},
};

} // namespace

const SpiNorChip& spi_nor_chip(const std::string& name)
{
    std::string known;
    for (const auto& chip : kChips) {
        if (name == chip.name)
            return chip;
        known += known.empty() ? chip.name : std::string(", ") + chip.name;
    }
    throw std::runtime_error("unknown SPI flash part \"" + name + "\" (known: " + known + ")");
}

SpiNorChip spi_nor_chip_variant(const SpiNorChip& part, std::optional<long long> jedec_id,
                                std::optional<long long> size_bytes)
{
    SpiNorChip chip = part;
    if (jedec_id) {
        if (*jedec_id < 0 || *jedec_id > 0xFFFFFF)
            throw std::runtime_error(fmt::format("SPI flash JEDEC id {:#x} does not fit in three bytes", *jedec_id));
        chip.jedec_id = {static_cast<std::uint8_t>(*jedec_id >> 16), static_cast<std::uint8_t>(*jedec_id >> 8),
                         static_cast<std::uint8_t>(*jedec_id)};
    }
    if (size_bytes) {
        constexpr long long smallest = 64 << 10, largest = 16 << 20;
        if (*size_bytes < smallest || *size_bytes > largest
            || !std::has_single_bit(static_cast<unsigned long long>(*size_bytes)))
            throw std::runtime_error(fmt::format("SPI flash size {} is not a power of two from {} to {} bytes",
                                                 *size_bytes, smallest, largest));
        chip.size_bytes = static_cast<std::uint32_t>(*size_bytes);
    }
    return chip;
}

} // namespace ft2232h
