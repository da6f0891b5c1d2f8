#pragma once

#include "sim/ft2232h/board.hpp"
#include "sim/ft2232h/channel_device.hpp"
#include "sim/ft2232h/stm32_application.hpp"
#include "sim/ft2232h/stm32_bootloader.hpp"
#include "sim/ft2232h/stm32_device_table.hpp"
#include "sim/ft2232h/stm32_memory.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace ft2232h {

// The microcontroller of a Velmor device behind channel A, as a whole ("device": "stm32"): its ROM bootloader
// and the application its flash holds.
//
// At power-up (and after every reset) it starts the ROM bootloader when the BOOT0 strap is set, and otherwise
// what the flash holds. No empty-flash check is modelled: F40x/41x and F10x have none (AN2606); for F05x and
// L07x it is not confirmed, and the stricter behaviour is taken. So blank flash does not bring up the
// bootloader. Flash that does not start with a vector table (stack pointer in SRAM, Thumb reset
// vector in flash) or whose reset handler begins in erased flash, as an image cut short does, makes the core
// fault at every start: the chip stays silent until BOOT0 is set. The application
// (stm32_application.hpp) answers the command interface at its own line settings and reports the version
// stamped in its image; a 0x7F it receives makes it jump into the ROM bootloader, which then waits for a new
// 0x7F. Go to
// code that is neither the application nor a reset routine leaves the chip silent until the board is
// unplugged. Flash and option bytes persist in the channel's state folder.
//
// Settings (the channel's wiring entry), besides the command interpreter's:
//   "product_id": "0x413"       0x413 (STM32F40x/41x), 0x440 (STM32F05x/F030x8), 0x410 (STM32F10x medium
//                               density), 0x447 (STM32L07x/L08x: 1536 pages of 128 bytes, erased flash reads 0x00)
//   "reported_product_id": "0x495"  Get ID answers this id instead (a part or revision the host may not know);
//                               memories and every other reply stay those of "product_id"
//   "protocol": "0x33"          a later USART protocol version; 0x33 and up add Get Checksum (0xA1)
//   "line": "115200 8N1"        the application's UART
//   "boot0": false              the strap that holds the chip in the bootloader after every reset
//   "image": "app.bin"          flash contents at first start (when the state folder holds no flash yet)
//   "image_address": "0x08000000"
//   "flash_timing": <bus's wire_timing>  answers after programming and erasing come as late as the flash needs
//   "faults": { "bootloader_silent": false,   the bootloader never answers (the application still does)
//               "nack_writes": 0,             this many Write Memory commands answer NACK (true: all)
//               "flip_read_bits": 0,          this many Read Memory answers have one bit flipped (true: all)
//               "unplug_after_writes": 0 }    the board leaves the bus after this many flash writes
class VirtualStm32 : public ChannelDevice, private Stm32BootloaderHost {
public:
    VirtualStm32(const nlohmann::json& settings, Board& board);
    ~VirtualStm32() override;

    void attach(DeviceLink& link) override;
    LineSettings line_settings() const override;
    void receive(const WireByte& byte, Clock::time_point at) override;
    void host_line_settings(const LineSettings& settings) override { m_host_line = settings; }
    void poll(Clock::time_point now) override;

    // What the bootloader was asked since the device was wired (for tests; under the emulator's lock).
    const std::vector<Stm32CommandRecord>& bootloader_log() const { return m_bootloader->command_log(); }

private:
    enum class Mode { application, bootloader, run_away };

    // Stm32BootloaderHost
    void send(std::span<const std::uint8_t> bytes, Clock::time_point at) override;
    void system_reset(Clock::time_point at) override;
    void start_application(Clock::time_point at) override;
    void run_away() override;
    void flash_written() override;

    void power_up();
    void enter_bootloader();
    void check_power();

    Board& m_board;
    Stm32Product m_product;
    Stm32Memory m_memory;
    std::unique_ptr<Stm32Bootloader> m_bootloader;
    Stm32Application m_application;
    LineSettings m_app_line;
    LineSettings m_host_line;
    bool m_boot0 = false;
    bool m_bootloader_silent = false;
    long m_unplug_after_writes = 0;
    std::vector<std::uint8_t> m_image;
    std::uint32_t m_image_address = 0;

    Mode m_mode = Mode::bootloader;
    double m_sync_baud = 0; // the rate the bootloader measured on the synchronisation byte
    unsigned m_plug_count = 0;
};

} // namespace ft2232h
