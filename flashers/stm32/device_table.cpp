/*
 * Describes STM32 families as rows of addresses, page sizes and quirk flags, and converts between
 * flash addresses and page numbers. A caller finds the row for a device id, then hands that row to
 * the page functions, which walk up from the start of flash and take the size of each step from
 * one shared helper. The table is constant and ends with a row whose id is 0, where the searches
 * stop. No state is kept between calls, so the functions need no particular order once a row is at
 * hand.
 */
#include "flashers/stm32/device_table.hpp"

#include <algorithm>

namespace stm32 {

namespace {

// Page sizes are stored in bytes, so 2 * K in a row means 2048. Rows with pages smaller than 1 KiB
// give the byte count directly.
constexpr std::uint32_t K = 1024;

// Where the figures come from:
// - ids and names: the DBGMCU_IDCODE device ids listed in AN2606 (system memory boot mode);
// - RAM start: the RAM the bootloader keeps for itself, AN2606 chapter "Bootloader RAM usage" per family
//   (the F2/F4 rows start host RAM at 0x20003000, above the v3.x bootloader's RAM below 0x20002000); RAM end, flash and option-byte ranges: the memory-map chapters of the reference manuals
//   (RM0091 F0, RM0008 F1, RM0033 F2, RM0313/RM0316/RM0365 F3, RM0090/RM0368/RM0383/RM0401/RM0402/RM0386/
//   RM0390/RM0430 F4, RM0431/RM0385/RM0410 F7, RM0444/RM0454 G0, RM0440 G4, RM0433 H7, RM0377/RM0367/RM0376
//   L0, RM0038 L1, RM0394/RM0351/RM0432 L4);
// - system memory ranges: AN2606's table of bootloader versions and memory locations;
// - the rows 0x440, 0x442, 0x413, 0x449, 0x450, 0x457, 0x416, 0x462 and 0x9b0 are this updater's reference
//   rows, which the virtual bootloader of the tests follows; the others are from the documents above;
// - 0x641 (Medium-density PL) and the STM32W rows (0x9a8) follow the F1 medium-density and STM32W108 data
//   sheets; not confirmed on hardware.
// - flags: F09x needs the option-byte reload to leave the bootloader (AN2606 "known limitations"); G0, G4
//   and L41x/L43x/L45x boot from flash only when their flash-empty flag (FLASH_SR bit 17) matches the flash;
//   L0 and L1 have no mass erase command in their bootloaders.
#define KB16x4_64_128 {16 * K, 16 * K, 16 * K, 16 * K, 64 * K, 128 * K, 0, 0}
// Pages 0 to 3 are 32 KiB, page 4 is 128 KiB and page 5 onwards are 256 KiB. Page 5 therefore
// starts 256 KiB into the flash, and a 1 MiB device has 4 + 1 + 3 = 8 pages.
#define KB32x4_128_256 {32 * K, 32 * K, 32 * K, 32 * K, 128 * K, 256 * K, 0, 0}
// One size followed by zeros means that every page has this size, because page_size repeats the
// last non-zero entry.
#define PAGES(size) {size, 0, 0, 0, 0, 0, 0, 0}

// Rows are filled by position, so their values must stay in the order of the DeviceInfo fields.
// The RAM, flash and system memory ends are the first address after the range, while the
// option-byte end is the last address inside it: 0x1FFFF800 to 0x1FFFF80F is 16 bytes. New rows go
// above the closing one with id 0, since a row below it would never be found, and each needs an id
// of its own because a search returns the first match.
const DeviceInfo kDevices[] = {
    // F0
    {0x440, "STM32F030x8/F05xxx", 0x20000800, 0x20002000, 0x08000000, 0x08010000, 4, PAGES(1 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFEC00, 0x1FFFF800, 0},
    {0x444, "STM32F03xx4/6", 0x20000800, 0x20001000, 0x08000000, 0x08008000, 4, PAGES(1 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFEC00, 0x1FFFF800, 0},
    {0x442, "STM32F030xC/F09xxx", 0x20001800, 0x20008000, 0x08000000, 0x08040000, 2, PAGES(2 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFD800, 0x1FFFF800, kFlagObligatoryReload},
    {0x445, "STM32F04xxx/F070x6", 0x20001800, 0x20001800, 0x08000000, 0x08008000, 4, PAGES(1 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFC400, 0x1FFFF800, 0},
    {0x448, "STM32F070xB/F071xx/F72xx", 0x20001800, 0x20004000, 0x08000000, 0x08020000, 2, PAGES(2 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFC800, 0x1FFFF800, 0},
    // F1
    {0x412, "STM32F10xxx Low-density", 0x20000200, 0x20002800, 0x08000000, 0x08008000, 4, PAGES(1 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFF000, 0x1FFFF800, 0},
    {0x410, "STM32F10xxx Medium-density", 0x20000200, 0x20005000, 0x08000000, 0x08020000, 4, PAGES(1 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFF000, 0x1FFFF800, 0},
    {0x414, "STM32F10xxx High-density", 0x20000200, 0x20010000, 0x08000000, 0x08080000, 2, PAGES(2 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFF000, 0x1FFFF800, 0},
    {0x420, "STM32F10xxx Medium-density VL", 0x20000200, 0x20002000, 0x08000000, 0x08020000, 4, PAGES(1 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFF000, 0x1FFFF800, 0},
    {0x428, "STM32F10xxx High-density VL", 0x20000200, 0x20008000, 0x08000000, 0x08080000, 2, PAGES(2 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFF000, 0x1FFFF800, 0},
    {0x418, "STM32F105xx/F107xx", 0x20001000, 0x20010000, 0x08000000, 0x08040000, 2, PAGES(2 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFB000, 0x1FFFF800, 0},
    {0x430, "STM32F10xxx XL-density", 0x20000800, 0x20018000, 0x08000000, 0x08100000, 2, PAGES(2 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFE000, 0x1FFFF800, 0},
    // F2
    {0x411, "STM32F2xxxx", 0x20002000, 0x20020000, 0x08000000, 0x08100000, 1, KB16x4_64_128, 0x1FFFC000, 0x1FFFC00F, 0x1FFF0000, 0x1FFF7800, 0},
    // F3
    {0x432, "STM32F373xx/F378xx", 0x20001400, 0x20008000, 0x08000000, 0x08040000, 2, PAGES(2 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFD800, 0x1FFFF800, 0},
    {0x422, "STM32F302xB(C)/F303xB(C)/F358xx", 0x20001400, 0x2000A000, 0x08000000, 0x08040000, 2, PAGES(2 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFD800, 0x1FFFF800, 0},
    {0x439, "STM32F301xx/F302x4(6/8)/F318xx", 0x20001800, 0x20004000, 0x08000000, 0x08010000, 2, PAGES(2 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFD800, 0x1FFFF800, 0},
    {0x438, "STM32F303x4(6/8)/F334xx/F328xx", 0x20001800, 0x20003000, 0x08000000, 0x08010000, 2, PAGES(2 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFD800, 0x1FFFF800, 0},
    {0x446, "STM32F302xD(E)/F303xD(E)/F398xx", 0x20001800, 0x20010000, 0x08000000, 0x08080000, 2, PAGES(2 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFD800, 0x1FFFF800, 0},
    // F4
    {0x413, "STM32F40xxx/41xxx", 0x20003000, 0x20020000, 0x08000000, 0x08100000, 1, KB16x4_64_128, 0x1FFFC000, 0x1FFFC00F, 0x1FFF0000, 0x1FFF7800, 0},
    {0x419, "STM32F42xxx/43xxx", 0x20003000, 0x20030000, 0x08000000, 0x08200000, 1, KB16x4_64_128, 0x1FFEC000, 0x1FFFC00F, 0x1FFF0000, 0x1FFF7800, 0},
    {0x423, "STM32F401xB(C)", 0x20003000, 0x20010000, 0x08000000, 0x08040000, 1, KB16x4_64_128, 0x1FFFC000, 0x1FFFC00F, 0x1FFF0000, 0x1FFF7800, 0},
    {0x433, "STM32F401xD(E)", 0x20003000, 0x20018000, 0x08000000, 0x08080000, 1, KB16x4_64_128, 0x1FFFC000, 0x1FFFC00F, 0x1FFF0000, 0x1FFF7800, 0},
    {0x458, "STM32F410xx", 0x20003000, 0x20008000, 0x08000000, 0x08020000, 1, KB16x4_64_128, 0x1FFFC000, 0x1FFFC00F, 0x1FFF0000, 0x1FFF7800, 0},
    {0x431, "STM32F411xx", 0x20003000, 0x20020000, 0x08000000, 0x08080000, 1, KB16x4_64_128, 0x1FFFC000, 0x1FFFC00F, 0x1FFF0000, 0x1FFF7800, 0},
    {0x441, "STM32F412xx", 0x20003000, 0x20040000, 0x08000000, 0x08100000, 1, KB16x4_64_128, 0x1FFFC000, 0x1FFFC00F, 0x1FFF0000, 0x1FFF7800, 0},
    {0x421, "STM32F446xx", 0x20003000, 0x20020000, 0x08000000, 0x08080000, 1, KB16x4_64_128, 0x1FFFC000, 0x1FFFC00F, 0x1FFF0000, 0x1FFF7800, 0},
    {0x434, "STM32F469xx/479xx", 0x20003000, 0x20060000, 0x08000000, 0x08200000, 1, KB16x4_64_128, 0x1FFEC000, 0x1FFFC00F, 0x1FFF0000, 0x1FFF7800, 0},
    {0x463, "STM32F413xx/423xx", 0x20003000, 0x20050000, 0x08000000, 0x08180000, 1, KB16x4_64_128, 0x1FFFC000, 0x1FFFC00F, 0x1FFF0000, 0x1FFF7800, 0},
    // F7
    {0x452, "STM32F72xxx/73xxx", 0x20004000, 0x20040000, 0x08000000, 0x08080000, 1, KB16x4_64_128, 0x1FFF0000, 0x1FFF001F, 0x1FF00000, 0x1FF0EDC0, 0},
    {0x449, "STM32F74xxx/75xxx", 0x20004000, 0x20050000, 0x08000000, 0x08100000, 1, KB32x4_128_256, 0x1FFF0000, 0x1FFF001F, 0x1FF00000, 0x1FF0EDC0, 0},
    {0x451, "STM32F76xxx/77xxx", 0x20004000, 0x20080000, 0x08000000, 0x08200000, 1, KB32x4_128_256, 0x1FFF0000, 0x1FFF001F, 0x1FF00000, 0x1FF0EDC0, 0},
    // G0
    {0x466, "STM32G03xxx/04xxx", 0x20001000, 0x20002000, 0x08000000, 0x08010000, 1, PAGES(2 * K), 0x1FFF7800, 0x1FFF787F, 0x1FFF0000, 0x1FFF2000, kFlagFixEmptyFlag},
    {0x460, "STM32G07xxx/08xxx", 0x20002700, 0x20009000, 0x08000000, 0x08020000, 1, PAGES(2 * K), 0x1FFF7800, 0x1FFF787F, 0x1FFF0000, 0x1FFF7000, kFlagFixEmptyFlag},
    {0x467, "STM32G0B0/B1/C1xx", 0x20004000, 0x20024000, 0x08000000, 0x08080000, 1, PAGES(2 * K), 0x1FFF7800, 0x1FFF787F, 0x1FFF0000, 0x1FFF7000, kFlagFixEmptyFlag},
    {0x456, "STM32G05xxx/061xx", 0x20001000, 0x20004800, 0x08000000, 0x08010000, 1, PAGES(2 * K), 0x1FFF7800, 0x1FFF787F, 0x1FFF0000, 0x1FFF1000, kFlagFixEmptyFlag},
    // G4
    {0x468, "STM32G431xx/441xx", 0x20004000, 0x20005800, 0x08000000, 0x08020000, 1, PAGES(2 * K), 0x1FFF7800, 0x1FFF782F, 0x1FFF0000, 0x1FFF7000, kFlagFixEmptyFlag},
    {0x469, "STM32G47xxx/48xxx", 0x20004000, 0x20018000, 0x08000000, 0x08080000, 1, PAGES(2 * K), 0x1FFF7800, 0x1FFF782F, 0x1FFF0000, 0x1FFF7000, kFlagFixEmptyFlag},
    {0x479, "STM32G491xx/A1xx", 0x20004000, 0x2001C000, 0x08000000, 0x08080000, 1, PAGES(2 * K), 0x1FFF7800, 0x1FFF782F, 0x1FFF0000, 0x1FFF7000, kFlagFixEmptyFlag},
    // H7
    {0x450, "STM32H74xxx/75xxx", 0x20004100, 0x20020000, 0x08000000, 0x08200000, 1, PAGES(128 * K), 0x00000000, 0x00000000, 0x1FF00000, 0x1FF1E800, 0},
    // L0
    {0x457, "STM32L01xxx/02xxx", 0x20000800, 0x20000800, 0x08000000, 0x08004000, 32, PAGES(128), 0x1FF80000, 0x1FF8001F, 0x1FF00000, 0x1FF01000, kFlagNoMassErase},
    {0x425, "STM32L031xx/041xx", 0x20001000, 0x20002000, 0x08000000, 0x08008000, 32, PAGES(128), 0x1FF80000, 0x1FF8001F, 0x1FF00000, 0x1FF01000, kFlagNoMassErase},
    {0x417, "STM32L05xxx/06xxx", 0x20001000, 0x20002000, 0x08000000, 0x08010000, 32, PAGES(128), 0x1FF80000, 0x1FF8001F, 0x1FF00000, 0x1FF01000, kFlagNoMassErase},
    {0x447, "STM32L07xxx/08xxx", 0x20002000, 0x20005000, 0x08000000, 0x08030000, 32, PAGES(128), 0x1FF80000, 0x1FF8001F, 0x1FF00000, 0x1FF02000, kFlagNoMassErase},
    // L1
    {0x416, "STM32L1xxx6(8/B)", 0x20000800, 0x20004000, 0x08000000, 0x08020000, 16, PAGES(256), 0x1FF80000, 0x1FF8001F, 0x1FF00000, 0x1FF01000, kFlagNoMassErase},
    {0x429, "STM32L1xxx6(8/B)A", 0x20001000, 0x20008000, 0x08000000, 0x08020000, 16, PAGES(256), 0x1FF80000, 0x1FF8001F, 0x1FF00000, 0x1FF01000, kFlagNoMassErase},
    {0x427, "STM32L1xxxC", 0x20001000, 0x20008000, 0x08000000, 0x08040000, 16, PAGES(256), 0x1FF80000, 0x1FF8001F, 0x1FF00000, 0x1FF02000, kFlagNoMassErase},
    {0x436, "STM32L1xxxD", 0x20001000, 0x2000C000, 0x08000000, 0x08060000, 16, PAGES(256), 0x1FF80000, 0x1FF8009F, 0x1FF00000, 0x1FF02000, kFlagNoMassErase},
    {0x437, "STM32L1xxxE", 0x20001000, 0x20014000, 0x08000000, 0x08080000, 16, PAGES(256), 0x1FF80000, 0x1FF8009F, 0x1FF00000, 0x1FF02000, kFlagNoMassErase},
    // L4
    {0x464, "STM32L412xx/422xx", 0x20003100, 0x20008000, 0x08000000, 0x08020000, 1, PAGES(2 * K), 0x1FFF7800, 0x1FFF780F, 0x1FFF0000, 0x1FFF7000, kFlagFixEmptyFlag},
    {0x435, "STM32L43xxx/44xxx", 0x20003100, 0x2000C000, 0x08000000, 0x08040000, 1, PAGES(2 * K), 0x1FFF7800, 0x1FFF780F, 0x1FFF0000, 0x1FFF7000, kFlagFixEmptyFlag},
    {0x462, "STM32L45xxx/46xxx", 0x20003100, 0x20020000, 0x08000000, 0x08080000, 1, PAGES(2 * K), 0x1FFF7800, 0x1FFF780F, 0x1FFF0000, 0x1FFF7000, kFlagFixEmptyFlag},
    {0x415, "STM32L47xxx/48xxx", 0x20003100, 0x20018000, 0x08000000, 0x08100000, 1, PAGES(2 * K), 0x1FFF7800, 0x1FFFF80F, 0x1FFF0000, 0x1FFF7000, 0},
    {0x461, "STM32L496xx/4A6xx", 0x20003100, 0x20040000, 0x08000000, 0x08100000, 1, PAGES(2 * K), 0x1FFF7800, 0x1FFFF80F, 0x1FFF0000, 0x1FFF7000, 0},
    {0x470, "STM32L4Rxx/4Sxx", 0x20003200, 0x200A0000, 0x08000000, 0x08200000, 1, PAGES(4 * K), 0x1FF00000, 0x1FF0100F, 0x1FFF0000, 0x1FFF7000, 0},
    // Others
    {0x641, "Medium_Density PL", 0x20000200, 0x20005000, 0x08000000, 0x08020000, 4, PAGES(1 * K), 0x1FFFF800, 0x1FFFF80F, 0x1FFFF000, 0x1FFFF800, 0},
    {0x9a8, "STM32W-128K", 0x20000200, 0x20002000, 0x08000000, 0x08020000, 1, PAGES(1 * K), 0x08040800, 0x0804080F, 0x08040000, 0x08040800, 0},
    {0x9b0, "STM32W-256K", 0x20000200, 0x20004000, 0x08000000, 0x08040000, 4, PAGES(2 * K), 0x08040800, 0x0804080F, 0x08040000, 0x08040800, 0},
    {0, nullptr, 0, 0, 0, 0, 0, PAGES(0), 0, 0, 0, 0, 0},
};

#undef KB16x4_64_128
#undef KB32x4_128_256
#undef PAGES

// Size in bytes of the page with this number, counted from 0. With the 16/64/128 KiB list, page 4
// gives 64 KiB, and page 9 runs off the non-zero entries and gives 128 KiB. The page number is not
// checked against the end of the flash.
std::uint32_t page_size(const DeviceInfo& dev, std::uint32_t page)
{
    // Stays 0 only when the first entry is 0, as in the closing row. The loops in the
    // address_to_page functions advance by this result, so they must be given a real device row.
    std::uint32_t last = 0;
    // The index is tested before the entry is read, so a list that used all eight slots would end
    // there instead of being read past its end.
    for (std::uint32_t i = 0; i < dev.fl_ps.size() && dev.fl_ps[i] != 0; ++i) {
        last = dev.fl_ps[i];
        if (i == page)
            break;
    }
    // Holds either the entry of the page itself or, when the list ended first, the last size seen.
    return last;
}

} // namespace

// Points into constant static storage: it stays valid for the whole run and must not be freed.
const DeviceInfo* device_table() { return kDevices; }

// The result points into the table, so it stays valid for the whole run. Asking for id 0 gives
// null, because the closing row ends the search before it is compared.
const DeviceInfo* find_device(std::uint16_t id)
{
    for (const DeviceInfo* dev = kDevices; dev->id != 0; ++dev)
        if (dev->id == id)
            return dev;
    return nullptr;
}

// The HEX parser uses this as the limit for its padded image, so adding a row with a larger flash
// also raises the size of image it accepts. With the present rows the result is 2 MiB, from those
// that end at 0x08200000.
std::uint32_t largest_flash_size()
{
    std::uint32_t largest = 0;
    for (const DeviceInfo* dev = kDevices; dev->id != 0; ++dev)
        largest = std::max(largest, dev->fl_end - dev->fl_start);
    return largest;
}

// Adds up the sizes of all pages below the given one. With the 16/64/128 KiB list, page 5 is 4 *
// 16 KiB + 64 KiB = 0x20000 into the flash, so 0x08020000. The page count of the device gives
// fl_end, and larger numbers give addresses beyond it, which the caller has to reject or cut off.
std::uint32_t page_to_address(const DeviceInfo& dev, std::uint32_t page)
{
    // Summed in 64 bits so that a huge page number cannot wrap round to a low address that looks
    // valid.
    std::uint64_t address = dev.fl_start;
    for (std::uint32_t i = 0; i < page; ++i) {
        address += page_size(dev, i);
        // The result sticks at the highest 32-bit address, which lies above every fl_end in the
        // table. Returning here also bounds the loop: with 2 KiB pages it ends after about two
        // million steps, however large the page number is.
        if (address >= 0xFFFFFFFFu)
            return 0xFFFFFFFFu;
    }
    return static_cast<std::uint32_t>(address);
}

// Turns the end of a range into a page limit. With 16 KiB first pages, 0x08004000 gives 1 and
// 0x08004001 gives 2, so a page that is only partly covered still counts.
std::uint32_t address_to_page_up(const DeviceInfo& dev, std::uint32_t address)
{
    // An address equal to fl_end is accepted because range ends are exclusive; it gives the page
    // count of the whole device. The 0 returned for an outside address is also the result for
    // fl_start, so callers cannot tell the two apart.
    if (address < dev.fl_start || address > dev.fl_end)
        return 0;
    std::uint32_t page = 0;
    std::uint32_t at = dev.fl_start;
    // The last step may carry the running address past the target, and that is what counts the
    // partly covered page.
    while (at < address) {
        at += page_size(dev, page);
        ++page;
    }
    return page;
}

// Turns the start of a range into the page that contains it. With 16 KiB first pages, 0x08004001
// gives 1, where address_to_page_up gives 2; on a page boundary both agree. The upper end of the
// flash is not checked here, so callers do that first, as work_out_range does.
std::uint32_t address_to_page_down(const DeviceInfo& dev, std::uint32_t address)
{
    std::uint32_t page = 0;
    std::uint32_t at = dev.fl_start;
    // An address at or below the start of flash never enters the loop and gives page 0.
    while (at < address) {
        const std::uint32_t next = at + page_size(dev, page);
        // The target lies inside the current page, so that page is not counted as being below it.
        if (next > address)
            break;
        at = next;
        ++page;
    }
    return page;
}

} // namespace stm32
