#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ft2232h {

// What distinguishes one serial NOR flash part from another for the virtual flash: its identification, its
// size and how long its program and erase operations keep it busy.
struct SpiNorChip {
    const char* name;
    std::array<std::uint8_t, 3> jedec_id; // answered to 0x9F: manufacturer, memory type, capacity
    std::uint8_t device_id;               // answered to 0xAB (and 0x90 after the manufacturer)
    std::uint32_t size_bytes;
    // Typical times (the virtual flash is busy this long when wire timing is on).
    std::chrono::microseconds page_program;
    std::chrono::microseconds erase_4k;
    std::chrono::microseconds erase_32k;
    std::chrono::microseconds erase_64k;
    std::chrono::microseconds erase_chip;
};

// The parts the virtual flash can play, by name ("W25Q16JV", "W25Q32JV"); throws std::runtime_error naming
// the known parts for any other name.
const SpiNorChip& spi_nor_chip(const std::string& name);

// `part` answering another JEDEC id (0 to 0xFFFFFF, any manufacturer) and/or of another size (a power of two
// from 64 KiB, the erase block, to 16 MiB, what 3-byte addresses reach); its times and 0xAB device id stay.
// Throws std::runtime_error for an id or size out of those ranges.
SpiNorChip spi_nor_chip_variant(const SpiNorChip& part, std::optional<long long> jedec_id,
                                std::optional<long long> size_bytes);

} // namespace ft2232h
