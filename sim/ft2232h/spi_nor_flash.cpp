/*
 * Models a serial flash chip edge by edge: select() clears the per-command state, clock_rising()
 * gathers MOSI bits into bytes, and byte_complete() takes the first byte as the opcode and the
 * rest as address, dummy or data. Replies are loaded into a one-byte shifter that clock_falling()
 * empties onto MISO. Changes to the stored array, the write enable latch and deep power-down wait
 * for deselect(), which judges the command by its byte count. Time comes in only through the `now`
 * arguments, so callers should pass times that do not run backwards.
 */
#include "sim/ft2232h/spi_nor_flash.hpp"

#include <algorithm>

namespace ft2232h {

namespace {

constexpr std::uint8_t kStatusBusy = 0x01, kStatusWriteEnabled = 0x02;
constexpr std::uint32_t kPage = 256;

} // namespace

SpiNorFlash::SpiNorFlash(const SpiNorChip& chip, std::unique_ptr<FlashStore> store, bool real_timing,
                         SpiNorFaults faults)
    : m_chip(chip), m_store(std::move(store)), m_real_timing(real_timing), m_faults(faults)
{
}

// Busy is worked out from the clock on demand, so nothing has to run when an operation ends. Once
// m_stuck is set no code here clears it, and the chip stays busy for good.
bool SpiNorFlash::busy(Clock::time_point now) const
{
    return m_stuck || now < m_busy_until;
}

std::uint8_t SpiNorFlash::status(Clock::time_point now) const
{
    // The write enable latch stays set while the operation runs and clears when it ends.
    if (busy(now))
        return kStatusBusy | kStatusWriteEnabled;
    return m_write_enabled ? kStatusWriteEnabled : 0;
}

// The span points into the store and copies nothing, so it shows later programs and erases too.
// The check holds only for `now`; ask again before a later read.
std::optional<std::span<const std::uint8_t>> SpiNorFlash::readable_array(Clock::time_point now) const
{
    if (m_faults.not_answering || m_deep_power_down || busy(now))
        return std::nullopt;
    return std::span<const std::uint8_t>(m_store->bytes());
}

void SpiNorFlash::select(Clock::time_point now)
{
    (void)now;
    m_selected = true;
    m_command = Command::none;
    m_bits = 0;
    m_shift = 0;
    m_bytes = 0;
    m_address = 0;
    // Only the flags are cleared. Old bytes may remain in m_page, but programming looks at an
    // entry only when its flag is set.
    m_page_written.fill(false);
    m_out_bit = -1;
}

void SpiNorFlash::deselect(Clock::time_point now)
{
    if (!m_selected)
        return;
    m_selected = false;
    m_out_bit = -1;
    m_miso = true; // the output goes high-impedance; the pull-up reads 1
    // Write commands run only when chip select rises after a whole number of bytes.
    if (m_bits % 8 == 0)
        finish_command(now);
    else if (m_command == Command::release)
        m_deep_power_down = false; // 0xAB wakes the chip even when the id read stops mid-byte
    m_command = Command::none;
}

// A chip that does not answer counts no bits, so its command stays at none and deselect() has
// nothing to carry out.
void SpiNorFlash::clock_rising(bool mosi, Clock::time_point now)
{
    if (!m_selected || m_faults.not_answering)
        return;
    m_shift = static_cast<std::uint8_t>((m_shift << 1) | (mosi ? 1 : 0));
    if (++m_bits % 8 == 0)
        byte_complete(m_shift, now);
}

void SpiNorFlash::clock_falling()
{
    if (!m_selected)
        return;
    // With nothing loaded the line reads high. This also covers SPI mode 3, where a falling edge
    // comes before the first bit has been sampled.
    if (m_out_bit < 0) {
        m_miso = true;
        return;
    }
    m_miso = (m_out >> m_out_bit) & 1;
    --m_out_bit;
}

// Called on the rising edge that completes a byte, so the top bit appears on the next falling edge
// and the host samples it as the first bit of the following byte.
void SpiNorFlash::output(std::uint8_t value)
{
    m_out = value;
    m_out_bit = 7;
}

// Addresses wrap at the end of the array: on a 2 MiB part, 0x200000 reads byte 0. The flip fault
// alters the returned value only and leaves the store as it was.
std::uint8_t SpiNorFlash::read_array(std::uint32_t address) const
{
    std::uint8_t value = m_store->bytes()[address % m_chip.size_bytes];
    if (m_faults.flip_read_address && *m_faults.flip_read_address == address % m_chip.size_bytes)
        value ^= m_faults.flip_read_mask;
    return value;
}

// Decided once, when the opcode is complete. A command ignored because the chip was busy stays
// ignored until the next select, even if the operation ends meanwhile.
SpiNorFlash::Command SpiNorFlash::accept(std::uint8_t opcode, Clock::time_point now) const
{
    if (m_deep_power_down)
        return opcode == 0xAB ? Command::release : Command::ignored;
    if (busy(now))
        return opcode == 0x05 ? Command::read_status : Command::ignored;
    switch (opcode) {
    case 0x03: return Command::read;
    case 0x0B: return Command::fast_read;
    case 0x05: return Command::read_status;
    case 0x06: return Command::write_enable;
    case 0x04: return Command::write_disable;
    case 0x02: return Command::page_program;
    case 0x20: return Command::erase_4k;
    case 0x52: return Command::erase_32k;
    case 0xD8: return Command::erase_64k;
    case 0xC7:
    case 0x60: return Command::erase_chip;
    case 0x9F: return Command::jedec_id;
    case 0x90: return Command::manufacturer_id;
    case 0xB9: return Command::power_down;
    case 0xAB: return Command::release;
    default: return Command::ignored;
    }
}

void SpiNorFlash::byte_complete(std::uint8_t value, Clock::time_point now)
{
    const int index = m_bytes++; // 0 = opcode
    if (index == 0) {
        m_command = accept(value, now);
        // These two replies follow the opcode directly, so their first byte must be loaded now;
        // the other replying commands wait for address or dummy bytes.
        if (m_command == Command::read_status)
            output(status(now));
        else if (m_command == Command::jedec_id)
            output(m_chip.jedec_id[0]);
        return;
    }
    const bool address_byte = index <= 3;
    if (address_byte)
        m_address = (m_address << 8) | value;
    switch (m_command) {
    case Command::read_status: output(status(now)); break; // read continuously while selected
    case Command::jedec_id:
        if (index < 3)
            output(m_chip.jedec_id[static_cast<std::size_t>(index)]);
        break; // after the three bytes the output is released
    case Command::read:
        // Index 3 is the last address byte, so the first data byte is loaded there without
        // advancing. Each later byte steps the address first, which lets a read run on for as long
        // as the clock does.
        if (index >= 3) {
            if (index > 3)
                ++m_address;
            output(read_array(m_address));
        }
        break;
    case Command::fast_read: // one dummy byte after the address
        if (index >= 4) {
            if (index > 4)
                ++m_address;
            output(read_array(m_address));
        }
        break;
    case Command::release: // three dummy bytes, then the device id for as long as the clock runs
        if (index >= 3)
            output(m_chip.device_id);
        break;
    case Command::manufacturer_id:
        if (index >= 3) {
            // Bit 0 of the address picks which id comes first: address 0 gives manufacturer then
            // device, address 1 the reverse, and the two alternate from there.
            m_id_toggle = index == 3 ? (m_address & 1) != 0 : !m_id_toggle;
            output(m_id_toggle ? m_chip.device_id : m_chip.jedec_id[0]);
        }
        break;
    case Command::page_program:
        if (!address_byte) {
            // Data beyond the page end wraps to the page start; with more than 256 bytes the last 256 win.
            const std::uint32_t offset = (m_address + static_cast<std::uint32_t>(index - 4)) % kPage;
            m_page[offset] = value;
            m_page_written[offset] = true;
        }
        break;
    default: break;
    }
}

// Uses up the write enable, so each program or erase needs its own 0x06 beforehand. Without real
// timing the end equals `now`, and busy(now) is already false unless the chip is stuck.
void SpiNorFlash::start_operation(std::chrono::microseconds duration, Clock::time_point now)
{
    m_busy_until = now + (m_real_timing ? duration : std::chrono::microseconds(0));
    m_stuck = m_faults.stuck_busy;
    m_write_enabled = false; // status() shows it set until the operation ends
}

void SpiNorFlash::erase(std::uint32_t address, std::uint32_t block)
{
    // The mask needs `block` to be a power of two. For 4096, address 0x012345 gives start
    // 0x012000; a chip erase passes the whole size and gets 0.
    const std::uint32_t start = (address % m_chip.size_bytes) & ~(block - 1);
    auto bytes = m_store->bytes();
    std::fill(bytes.begin() + start, bytes.begin() + start + block, 0xFF);
}

void SpiNorFlash::finish_command(Clock::time_point now)
{
    const bool plain = m_bytes == 1;       // the opcode alone
    const bool addressed = m_bytes == 4;   // opcode and a 24-bit address, nothing more
    switch (m_command) {
    case Command::write_enable:
        if (plain)
            m_write_enabled = true;
        break;
    case Command::write_disable:
        if (plain)
            m_write_enabled = false;
        break;
    case Command::power_down:
        if (plain)
            m_deep_power_down = true;
        break;
    case Command::release: m_deep_power_down = false; break;
    case Command::page_program: {
        // Needs the opcode, three address bytes and at least one data byte. Otherwise nothing
        // starts and the write enable latch stays set.
        if (!m_write_enabled || m_bytes < 5)
            break;
        ++m_page_programs;
        start_operation(m_chip.page_program, now);
        if (m_stuck)
            break; // never completes
        // Programming can only clear bits.
        auto bytes = m_store->bytes();
        const std::uint32_t page = (m_address % m_chip.size_bytes) & ~(kPage - 1);
        // The array changes at once, though the chip may count as busy for longer; reads are
        // refused until then, so the early change stays hidden. Unwritten offsets keep their
        // value, and 0xF0 programmed with 0x3C becomes 0x30.
        for (std::uint32_t i = 0; i < kPage; ++i)
            if (m_page_written[i])
                bytes[page + i] &= m_page[i];
        break;
    }
    case Command::erase_4k:
    case Command::erase_32k:
    case Command::erase_64k: {
        if (!m_write_enabled || !addressed)
            break;
        const auto [block, time] = m_command == Command::erase_4k    ? std::pair{4096u, m_chip.erase_4k}
                                   : m_command == Command::erase_32k ? std::pair{32768u, m_chip.erase_32k}
                                                                     : std::pair{65536u, m_chip.erase_64k};
        start_operation(time, now);
        if (!m_stuck)
            erase(m_address, block);
        break;
    }
    case Command::erase_chip:
        if (!m_write_enabled || !plain)
            break;
        start_operation(m_chip.erase_chip, now);
        if (!m_stuck)
            erase(0, m_chip.size_bytes);
        break;
    default: break;
    }
}

} // namespace ft2232h
