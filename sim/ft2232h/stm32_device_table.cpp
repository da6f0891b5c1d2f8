#include "sim/ft2232h/stm32_device_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace ft2232h {

using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

std::vector<std::uint32_t> repeated(std::size_t count, std::uint32_t size)
{
    return std::vector<std::uint32_t>(count, size);
}

std::vector<std::uint32_t> f4_sectors()
{
    // RM0090: sectors 0-3 of 16 KB, sector 4 of 64 KB, sectors 5-11 of 128 KB (1 MB, single bank).
    auto sizes = repeated(4, 16 * 1024);
    sizes.push_back(64 * 1024);
    const auto large = repeated(7, 128 * 1024);
    sizes.insert(sizes.end(), large.begin(), large.end());
    return sizes;
}

// F0/F1 option bytes (RM0091, RM0008): half-words of value and complement; RDP, USER, Data0, Data1, WRP0-3.
std::vector<std::uint8_t> f0_option_defaults(std::uint8_t rdp_level0)
{
    return {rdp_level0, static_cast<std::uint8_t>(~rdp_level0), 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
            0xFF,       0x00,                                      0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
}

// STM32L07x/L08x (category 5, 192 KB), the product with more erase pages than one erase command takes.
// - Get / Get Version: USART protocol v3.1 with the v3.1 command set (AN3155; AN2606 lists USART1/USART2 for
//   this family), Extended Erase only.
// - Memory map (RM0377, STM32L072xZ data sheet): flash 0x08000000-0x08030000 in 128-byte pages (1536 of them,
//   two banks of 96 KB numbered on), SRAM 20 KB at 0x20000000, option bytes 0x1FF80000-0x1FF8001F; system
//   memory 0x1FF00000-0x1FF02000 and bootloader RAM below 0x20002000 (AN2606). The data EEPROM at 0x08080000
//   is not modelled (its addresses answer NACK).
// - Flash (RM0377): erased state 0x00; a word is programmed only when it reads 0 (else NOTZEROERR and nothing
//   is written); write protection per 4 KB sector (32 pages), WRP bit 1 = protected while WPRMOD is 0; each
//   option half-word is followed by its complement in the upper half of its 32-bit word; RDP 0xAA = level 0.
// - Timing (data sheet, "Flash memory and data EEPROM characteristics"): a word or half-page program and a
//   page erase each take 3.2 ms typical. The bootloader's programming unit is not documented: taken as words,
//   so 256 bytes take 64 x 3.2 ms. The readout-unprotect mass erase is taken as every page's erase
//   (1536 x 3.2 ms; no figure published). Option bytes: 8 words of 3.2 ms.
// - No mass erase through the bootloader (the host's device table flags L0 as page erase only): the special
//   Extended Erase codes answer NACK.
// - The flash interface sits at 0x40022000 but 0x40022010 is PRGKEYR, not an option-reload request, so the
//   option-reload reset routine does not reset this part.
Stm32Product l07x()
{
    Stm32Product l0;
    l0.id = 0x447;
    l0.name = "STM32L07xxx/08xxx";
    l0.protocol_version = 0x31;
    l0.commands = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92};
    l0.flash = {0x08000000, 0x08030000};
    l0.page_sizes = repeated(1536, 128);
    l0.sram = {0x20000000, 0x20005000};
    l0.bootloader_ram_end = 0x20002000;
    l0.system_memory = {0x1FF00000, 0x1FF02000};
    l0.option_bytes = {0x1FF80000, 0x1FF80020};
    // Words: RDP (0xAA) with WPRMOD 0; USER (BOR off, IWDG by software, no reset on stop/standby, nBOOT1);
    // WRP1, WRP2, WRP3 (16 sectors each, none protected); two reserved words. Upper half-words: complements.
    l0.options.defaults = {0xAA, 0x00, 0x55, 0xFF, 0x70, 0x80, 0x8F, 0x7F, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF,
                           0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
    l0.options.rdp_offset = 0;
    l0.options.complement_distance = 2;
    l0.options.wrp_offsets = {8, 9, 12, 13, 16, 17};
    l0.options.wrp_bit_set_protects = true;
    l0.options.pages_per_wrp_bit = 32;
    l0.program_rule = Stm32ProgramRule::erased_words_only;
    l0.erased_byte = 0x00;
    l0.global_erase = false;
    l0.timing = {microseconds(64 * 3200), {{128, microseconds(3200)}}, microseconds(1536 * 3200), microseconds(8 * 3200)};
    return l0;
}

// The products the virtual STM32 can be. Sources: AN2606 (bootloader RAM, system memory, bootloader
// versions), AN3155 (protocol 3.1 command set: Extended Erase only; protocol 2.2 of the F1: Erase only),
// RM0090 (F40x/41x flash and option bytes), RM0091 (F05x), RM0008 (F10x medium density), datasheet flash
// timing (F4 byte programming at 2.7 V: 256 bytes about 4.1 ms; F0/F1 half-word about 53 us).
std::vector<Stm32Product> make_products()
{
    std::vector<Stm32Product> products;

    Stm32Product f4;
    f4.id = 0x413;
    f4.name = "STM32F40xxx/41xxx";
    f4.protocol_version = 0x31;
    f4.commands = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92};
    f4.flash = {0x08000000, 0x08100000};
    f4.page_sizes = f4_sectors();
    f4.sram = {0x20000000, 0x20020000};
    f4.bootloader_ram_end = 0x20002000;
    f4.system_memory = {0x1FFF0000, 0x1FFF7800};
    f4.option_bytes = {0x1FFFC000, 0x1FFFC010};
    f4.otp = {0x1FFF7800, 0x1FFF7A10};
    // USER, RDP at 0x1FFFC000; nWRP (one bit per sector, 12 sectors) at 0x1FFFC008.
    f4.options.defaults = {0xEC, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    f4.options.rdp_offset = 1;
    f4.options.wrp_offsets = {8, 9};
    f4.options.pages_per_wrp_bit = 1;
    f4.program_rule = Stm32ProgramRule::clear_bits;
    f4.timing = {microseconds(4100),
                 {{16 * 1024, milliseconds(400)}, {64 * 1024, milliseconds(1200)}, {128 * 1024, milliseconds(2000)}},
                 milliseconds(16000),
                 milliseconds(20)};
    f4.rdp_double_nack = true;
    products.push_back(f4);

    Stm32Product f0;
    f0.id = 0x440;
    f0.name = "STM32F030x8/F05xxx";
    f0.protocol_version = 0x31;
    f0.commands = f4.commands;
    f0.flash = {0x08000000, 0x08010000};
    f0.page_sizes = repeated(64, 1024);
    f0.sram = {0x20000000, 0x20002000};
    f0.bootloader_ram_end = 0x20000800;
    f0.system_memory = {0x1FFFEC00, 0x1FFFF800};
    f0.option_bytes = {0x1FFFF800, 0x1FFFF810};
    f0.options.defaults = f0_option_defaults(0xAA);
    f0.options.rdp_offset = 0;
    f0.options.complement_distance = 1;
    f0.options.wrp_offsets = {8, 10}; // 16 bits of 4 pages each cover the 64 KB
    f0.options.pages_per_wrp_bit = 4;
    f0.program_rule = Stm32ProgramRule::erased_halfwords_only;
    f0.timing = {microseconds(6800), {{1024, milliseconds(30)}}, milliseconds(30), milliseconds(10)};
    f0.rdp_double_nack = true;
    f0.flash_interface_at_40022000 = true;
    products.push_back(f0);

    Stm32Product f1;
    f1.id = 0x410;
    f1.name = "STM32F10xxx Medium-density";
    f1.protocol_version = 0x22;
    f1.commands = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43, 0x63, 0x73, 0x82, 0x92};
    f1.flash = {0x08000000, 0x08020000};
    f1.page_sizes = repeated(128, 1024);
    f1.sram = {0x20000000, 0x20005000};
    f1.bootloader_ram_end = 0x20000200;
    f1.system_memory = {0x1FFFF000, 0x1FFFF800};
    f1.option_bytes = {0x1FFFF800, 0x1FFFF810};
    f1.options.defaults = f0_option_defaults(0xA5); // the F1 unlocks with RDP key 0xA5
    f1.options.rdp_offset = 0;
    f1.options.rdp_level0 = 0xA5;
    f1.options.complement_distance = 1;
    f1.options.wrp_offsets = {8, 10, 12, 14};
    f1.options.pages_per_wrp_bit = 4;
    f1.program_rule = Stm32ProgramRule::erased_halfwords_only;
    f1.timing = {microseconds(6700), {{1024, milliseconds(30)}}, milliseconds(30), milliseconds(10)};
    f1.flash_interface_at_40022000 = true;
    products.push_back(f1);

    products.push_back(l07x());
    return products;
}

} // namespace

