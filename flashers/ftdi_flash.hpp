#pragma once

#include "flashers/ftdi_context_owner.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// Programs the SPI NOR flash from which the device's FPGA loads its configuration, over one channel of the
// FTDI bridge, in synchronous bit-bang mode (every SPI clock edge is one pin sample) or in MPSSE mode. Holds the
// FPGA in reset while it talks to the flash; speaks the common JEDEC command set with 3-byte addresses, erases
// 64 KiB sectors, programs 256-byte pages, reads back and compares.
class FtdiFlash {
public:
    // A fixed underlying type: a report may carry a value outside these, which receivers ignore.
    enum State : int { Erase = 0, Program = 1, Verify = 2, Read = 3 };
    using ProgressCallback = std::function<void(FtdiFlash::State, int done, int total)>;

    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Prog mode flags.
    static constexpr int kMpsse = 0x001;
    static constexpr int kSyncBitbang = 0x002; // wins over kMpsse when both are set
    static constexpr int kReverseBits = 0x100; // every image byte is written and compared bit-reversed
    static constexpr int kVerbose = 0x400;     // operation texts on standard output

    static constexpr int kSectorSize = 0x10000;
    static constexpr int kPageSize = 256;

    // Opens the `index`-th bridge with that vendor and product id, channel `interface` (1 = A, 2 = B).
    FtdiFlash(int vid, int pid, int interface, int index, int prog_mode);
    // Opens the bridge at location key `location` (for example 1-2.3).
    FtdiFlash(int vid, int pid, int interface, const std::string& location, int prog_mode);
    // Restores the latency timer, leaves bit-bang mode and closes the channel; results are ignored.
    ~FtdiFlash();
    FtdiFlash(const FtdiFlash&) = delete;
    FtdiFlash& operator=(const FtdiFlash&) = delete;

    void set_progress_callback(ProgressCallback callback);

    // The number of bytes worth programming: the file size less the 256-byte blocks of 0xFF at its end.
    static std::int64_t image_length(const std::string& path);
    static std::uint8_t reverse_bits(std::uint8_t byte);

    // Drives flash chip select and FPGA configuration reset (each 0 = low: selected / held in reset).
    void set_gpio(int cs, int reset);
    // kind 1 erases the whole chip; any other kind the 64 KiB sectors that [start, start + length) touches.
    void erase(int kind, int start, int length);
    // Writes `length` bytes of the file at `start`; returns length.
    int program(const std::string& path, int start, int length);
    // 0 when the flash holds the first `length` bytes of the file at `start`, -1 at the first difference.
    int verify(const std::string& path, int start, int length);
    void power_up();
    void power_down();
    // Prints and returns the three JEDEC identification bytes (manufacturer, memory type, capacity).
    std::uint32_t read_id();

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    using FileHandle = std::unique_ptr<std::FILE, FileCloser>;
    static FileHandle open_image(const std::string& path);

    FtdiFlash(int interface, int prog_mode);
    void set_up();
    bool bitbang() const { return (m_prog_mode & kSyncBitbang) != 0; }
    bool verbose() const { return (m_prog_mode & kVerbose) != 0; }
    std::string error_text() const;

    void write_byte(std::uint8_t byte);
    std::uint8_t read_byte();
    void drain_input();
    void spi_send(const std::uint8_t* data, int n);
    void spi_xfer(std::uint8_t* data, int n);
    void mpsse_clock_bytes(std::uint8_t opcode, const std::uint8_t* data, int n);
    void bitbang_transfer(const std::uint8_t* data, int n, std::uint8_t* received);
    std::uint8_t pin(int role) const { return static_cast<std::uint8_t>(1u << m_pins[role]); }

    // One command exchanged whole between chip select falling and rising.
    void command_xfer(std::uint8_t* bytes, int n);
    void write_enable();
    void bulk_erase();
    void sector_erase(int address);
    void page_program(int address, const std::uint8_t* data, int n);
    void read_data(int address, std::uint8_t* data, int n);
    void wait_ready(int budget_ms);
    void dump(const std::uint8_t* data, int n) const;

    int m_pins[8];
    int m_direction_mask = 0x4F;
    int m_prog_mode;
    unsigned char m_saved_latency = 16;
    FtdiContextPtr m_context;
    ProgressCallback m_progress_callback = [](FtdiFlash::State, int, int) {};
};
