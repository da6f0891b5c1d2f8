#pragma once

#include "sim/ft2232h/channel_device.hpp"
#include "sim/ft2232h/flash_store.hpp"
#include "sim/ft2232h/spi_nor_chips.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace ft2232h {

// Faults a flash chip can have (the wiring entry's "faults" object).
struct SpiNorFaults {
    bool stuck_busy = false;                       // a program or erase never finishes (BUSY stays 1)
    bool not_answering = false;                    // dead chip: ignores everything, never drives MISO
    std::optional<std::uint32_t> flip_read_address; // this byte reads back with `flip_read_mask` inverted
    std::uint8_t flip_read_mask = 0x01;
};

// A W25Q-style serial NOR flash at the level of its pins, in SPI mode 0 or 3: MOSI is sampled on the rising
// clock edge, MISO changes on the falling edge, a command starts when chip select falls, and program, erase and
// the other write commands take effect when chip select rises after a whole number of bytes. Commands:
// 03 read, 0B fast read, 05 read status, 06/04 write enable/disable, 02 page program, 20/52/D8 4/32/64 KiB
// erase, C7/60 chip erase, 9F JEDEC id, 90 manufacturer/device id, B9 deep power-down, AB release (and
// device id). Anything else is ignored, as on the real part. While BUSY only 05 is accepted; in deep
// power-down only AB.
class SpiNorFlash {
public:
    // `real_timing`: BUSY lasts the part's typical times; otherwise operations finish at once.
    SpiNorFlash(const SpiNorChip& chip, std::unique_ptr<FlashStore> store, bool real_timing, SpiNorFaults faults);

    void select(Clock::time_point now);
    void deselect(Clock::time_point now);
    void clock_rising(bool mosi, Clock::time_point now);
    void clock_falling();
    // The level on the flash's data output: true (high) also when it does not drive the line.
    bool miso() const { return m_miso; }

    bool busy(Clock::time_point now) const;
    std::uint8_t status(Clock::time_point now) const;
    bool deep_power_down() const { return m_deep_power_down; }
    // Page programs started since power-up (for the "unplug mid-program" fault of the board).
    int page_programs() const { return m_page_programs; }
    // The array as another bus master (the FPGA) reads it with plain read commands, or nothing when the chip
    // would not answer a read now (busy, deep power-down, dead).
    std::optional<std::span<const std::uint8_t>> readable_array(Clock::time_point now) const;
    const SpiNorChip& chip() const { return m_chip; }

private:
    enum class Command { none, ignored, read, fast_read, read_status, write_enable, write_disable,
                         page_program, erase_4k, erase_32k, erase_64k, erase_chip, jedec_id, manufacturer_id,
                         power_down, release };

    void byte_complete(std::uint8_t value, Clock::time_point now);
    Command accept(std::uint8_t opcode, Clock::time_point now) const;
    void output(std::uint8_t value);
    std::uint8_t read_array(std::uint32_t address) const;
    void finish_command(Clock::time_point now);
    void start_operation(std::chrono::microseconds duration, Clock::time_point now);
    void erase(std::uint32_t address, std::uint32_t block);

    const SpiNorChip m_chip;
    std::unique_ptr<FlashStore> m_store;
    bool m_real_timing;
    SpiNorFaults m_faults;

    // Persistent between commands.
    bool m_write_enabled = false;
    bool m_deep_power_down = false;
    bool m_stuck = false;
    Clock::time_point m_busy_until{};
    int m_page_programs = 0;

    // The command in progress (chip selected).
    bool m_selected = false;
    Command m_command = Command::none;
    int m_bits = 0;           // bits clocked in since chip select fell
    std::uint8_t m_shift = 0; // the byte being clocked in
    int m_bytes = 0;          // whole bytes clocked in, opcode included
    std::uint32_t m_address = 0;
    std::array<std::uint8_t, 256> m_page{};
    std::array<bool, 256> m_page_written{};
    bool m_id_toggle = false;

    // Output shifter: the byte being shifted out and the next bit to drive (-1: nothing to drive).
    std::uint8_t m_out = 0xFF;
    int m_out_bit = -1;
    bool m_miso = true;
};

} // namespace ft2232h
