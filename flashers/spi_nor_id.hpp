#pragma once

#include <cstdint>
#include <optional>

// What a JEDEC identification (0x9F: manufacturer, memory type, capacity) tells before anything is erased.

// True when the three bytes are what an absent or unpowered flash gives: MISO pulled up (0xFFFFFF) or held low
// (0x000000).
bool spi_nor_id_absent(std::uint32_t jedec_id);

// The capacity in bytes that the id announces, where its capacity byte is the base-2 logarithm of the size
// (Winbond W25Q16JV EF 40 15 = 2 MiB, W25Q32JV EF 40 16 = 4 MiB, Micron N25Q032 20 BA 16 = 4 MiB, and so on up
// to 16 MiB, the end of 3-byte addressing), or one less than it for the few families that count in megabits
// (Spansion S25FL016A 01 02 14 = 2 MiB). Empty where the byte follows another scheme (Micron's 0x20 and up
// for 512 Mbit and larger) or is out of that range: such chips are not refused for their size.
std::optional<long long> spi_nor_capacity(std::uint32_t jedec_id);

// The most that 3-byte addresses reach: larger images would wrap around onto the start of the flash.
constexpr long long kSpiNorAddressableBytes = 16LL << 20;
