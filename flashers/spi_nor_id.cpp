#include "flashers/spi_nor_id.hpp"

namespace {

// Capacity bytes that are a power-of-two exponent: 0x10 (64 KiB, the smallest 64 KiB-sector chips) to 0x18
// (16 MiB, the largest chip that 3-byte addresses reach).
constexpr std::uint8_t kSmallestCapacityByte = 0x10;
constexpr std::uint8_t kLargestCapacityByte = 0x18;

} // namespace

bool spi_nor_id_absent(std::uint32_t jedec_id)
{
    return jedec_id == 0x000000 || jedec_id == 0xFFFFFF;
}

std::optional<long long> spi_nor_capacity(std::uint32_t jedec_id)
{
    const std::uint8_t capacity = static_cast<std::uint8_t>(jedec_id & 0xFF);
    if (capacity < kSmallestCapacityByte || capacity > kLargestCapacityByte)
        return std::nullopt;
    return 1LL << capacity;
}
