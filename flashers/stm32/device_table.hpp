#pragma once

#include <array>
#include <cstdint>

namespace stm32 {

// Reset quirks of a device family (DeviceInfo::flags).
enum DeviceFlags : std::uint32_t {
    kFlagNoMassErase = 1,   // no mass erase: erase every page one by one instead
    kFlagObligatoryReload = 2, // reset through the option-byte reload (OBL_LAUNCH)
    kFlagFixEmptyFlag = 4,  // the reset must first set the flash-empty flag to what the flash holds
};

// One STM32 family as its ROM bootloader sees it.
struct DeviceInfo {
    std::uint16_t id;
    const char* name;
    std::uint32_t ram_start, ram_end; // ram_start: first address above the bootloader's own RAM
    std::uint32_t fl_start, fl_end;
    std::uint16_t fl_pps;             // pages per sector
    std::array<std::uint32_t, 8> fl_ps; // page sizes; the last non-zero one repeats for the rest
    std::uint32_t opt_start, opt_end;
    std::uint32_t mem_start, mem_end; // system memory (the bootloader itself)
    std::uint32_t flags;
};

// The table, terminated by an entry whose id is 0.
const DeviceInfo* device_table();
// The entry for `id`, or null.
const DeviceInfo* find_device(std::uint16_t id);
// The largest flash of all known devices: no image for any of them can be larger.
std::uint32_t largest_flash_size();

// Flash page arithmetic on the device's page list.
std::uint32_t page_to_address(const DeviceInfo& dev, std::uint32_t page);
// Whole pages below `address`, plus one when it is not at a page boundary; 0 outside the flash.
std::uint32_t address_to_page_up(const DeviceInfo& dev, std::uint32_t address);
// Whole pages below `address`.
std::uint32_t address_to_page_down(const DeviceInfo& dev, std::uint32_t address);

} // namespace stm32
