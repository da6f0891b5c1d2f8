#include "flashers/spi_nor_id.hpp"

namespace {

// Capacity bytes that are a power-of-two exponent: 0x10 (64 KiB, the smallest 64 KiB-sector chips) to 0x18
// (16 MiB, the largest chip that 3-byte addresses reach).
constexpr std::uint8_t kSmallestCapacityByte = 0x10;
constexpr std::uint8_t kLargestCapacityByte = 0x18;

// Chips whose capacity byte counts in megabits instead: the byte is one less than the base-2 logarithm of
// their size in bytes. Spansion's S25FL-A and S25FL-P families (manufacturer 0x01, memory type 0x02, from the
// identification tables of their datasheets): S25FL004A 01 02 12 = 512 KiB, S25FL008A 01 02 13 = 1 MiB,
// S25FL016A 01 02 14 = 2 MiB, S25FL032A/P 01 02 15 = 4 MiB, S25FL064A/P 01 02 16 = 8 MiB. Their S25FL256S
// (01 02 19) follows the common scheme again, beyond 3-byte addressing.
struct MegabitCapacities {
    std::uint16_t manufacturer_and_type;
    std::uint8_t first_byte, last_byte;
};
constexpr MegabitCapacities kMegabitCapacities[] = {
    {0x0102, 0x12, 0x16},
};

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
    for (const auto& family : kMegabitCapacities)
        if ((jedec_id >> 8) == family.manufacturer_and_type && capacity >= family.first_byte && capacity <= family.last_byte)
            return 1LL << (capacity + 1);
    return 1LL << capacity;
}
