#pragma once

#include "sim/ft2232h/channel_device.hpp"
#include "sim/ft2232h/stm32_memory.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ft2232h {

// What the ROM bootloader does to the chip around it: the glue (VirtualStm32) carries it out.
class Stm32BootloaderHost {
public:
    virtual ~Stm32BootloaderHost() = default;
    virtual void send(std::span<const std::uint8_t> bytes, Clock::time_point at) = 0;
    // A system reset (after a protection command, or the host's reset routine in SRAM).
    virtual void system_reset(Clock::time_point at) = 0;
    // Go to the application's vector table at the flash start.
    virtual void start_application(Clock::time_point at) = 0;
    // Go to code that never comes back: the chip runs it and stays silent until it loses power.
    virtual void run_away() = 0;
    // A Write Memory into flash succeeded.
    virtual void flash_written() {}
};

// Faults of the bootloader, from the model's "faults" settings.
struct Stm32BootloaderFaults {
    long nack_writes = 0;   // this many Write Memory commands fail at their final answer (-1: all of them)
    long flip_reads = 0;    // this many Read Memory answers carry one flipped bit (-1: all of them)
};

// One command as the bootloader took it, for tests that check what reached the chip.
struct Stm32CommandRecord {
    std::uint8_t command = 0;
    bool refused = false;              // it answered NACK to the command or to one of its fields
    std::vector<std::size_t> erased;   // Erase / Extended Erase: the pages it erased, in the host's order
    std::uint32_t address = 0;         // Write Memory: where it wrote, and how many bytes
    std::size_t length = 0;
};

// The STM32 ROM bootloader on the USART (AN3155): autobaud synchronisation on 0x7F, then commands of a byte
// and its complement, multi-byte fields most significant first with an XOR checksum, ACK 0x79 / NACK 0x1F.
// Every error answers one NACK and goes back to waiting for a command. Characters with parity or framing
// errors spoil the field they belong to. With flash timing on, answers after programming and erasing come as
// late as the flash needs; while the bootloader works, the USART holds one received character and loses the
// rest (overrun).
class Stm32Bootloader {
public:
    Stm32Bootloader(Stm32Memory& memory, Stm32BootloaderHost& host, Stm32BootloaderFaults faults, bool timing);

    // Entered from reset or from the application: waits for the synchronisation byte again.
    void start();
    bool synchronised() const { return m_synchronised; }
    void receive(const WireByte& byte, Clock::time_point at);
    void poll(Clock::time_point now);
    // Every command whose byte and complement arrived intact, oldest first.
    const std::vector<Stm32CommandRecord>& command_log() const { return m_log; }

private:
    using Stage = void (Stm32Bootloader::*)(std::span<const std::uint8_t>);

    void take(const WireByte& byte);
    void expect(std::size_t count, Stage stage);
    void send(std::initializer_list<std::uint8_t> bytes);
    void send(const std::vector<std::uint8_t>& bytes);
    void ack() { send({0x79}); }
    void nack();
    void protected_nack();
    void work(std::chrono::microseconds duration);
    bool address_field(std::span<const std::uint8_t> field, std::uint32_t& address) const;

    void on_command(std::span<const std::uint8_t> d);
    void on_read_address(std::span<const std::uint8_t> d);
    void on_read_count(std::span<const std::uint8_t> d);
    void on_go_address(std::span<const std::uint8_t> d);
    void on_write_address(std::span<const std::uint8_t> d);
    void on_write_count(std::span<const std::uint8_t> d);
    void on_write_data(std::span<const std::uint8_t> d);
    void on_erase_count(std::span<const std::uint8_t> d);
    void on_erase_global(std::span<const std::uint8_t> d);
    void on_erase_pages(std::span<const std::uint8_t> d);
    void on_extended_erase_count(std::span<const std::uint8_t> d);
    void on_extended_erase_special(std::span<const std::uint8_t> d);
    void on_extended_erase_pages(std::span<const std::uint8_t> d);
    void on_protect_count(std::span<const std::uint8_t> d);
    void on_protect_groups(std::span<const std::uint8_t> d);
    void on_checksum_address(std::span<const std::uint8_t> d);
    void on_checksum_length(std::span<const std::uint8_t> d);

    void go(std::uint32_t address);
    void mass_erase();
    void erase_pages(const std::vector<std::size_t>& pages);
    void reset_after_answer();

    Stm32Memory& m_memory;
    const Stm32Product& m_product;
    Stm32BootloaderHost& m_host;
    Stm32BootloaderFaults m_faults;
    bool m_timing;

    bool m_synchronised = false;
    std::vector<std::uint8_t> m_field;
    bool m_field_spoiled = false;
    std::size_t m_need = 2;
    Stage m_stage = &Stm32Bootloader::on_command;
    std::uint32_t m_address = 0;
    std::uint16_t m_count = 0;

    Clock::time_point m_now{};        // when the bootloader handles the current character
    Clock::time_point m_busy_until{}; // it works (programs, erases) until then
    std::optional<WireByte> m_held;   // the character the USART holds meanwhile

    std::vector<Stm32CommandRecord> m_log;
    bool m_in_command = false;        // the last record is the command being handled
};

// The STM32 CRC unit (polynomial 0x04C11DB7, initial value 0xFFFFFFFF, words fed most significant bit first,
// no reflection, no final XOR) over little-endian 32-bit words.
std::uint32_t stm32_crc(std::span<const std::uint8_t> bytes);

} // namespace ft2232h
