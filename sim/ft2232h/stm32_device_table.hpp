#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ft2232h {

// A range of the STM32's address space, [start, end).
struct Stm32Area {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    bool contains(std::uint32_t address) const { return address >= start && address < end; }
    // The whole of [address, address + length) lies inside (length 0 counts as the address alone).
    bool holds(std::uint32_t address, std::uint32_t length) const
    {
        return contains(address) && std::uint64_t(address) + length <= end;
    }
    std::uint32_t size() const { return end - start; }
};

// How the flash interface programs: F2/F4 program bytes and can only clear bits (a 1 over a 0 silently stays
// 0); F0/F1 program half-words and refuse one that is not erased (PGERR, unless the new value is 0x0000).
// L0 programs 32-bit words and refuses one that is not erased (its erased state is 0x00000000; NOTZEROERR).
enum class Stm32ProgramRule { clear_bits, erased_halfwords_only, erased_words_only };

// Where protection lives in the option bytes as the bootloader reads them at the option-byte area.
struct Stm32OptionLayout {
    std::vector<std::uint8_t> defaults; // the whole area, factory state
    std::size_t rdp_offset = 0;
    std::uint8_t rdp_level0 = 0xAA;     // any other value is level 1 (0xCC, level 2, is not modelled)
    // Each option byte has its complement this many bytes further on (F0/F1: the next byte; L0: the upper
    // half-word of its 32-bit word); 0: no complements (F4).
    std::size_t complement_distance = 0;
    std::vector<std::size_t> wrp_offsets; // the write-protection bytes, lowest group first
    bool wrp_bit_set_protects = false;    // F0/F1/F4: a 0 bit protects; L0 (WPRMOD = 0): a 1 bit protects
    unsigned pages_per_wrp_bit = 1;
};

// Flash timing of one family (typical values).
struct Stm32FlashTiming {
    std::chrono::microseconds program_256_bytes{0};
    // Erase of one page or sector, by its size; the last row covers larger ones.
    std::vector<std::pair<std::uint32_t, std::chrono::microseconds>> page_erase;
    std::chrono::microseconds mass_erase{0};
    std::chrono::microseconds option_program{0};

    std::chrono::microseconds erase_time(std::uint32_t page_size) const;
};

// One STM32 product as its ROM bootloader presents itself on the USART.
struct Stm32Product {
    std::uint16_t id = 0;
    std::string name;
    std::uint8_t protocol_version = 0x31; // the USART protocol version Get and Get Version report
    std::vector<std::uint8_t> commands;   // as listed by Get
    Stm32Area flash;
    std::vector<std::uint32_t> page_sizes; // every page (F0/F1) or sector (F2/F4) in order
    Stm32Area sram;
    std::uint32_t bootloader_ram_end = 0; // the bootloader works in SRAM below this; writes there are refused
    Stm32Area system_memory;
    Stm32Area option_bytes;
    Stm32Area otp;                        // empty where the product has none
    Stm32OptionLayout options;
    Stm32ProgramRule program_rule = Stm32ProgramRule::clear_bits;
    std::uint8_t erased_byte = 0xFF;      // what erased flash reads (L0/L1: 0x00)
    // Extended Erase's special codes (0xFFFF global, 0xFFFE/0xFFFD bank); false: they answer NACK and the host
    // erases page by page (L0).
    bool global_erase = true;
    Stm32FlashTiming timing;
    // Read and Write Memory under readout protection answer two NACKs instead of one.
    bool rdp_double_nack = false;
    // The flash interface sits at 0x40022000, so the option-reload reset routine's store to 0x40022010
    // reloads the option bytes and resets the chip (F0/F1/F3); elsewhere that address is not the flash
    // interface and the routine only loops.
    bool flash_interface_at_40022000 = false;

    bool offers(std::uint8_t command) const;
    std::uint32_t page_start(std::size_t page) const;
    // The page holding `address` (which must be in the flash).
    std::size_t page_of(std::uint32_t address) const;
};

// The product with this id, or an exception naming the ids that exist.
const Stm32Product& find_stm32_product(std::uint16_t id);

} // namespace ft2232h