microseconds Stm32FlashTiming::erase_time(std::uint32_t page_size) const
{
    for (const auto& [size, time] : page_erase)
        if (page_size <= size)
            return time;
    return page_erase.empty() ? microseconds(0) : page_erase.back().second;
}

bool Stm32Product::offers(std::uint8_t command) const
{
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

std::uint32_t Stm32Product::page_start(std::size_t page) const
{
    std::uint32_t address = flash.start;
    for (std::size_t i = 0; i < page && i < page_sizes.size(); ++i)
        address += page_sizes[i];
    return address;
}

std::size_t Stm32Product::page_of(std::uint32_t address) const
{
    std::uint32_t start = flash.start;
    for (std::size_t i = 0; i < page_sizes.size(); ++i) {
        if (address < start + page_sizes[i])
            return i;
        start += page_sizes[i];
    }
    return page_sizes.size();
}

const Stm32Product& find_stm32_product(std::uint16_t id)
{
    static const std::vector<Stm32Product> products = make_products();
    for (const auto& p : products)
        if (p.id == id)
            return p;
    std::string known;
    for (const auto& p : products)
        known += fmt::format("{}0x{:03x}", known.empty() ? "" : ", ", p.id);
    throw std::runtime_error(fmt::format("no virtual STM32 with product id 0x{:03x} (known: {})", id, known));
}

} // namespace ft2232h
