/*
 * Acts out the serial protocol of an STM32 ROM bootloader, turning received characters into
 * operations on Stm32Memory and answers through the host. take() collects characters until the
 * field has m_need of them, then calls the handler in m_stage. A handler asks for the next field
 * with expect(); if it does not, the next field is read as a new command. m_now is the time of the
 * current step and stamps the answers, while work() moves it on for slow operations. start() must
 * run before a new session, since it returns to waiting for 0x7F.
 */
#include "sim/ft2232h/stm32_bootloader.hpp"

#include <algorithm>
#include <array>

namespace ft2232h {

namespace {

constexpr std::uint8_t kAck = 0x79, kNack = 0x1F, kSync = 0x7F;
constexpr std::uint8_t kGet = 0x00, kGetVersion = 0x01, kGetId = 0x02, kReadMemory = 0x11, kGo = 0x21,
                       kWriteMemory = 0x31, kErase = 0x43, kExtendedErase = 0x44, kWriteProtect = 0x63,
                       kWriteUnprotect = 0x73, kReadoutProtect = 0x82, kReadoutUnprotect = 0x92,
                       kGetChecksum = 0xA1;

// Most pages one Extended Erase command may name. AN3155 gives no figure for it;
// the bootloader keeps the page list in its RAM, and hosts split longer erases into commands of at most 511
// pages. Taken as 512 (not confirmed on a chip): a longer list is received and answered NACK, nothing erased.
constexpr unsigned kMostExtendedErasePages = 512;

// The reset routines a host loads into SRAM (Thumb code as flashing tools commonly use it). The CPU model
// recognises them by their bytes: they store 0x05FA0004 into AIRCR (0xE000ED0C), directly, after an option
// reload request to 0x40022010, or after fixing the flash-empty flag.
constexpr std::array<std::uint8_t, 16> kResetRoutine = {0x01, 0x49, 0x02, 0x4A, 0x0A, 0x60, 0xFE, 0xE7,
                                                        0x0C, 0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA, 0x05};
constexpr std::array<std::uint8_t, 16> kOptionReloadRoutine = {0x01, 0x49, 0x02, 0x4A, 0x0A, 0x60, 0xFE, 0xE7,
                                                               0x10, 0x20, 0x02, 0x40, 0x00, 0x20, 0x00, 0x00};
constexpr std::array<std::uint8_t, 56> kFlashEmptyResetRoutine = {
    0x08, 0x48, 0x00, 0x68, 0x01, 0x30, 0x41, 0x1E, 0x88, 0x41, 0x07, 0x49, 0x07, 0x4A, 0x0B, 0x68,
    0x13, 0x40, 0x5C, 0x1E, 0xA3, 0x41, 0x98, 0x42, 0x00, 0xD1, 0x0A, 0x60, 0x04, 0x48, 0x05, 0x49,
    0x01, 0x60, 0xFE, 0xE7, 0x00, 0x00, 0x00, 0x08, 0x10, 0x20, 0x02, 0x40, 0x00, 0x00, 0x02, 0x00,
    0x0C, 0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA, 0x05};

// Doubles as the protocol checksum: address bytes 08 00 40 00 give 48. An empty span gives 0.
std::uint8_t xor_of(std::span<const std::uint8_t> bytes)
{
    std::uint8_t x = 0;
    for (std::uint8_t b : bytes)
        x ^= b;
    return x;
}

// Needs at least four bytes; longer fields are fine, as the address fields carry their checksum
// fifth.
std::uint32_t big_endian(std::span<const std::uint8_t> b)
{
    return (std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

// A failed read counts as no match, so a routine that would run past the end of its memory is not
// recognised.
template <std::size_t N>
bool code_is(const Stm32Memory& memory, std::uint32_t address, const std::array<std::uint8_t, N>& routine)
{
    std::array<std::uint8_t, N> code{};
    return memory.read(address, code) && code == routine;
}

} // namespace

// Works on whole 32-bit words, low byte first, shifting out the top bit with no final inversion.
// One to three bytes left at the end are ignored, so callers pass multiples of four; an empty span
// returns 0xFFFFFFFF.
std::uint32_t stm32_crc(std::span<const std::uint8_t> bytes)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
        crc ^= bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (std::uint32_t(bytes[i + 3]) << 24);
        for (int bit = 0; bit < 32; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

Stm32Bootloader::Stm32Bootloader(Stm32Memory& memory, Stm32BootloaderHost& host, Stm32BootloaderFaults faults,
                                 bool timing)
    : m_memory(memory), m_product(memory.product()), m_host(host), m_faults(faults), m_timing(timing)
{
}

void Stm32Bootloader::start()
{
    m_synchronised = false;
    m_field.clear();
    m_field_spoiled = false;
    m_need = 2;
    m_stage = &Stm32Bootloader::on_command;
    m_held.reset();
    m_in_command = false;
}

void Stm32Bootloader::receive(const WireByte& byte, Clock::time_point at)
{
    // The held character comes first to keep the order. Handling it may start new work, which is
    // why the busy test follows the poll.
    poll(at);
    if (at < m_busy_until) {
        if (!m_held) // the USART holds one character; later ones overrun it and are lost
            m_held = byte;
        return;
    }
    m_now = at;
    take(byte);
}

void Stm32Bootloader::poll(Clock::time_point now)
{
    if (m_held && now >= m_busy_until) {
        const WireByte held = *m_held;
        m_held.reset();
        // The held character is handled at the moment the work ended, not at the time of the poll,
        // so answer times do not depend on how often poll() is called.
        m_now = m_busy_until;
        take(held);
    }
}

void Stm32Bootloader::take(const WireByte& byte)
{
    if (!m_synchronised) {
        // Autobaud: the bootloader measures the 0x7F pattern on the line; anything else is not a start.
        if (byte.value == kSync && !byte.framing_error) {
            m_synchronised = true;
            ack();
        }
        return;
    }
    // Only a 0x7F at the start of a command is answered alone, without a second byte. As the
    // second byte it is the complement of 0x80 and is collected as usual.
    if (m_stage == &Stm32Bootloader::on_command && m_field.empty() && byte.value == kSync) {
        m_in_command = false;
        nack(); // a second synchronisation byte is taken for an unknown command
        return;
    }
    m_field.push_back(byte.value);
    m_field_spoiled = m_field_spoiled || byte.parity_error || byte.framing_error;
    if (m_field.size() < m_need)
        return;
    // The field is moved out and the state set back to awaiting a command before the handler runs.
    // Handlers may therefore refill m_field and call expect(), and one that merely answers NACK
    // leaves the protocol ready for a new command.
    const std::vector<std::uint8_t> field = std::move(m_field);
    m_field.clear();
    const bool spoiled = m_field_spoiled;
    m_field_spoiled = false;
    const Stage stage = m_stage;
    m_stage = &Stm32Bootloader::on_command;
    m_need = 2;
    // A command pair damaged on the line must not mark the previous command's log entry as
    // refused.
    if (stage == &Stm32Bootloader::on_command)
        m_in_command = false;
    // Parity and framing errors are answered once the field is complete, so the bytes still to
    // come are not mistaken for a new command.
    if (spoiled)
        nack();
    else
        (this->*stage)(field);
}

// `count` is the full field size, including bytes a handler has already put back into m_field.
void Stm32Bootloader::expect(std::size_t count, Stage stage)
{
    m_need = count;
    m_stage = stage;
}

void Stm32Bootloader::send(std::initializer_list<std::uint8_t> bytes)
{
    m_host.send({bytes.begin(), bytes.size()}, m_now);
}

void Stm32Bootloader::send(const std::vector<std::uint8_t>& bytes)
{
    m_host.send(bytes, m_now);
}

void Stm32Bootloader::nack()
{
    if (m_in_command)
        m_log.back().refused = true;
    send({kNack});
}

// Moves m_now forward, so repeated calls add up and a later ack() carries the finishing time.
// Characters arriving before m_busy_until are held or lost.
void Stm32Bootloader::work(std::chrono::microseconds duration)
{
    if (!m_timing)
        return;
    m_now += duration;
    m_busy_until = m_now;
}

void Stm32Bootloader::protected_nack()
{
    nack();
    if (m_product.rdp_double_nack)
        nack();
}

// Expects five bytes: a 32-bit value, high byte first, and its XOR. `address` is written even when
// the checksum fails, so use it only after a true result.
bool Stm32Bootloader::address_field(std::span<const std::uint8_t> field, std::uint32_t& address) const
{
    address = big_endian(field);
    return xor_of(field.first(4)) == field[4];
}

void Stm32Bootloader::on_command(std::span<const std::uint8_t> d)
{
    const std::uint8_t command = d[0];
    // A command is sent with its complement, for example 11 EE. A mismatch is refused before any
    // log entry is made.
    if (d[1] != static_cast<std::uint8_t>(~command))
        return nack();
    // Logged ahead of the support and protection checks, so that nack() can mark this entry as
    // refused.
    m_log.emplace_back().command = command;
    m_in_command = true;
    if (!m_product.offers(command))
        return nack();
    const bool locked = m_memory.readout_protected();
    switch (command) {
    case kGet: {
        std::vector<std::uint8_t> reply(m_product.commands.size() + 4);
        reply[0] = kAck;
        reply[1] = static_cast<std::uint8_t>(m_product.commands.size());
        // The protocol gives the number of following bytes less one. Version plus commands is one
        // more than the command count, so 11 commands send 11.
        reply[2] = m_product.protocol_version;
        std::copy(m_product.commands.begin(), m_product.commands.end(), reply.begin() + 3);
        reply.back() = kAck;
        return send(reply);
    }
    case kGetVersion: return send({kAck, m_product.protocol_version, 0x00, 0x00, kAck});
    case kGetId:
        return send({kAck, 0x01, static_cast<std::uint8_t>(m_product.id >> 8),
                     static_cast<std::uint8_t>(m_product.id & 0xFF), kAck});
    case kReadoutUnprotect:
        // Allowed under protection: it is the way out. Mass erase, then level 0, then a reset.
        ack();
        // The contents go before the protection is lifted, so no state exists in which the old
        // flash could be read.
        m_memory.erase_all();
        work(m_product.timing.mass_erase);
        m_memory.set_readout_protection(false);
        m_memory.clear_sram();
        ack();
        return reset_after_answer();
    default: break;
    }
    if (locked) {
        if (command == kReadMemory || command == kWriteMemory)
            return protected_nack();
        return nack();
    }
    switch (command) {
    case kReadMemory: ack(); return expect(5, &Stm32Bootloader::on_read_address);
    case kGo: ack(); return expect(5, &Stm32Bootloader::on_go_address);
    case kWriteMemory: ack(); return expect(5, &Stm32Bootloader::on_write_address);
    case kErase: ack(); return expect(1, &Stm32Bootloader::on_erase_count);
    case kExtendedErase: ack(); return expect(2, &Stm32Bootloader::on_extended_erase_count);
    case kWriteProtect: ack(); return expect(1, &Stm32Bootloader::on_protect_count);
    case kGetChecksum: ack(); return expect(5, &Stm32Bootloader::on_checksum_address);
    case kWriteUnprotect:
        ack();
        m_memory.remove_write_protection();
        work(m_product.timing.option_program);
        ack();
        return reset_after_answer();
    case kReadoutProtect:
        ack();
        m_memory.set_readout_protection(true);
        work(m_product.timing.option_program);
        ack();
        return reset_after_answer();
    default: return nack();
    }
}

void Stm32Bootloader::on_read_address(std::span<const std::uint8_t> d)
{
    std::uint8_t probe[1];
    // Reading one byte tests the start address now. The end of the range can be tested only once
    // the count is known.
    if (!address_field(d, m_address) || !m_memory.read(m_address, probe))
        return nack();
    ack();
    expect(2, &Stm32Bootloader::on_read_count);
}

void Stm32Bootloader::on_read_count(std::span<const std::uint8_t> d)
{
    if (d[1] != static_cast<std::uint8_t>(~d[0]))
        return nack();
    // The count is sent less one, and the ACK takes one more place: 0xFF means 256 data bytes and
    // a reply of 257. Building it whole lets a failed read answer with NACK alone.
    std::vector<std::uint8_t> reply(d[0] + 2u);
    reply[0] = kAck;
    if (!m_memory.read(m_address, std::span(reply).subspan(1)))
        return nack(); // the range runs past the end of its memory
    if (m_faults.flip_reads != 0) {
        // The middle index is at least 1, since the shortest reply has two bytes, so the flipped
        // bit lands in data and not in the ACK. A negative flip_reads is not counted down and
        // spoils each read.
        reply[reply.size() / 2] ^= 0x10;
        if (m_faults.flip_reads > 0)
            --m_faults.flip_reads;
    }
    send(reply);
}

void Stm32Bootloader::on_go_address(std::span<const std::uint8_t> d)
{
    std::uint32_t address = 0;
    if (!address_field(d, address) || !(m_product.flash.contains(address) || m_product.sram.contains(address)))
        return nack();
    ack();
    go(address);
}

void Stm32Bootloader::go(std::uint32_t address)
{
    // The core loads the stack pointer from the address and jumps to the word after it.
    if (address == m_product.flash.start && m_memory.valid_vector_table(address))
        return m_host.start_application(m_now);
    // Bit 0 of the entry marks Thumb code and is not part of the address: 0x20001009 means code at
    // 0x20001008. An even entry matches no routine and ends in run_away().
    const std::uint32_t entry = m_memory.word(address + 4);
    const std::uint32_t code = entry & ~1u;
    if (m_product.sram.contains(address) && (entry & 1) && m_product.sram.contains(code)) {
        if (code_is(m_memory, code, kResetRoutine) || code_is(m_memory, code, kFlashEmptyResetRoutine))
            return m_host.system_reset(m_now);
        if (code_is(m_memory, code, kOptionReloadRoutine) && m_product.flash_interface_at_40022000)
            return m_host.system_reset(m_now);
    }
    m_host.run_away();
}

void Stm32Bootloader::on_write_address(std::span<const std::uint8_t> d)
{
    if (!address_field(d, m_address) || m_address % 4 != 0)
        return nack();
    // SRAM below bootloader_ram_end is refused, as are addresses outside flash, option bytes and
    // SRAM.
    const bool writable = m_product.flash.contains(m_address) || m_product.option_bytes.contains(m_address)
                       || (m_product.sram.contains(m_address) && m_address >= m_product.bootloader_ram_end);
    if (!writable)
        return nack();
    ack();
    expect(1, &Stm32Bootloader::on_write_count);
}

void Stm32Bootloader::on_write_count(std::span<const std::uint8_t> d)
{
    m_count = static_cast<std::uint16_t>(d[0] + 1);
    m_field_spoiled = false;
    // The count byte belongs to the checksum: keep it at the front of the next field.
    m_field.push_back(d[0]);
    // Count byte, data and checksum together: a count byte of 0x03 means 4 data bytes and a field
    // of 6, of which 5 are still to come.
    expect(m_count + 2u, &Stm32Bootloader::on_write_data);
}

void Stm32Bootloader::on_write_data(std::span<const std::uint8_t> d)
{
    const auto data = d.subspan(1, m_count);
    if (xor_of(d.first(d.size() - 1)) != d.back() || m_count % 4 != 0)
        return nack();
    const auto n = static_cast<std::uint32_t>(data.size());
    // Checked after the checksum, so only well-formed writes use up the fault. A negative value is
    // not counted down and refuses each one.
    if (m_faults.nack_writes != 0) {
        if (m_faults.nack_writes > 0)
            --m_faults.nack_writes;
        return nack();
    }
    if (m_product.flash.contains(m_address)) {
        if (!m_product.flash.holds(m_address, n))
            return nack();
        const auto result = m_memory.program_flash(m_address, data);
        // Multiplying before dividing keeps short writes from rounding to zero: 64 bytes take a
        // quarter of the 256-byte time. The time is spent even when programming fails, and the
        // NACK comes after it.
        work(m_product.timing.program_256_bytes * n / 256);
        if (result != Stm32Memory::ProgramResult::ok)
            return nack();
        // Flash writes alone record address and length in the log, and only once programming has
        // succeeded.
        m_log.back().address = m_address;
        m_log.back().length = n;
        ack();
        return m_host.flash_written();
    }
    if (m_product.sram.contains(m_address)) {
        if (!m_product.sram.holds(m_address, n))
            return nack();
        m_memory.write_sram(m_address, data);
        return ack();
    }
    if (!m_product.option_bytes.holds(m_address, n))
        return nack();
    // New option bytes take effect through a reset, which the bootloader makes at once.
    m_memory.write_options(m_address, data);
    work(m_product.timing.option_program);
    ack();
    reset_after_answer();
}

void Stm32Bootloader::on_erase_count(std::span<const std::uint8_t> d)
{
    if (d[0] == 0xFF)
        return expect(1, &Stm32Bootloader::on_erase_global);
    // The count byte is part of the checksum and goes back into the field. A value of 3 names 4
    // pages, making 6 bytes with count and checksum.
    m_field.push_back(d[0]);
    expect(d[0] + 3u, &Stm32Bootloader::on_erase_pages);
}

void Stm32Bootloader::on_erase_global(std::span<const std::uint8_t> d)
{
    if (d[0] != 0x00)
        return nack();
    mass_erase();
}

void Stm32Bootloader::on_erase_pages(std::span<const std::uint8_t> d)
{
    if (xor_of(d.first(d.size() - 1)) != d.back())
        return nack();
    erase_pages({d.begin() + 1, d.end() - 1});
}

void Stm32Bootloader::on_extended_erase_count(std::span<const std::uint8_t> d)
{
    const unsigned n = (d[0] << 8) | d[1];
    // Both count bytes are covered by the checksum in either form, so they are put back before
    // choosing what follows.
    m_field.assign(d.begin(), d.end());
    if (n >= 0xFFF0)
        return expect(3, &Stm32Bootloader::on_extended_erase_special);
    // N + 1 page numbers of two bytes, then the XOR of every byte from N on.
    expect(2 + 2 * (n + 1) + 1, &Stm32Bootloader::on_extended_erase_pages);
}

void Stm32Bootloader::on_extended_erase_special(std::span<const std::uint8_t> d)
{
    // FFFF global erase, FFFE bank 1, FFFD bank 2, each with the XOR of the two bytes; the products
    // modelled have one bank (or, like the L0, none of these codes), and FFF0-FFFC are reserved.
    if (xor_of(d.first(2)) != d[2] || d[0] != 0xFF || d[1] != 0xFF || !m_product.global_erase)
        return nack();
    mass_erase();
}

void Stm32Bootloader::on_extended_erase_pages(std::span<const std::uint8_t> d)
{
    const std::size_t count = (d.size() - 3) / 2;
    if (xor_of(d.first(d.size() - 1)) != d.back() || count > kMostExtendedErasePages)
        return nack();
    std::vector<std::size_t> pages;
    for (std::size_t i = 2; i + 1 < d.size() - 1; i += 2)
        pages.push_back((d[i] << 8) | d[i + 1]);
    erase_pages(pages);
}

void Stm32Bootloader::mass_erase()
{
    // All pages are checked before anything is erased, so a refusal leaves the flash unchanged.
    for (std::size_t page = 0; page < m_product.page_sizes.size(); ++page)
        if (m_memory.page_write_protected(page))
            return nack(); // the flash interface refuses a mass erase over protected pages
    m_memory.erase_all();
    for (std::size_t page = 0; page < m_product.page_sizes.size(); ++page)
        m_log.back().erased.push_back(page);
    work(m_product.timing.mass_erase);
    ack();
}

void Stm32Bootloader::erase_pages(const std::vector<std::size_t>& pages)
{
    // One number out of range refuses the whole list before the first erase. A page named twice is
    // erased, logged and timed twice.
    for (std::size_t page : pages)
        if (page >= m_product.page_sizes.size())
            return nack();
    for (std::size_t page : pages) {
        if (m_memory.page_write_protected(page))
            continue; // protected pages are skipped without a word
        m_memory.erase_page(page);
        m_log.back().erased.push_back(page);
        work(m_product.timing.erase_time(m_product.page_sizes[page]));
    }
    ack();
}

void Stm32Bootloader::on_protect_count(std::span<const std::uint8_t> d)
{
    m_field.push_back(d[0]);
    expect(d[0] + 3u, &Stm32Bootloader::on_protect_groups);
}

void Stm32Bootloader::on_protect_groups(std::span<const std::uint8_t> d)
{
    if (xor_of(d.first(d.size() - 1)) != d.back())
        return nack();
    const auto groups = d.subspan(1, d.size() - 2);
    // The whole list is checked first, so an invalid group leaves the protection unchanged.
    for (std::uint8_t group : groups)
        if (group >= m_memory.protection_groups())
            return nack();
    m_memory.protect_groups(groups);
    work(m_product.timing.option_program);
    ack();
    reset_after_answer();
}

void Stm32Bootloader::on_checksum_address(std::span<const std::uint8_t> d)
{
    std::uint8_t probe[1];
    if (!address_field(d, m_address) || m_address % 4 != 0 || !m_memory.read(m_address, probe))
        return nack();
    ack();
    expect(5, &Stm32Bootloader::on_checksum_length);
}

void Stm32Bootloader::on_checksum_length(std::span<const std::uint8_t> d)
{
    std::uint32_t length = 0;
    // The length has the same form as an address, four bytes and their XOR, so address_field()
    // decodes it too. Multiples of four leave stm32_crc() no bytes to drop.
    if (!address_field(d, length) || length == 0 || length % 4 != 0)
        return nack();
    std::vector<std::uint8_t> data(length);
    if (!m_memory.read(m_address, data))
        return nack();
    ack();
    const std::uint32_t crc = stm32_crc(data);
    std::vector<std::uint8_t> reply{kAck, static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                    static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    // The checksum covers the four CRC bytes but not the leading ACK.
    reply.push_back(xor_of(std::span(reply).subspan(1)));
    send(reply);
}

// Call it after the final ack(), so the answer goes out before the reset. Any time spent in work()
// is already in m_now.
void Stm32Bootloader::reset_after_answer()
{
    m_host.system_reset(m_now);
}

} // namespace ft2232h
