#pragma once

#include "flashers/stm32/device_table.hpp"
#include "flashers/stm32/port.hpp"

#include <cstdint>
#include <memory>

namespace stm32 {

// Results of the bootloader engine.
enum EngineResult : int {
    kEngineOk = 0,
    kEngineError = 1,
    kEngineNack = 2,
    kEngineNoCommand = 3, // the bootloader does not offer the command
};

// Page count that asks erase() for a mass erase.
constexpr std::uint32_t kMassErase = 0x100000;

// The command byte the bootloader offers for each operation (0xFF: not offered), from its Get reply.
struct CommandTable {
    std::uint8_t get = 0xFF, gvr = 0xFF, gid = 0xFF, rm = 0xFF, go = 0xFF, wm = 0xFF, er = 0xFF, wp = 0xFF,
                 uw = 0xFF, rp = 0xFF, ur = 0xFF, crc = 0xFF;
};

// STM32 hardware CRC (polynomial 0x04C11DB7, no reflection, no final inversion) continued from `crc` over
// `length` bytes taken as 32-bit little-endian words, most significant bit first. `length` is a multiple of 4.
std::uint32_t stm32_crc(std::uint32_t crc, const std::uint8_t* data, std::size_t length);
constexpr std::uint32_t kCrcInit = 0xFFFFFFFF;

// ST's ROM bootloader protocol (AN3155 for the UART, AN4221 for I2C) over a port. Every failure prints its
// text on standard error and returns an EngineResult.
class Bootloader {
public:
    // Synchronises (0x7F unless `send_init` is false or the port does not want it), reads the bootloader's
    // version and commands and identifies the chip in the device table. Null on any failure.
    static std::unique_ptr<Bootloader> init(Port& port, bool send_init);

    int read_memory(std::uint32_t address, std::uint8_t* data, unsigned length);
    int write_memory(std::uint32_t address, const std::uint8_t* data, unsigned length);
    // `count` kMassErase: the whole flash.
    int erase(std::uint32_t first_page, std::uint32_t count);
    int write_unprotect();
    int readout_protect();
    int readout_unprotect();
    int go(std::uint32_t address);
    int checksum(std::uint32_t address, std::uint32_t length, std::uint32_t& crc);
    // Resets the chip through a small routine run from its RAM.
    int reset();

    std::uint8_t bl_version = 0; // from Get Version
    std::uint8_t option1 = 0, option2 = 0;
    std::uint8_t version = 0;    // from Get
    std::uint16_t pid = 0;
    CommandTable cmd;
    const DeviceInfo* dev = nullptr;

private:
    explicit Bootloader(Port& port) : m_port(port) {}

    int read_byte(std::uint8_t& byte) { return m_port.read(&byte, 1); }
    int get_ack(unsigned timeout_s);
    int send_command(std::uint8_t command, unsigned timeout_s = 0);
    int send_address(std::uint32_t address);
    int resync();
    int variable_reply(std::uint8_t command, std::uint8_t* data, unsigned expected);
    bool synchronise();
    int page_erase(std::uint32_t first_page, std::uint32_t count);
    int mass_erase();
    int protection(std::uint8_t command, unsigned timeout_s, const char* name, const char* failed,
                   std::uint8_t no_stretch);
    void stretch_note(const char* operation) const;

    Port& m_port;
};

} // namespace stm32
