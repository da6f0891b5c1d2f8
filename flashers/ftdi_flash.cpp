#include "flashers/ftdi_flash.hpp"

#include "discovery/ftdi_utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A synchronous bit-bang chip answers every sample at once; only a bridge that has gone wrong keeps a chunk's
// echo or a single byte away this long.
constexpr auto kEchoBudget = std::chrono::seconds(5);

// Bit-bang: at most 256 samples per USB write, each followed by reading its echo.
constexpr int kChunkSamples = 256;

// MPSSE opcodes (FTDI AN_108).
constexpr std::uint8_t kMpsseBytesOutFalling = 0x11;
constexpr std::uint8_t kMpsseBytesInOut = 0x31;
constexpr std::uint8_t kMpsseSetLowBits = 0x80;
constexpr std::uint8_t kMpsseClockDivisor = 0x86;
constexpr std::uint8_t kMpsseDivideBy5 = 0x8B;
constexpr std::uint8_t kMpsseDirection = 0x93; // clock, data out, chip select, FPGA reset are outputs

constexpr auto kPollInterval = std::chrono::milliseconds(100);

} // namespace

FtdiFlash::FtdiFlash(int interface, int prog_mode)
    : m_pins{0, 1, 2, 3, 4, 5, 6, 7}, m_prog_mode(prog_mode)
{
    m_context.reset(ftdi_new());
    if (!m_context)
        throw Error("Failed to create the FTDI context");
    m_context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (ftdi_set_interface(m_context.get(), static_cast<ftdi_interface>(interface)) < 0)
        throw Error(fmt::format("Failed to select FTDI interface {}: {}", interface, error_text()));
}

FtdiFlash::FtdiFlash(int vid, int pid, int interface, int index, int prog_mode) : FtdiFlash(interface, prog_mode)
{
    if (ftdi_usb_open_desc_index(m_context.get(), vid, pid, nullptr, nullptr, static_cast<unsigned>(index)) < 0)
        throw Error(fmt::format("Can't find FTDI USB device for VID 0x{:04X}, PID 0x{:04X}", vid, pid));
    set_up();
}

FtdiFlash::FtdiFlash(int vid, int pid, int interface, const std::string& location, int prog_mode)
    : FtdiFlash(interface, prog_mode)
{
    if (open_by_location(m_context.get(), vid, pid, location.c_str()) != 0)
        throw Error("Can't find FTDI USB device for key " + location);
    set_up();
}

// A failure here leaves through the constructor; m_context's owner closes and frees the channel.
void FtdiFlash::set_up()
{
    ftdi_context* ftdi = m_context.get();
    if (ftdi_usb_reset(ftdi) < 0)
        throw Error("Failed to reset FTDI USB device");
    if (ftdi_tcioflush(ftdi) < 0)
        throw Error("Failed to purge buffers on FTDI USB device");
    if (ftdi_get_latency_timer(ftdi, &m_saved_latency) < 0)
        throw Error("Failed to get latency timer: " + error_text());
    // Every bit-bang chunk waits for its echo, which the chip sends when the latency timer runs out.
    if (ftdi_set_latency_timer(ftdi, 1) < 0)
        throw Error("Failed to set latency timer: " + error_text());
    if (m_prog_mode & kSyncBitbang) {
        if (ftdi_set_bitmode(ftdi, static_cast<unsigned char>(m_direction_mask), BITMODE_SYNCBB) < 0)
            throw Error("Failed set BITMODE_SYNCBB on FTDI USB device: " + error_text());
        // libftdi applies its own bit-bang factor to this value.
        if (ftdi_set_baudrate(ftdi, 750000) < 0)
            throw Error("Failed set baudrate on FTDI USB device: " + error_text());
    } else if (m_prog_mode & kMpsse) {
        if (ftdi_set_bitmode(ftdi, 0xFF, BITMODE_MPSSE) < 0)
            throw Error("Failed set BITMODE_MPSSE on FTDI USB device: " + error_text());
    } else {
        throw Error("No PROG_MODE specified");
    }
    if (!bitbang() && (m_prog_mode & kMpsse)) {
        // 60 MHz / 5 = 12 MHz base, divisor 0: a 6 MHz SPI clock. (In bit-bang mode these bytes would be pin
        // samples that clock the flash with chip select low.)
        write_byte(kMpsseDivideBy5);
        write_byte(kMpsseClockDivisor);
        write_byte(0x00);
        write_byte(0x00);
    }
    set_gpio(1, 1); // flash deselected, FPGA running
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

FtdiFlash::~FtdiFlash()
{
    ftdi_set_latency_timer(m_context.get(), m_saved_latency);
    ftdi_disable_bitbang(m_context.get());
    // m_context's owner closes and frees.
}

std::string FtdiFlash::error_text() const
{
    const char* text = ftdi_get_error_string(m_context.get());
    return text ? text : "";
}

void FtdiFlash::set_progress_callback(ProgressCallback callback)
{
    m_progress_callback = std::move(callback);
}

std::uint8_t FtdiFlash::reverse_bits(std::uint8_t byte)
{
    std::uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (byte & (1u << bit))
            reversed = static_cast<std::uint8_t>(reversed | (0x80u >> bit));
    return reversed;
}

std::int64_t FtdiFlash::image_length(const std::string& path)
{
    FileHandle file = open_image(path);
    // 64-bit throughout: a size cut to 32 bits turns 2 GiB + n into a negative length and 4 GiB + n into n,
    // both of which pass the caller's size checks. Only the end of the file decides what is left out, so the
    // file is read from its end and a huge one is not read through.
    if (fseeko(file.get(), 0, SEEK_END) != 0)
        throw Error(fmt::format("Can't read {}: {}", path, std::strerror(errno)));
    const std::int64_t size = ftello(file.get());
    if (size < 0)
        throw Error(fmt::format("Can't read {}: {}", path, std::strerror(errno)));
    std::uint8_t block[kPageSize];
    const auto blank = [&](std::int64_t offset, std::size_t n) {
        if (fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0 || std::fread(block, 1, n, file.get()) != n)
            throw Error(fmt::format("Can't read {} at offset {}: {}", path, offset, std::strerror(errno)));
        return std::all_of(block, block + n, [](std::uint8_t byte) { return byte == 0xFF; });
    };
    // A part block at the end keeps every block before it, unless it is blank itself.
    std::int64_t whole = size - size % kPageSize;
    if (whole < size && !blank(whole, static_cast<std::size_t>(size - whole)))
        return size;
    std::int64_t trailing_blank_bytes = 0;
    while (whole > 0 && blank(whole - kPageSize, kPageSize)) {
        whole -= kPageSize;
        trailing_blank_bytes += kPageSize;
    }
    return size - trailing_blank_bytes;
}

// ---- USB channel ----

void FtdiFlash::write_byte(std::uint8_t byte)
{
    if (ftdi_write_data(m_context.get(), &byte, 1) != 1)
        throw Error("failed to write single byte");
}

std::uint8_t FtdiFlash::read_byte()
{
    const auto give_up = Clock::now() + kEchoBudget;
    for (;;) {
        std::uint8_t byte = 0;
        const int r = ftdi_read_data(m_context.get(), &byte, 1);
        if (r == 1)
            return byte;
        if (r < 0 || Clock::now() > give_up)
            throw Error("Failed to read single byte");
        std::this_thread::sleep_for(kPollInterval);
    }
}

void FtdiFlash::drain_input()
{
    std::uint8_t block[256];
    while (ftdi_read_data(m_context.get(), block, sizeof(block)) > 0) {
    }
}

void FtdiFlash::set_gpio(int cs, int reset)
{
    if (bitbang()) {
        std::uint8_t sample = 0;
        if (!reset)
            sample |= pin(3);
        if (cs)
            sample |= pin(2);
        if (reset)
            sample |= pin(1);
        drain_input();
        const int written = ftdi_write_data(m_context.get(), &sample, 1);
        if (written != 1)
            throw Error(fmt::format("set_gpio() error{}).\n", written));
        // The echo sample tells that the chip has applied the levels.
        const auto give_up = Clock::now() + kEchoBudget;
        std::uint8_t echo = 0;
        int r = 0;
        while ((r = ftdi_read_data(m_context.get(), &echo, 1)) == 0 && Clock::now() < give_up) {
        }
        if (r <= 0)
            throw Error(fmt::format("set_gpio() error{}).\n", r));
        return;
    }
    write_byte(kMpsseSetLowBits);
    write_byte(static_cast<std::uint8_t>((reset ? 0x80 : 0x00) | (cs ? 0x11 : 0x01)));
    write_byte(kMpsseDirection);
}

// ---- SPI ----

void FtdiFlash::bitbang_transfer(const std::uint8_t* data, int n, std::uint8_t* received)
{
    // Two samples per bit, most significant first: MOSI with the clock low, then the same with the clock high
    // (the flash samples on the rising edge). Flash selected, FPGA held in reset. One last sample lets the
    // levels after the final rising edge come back.
    const std::uint8_t idle = pin(3);
    std::vector<std::uint8_t> samples;
    samples.reserve(static_cast<std::size_t>(16 * n + 1));
    for (int i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const std::uint8_t level = static_cast<std::uint8_t>(idle | (((data[i] >> bit) & 1) ? pin(6) : 0));
            samples.push_back(level);
            samples.push_back(static_cast<std::uint8_t>(level | pin(0)));
        }
    }
    samples.push_back(idle);

    drain_input();
    if (ftdi_tcioflush(m_context.get()) < 0)
        throw Error("Failed to purge buffers on FTDI USB device");

    std::vector<std::uint8_t> echo(samples.size());
    const int total = static_cast<int>(samples.size());
    for (int offset = 0; offset < total; offset += kChunkSamples) {
        const int chunk = std::min(kChunkSamples, total - offset);
        const int written = ftdi_write_data(m_context.get(), samples.data() + offset, chunk);
        if (written < 0)
            throw Error(fmt::format("Write error (chunk, rc={}, expected {})", written, chunk));
        // The synchronous mode returns one input sample per output sample.
        int got = 0;
        const auto give_up = Clock::now() + kEchoBudget;
        while (got < chunk) {
            const int r = ftdi_read_data(m_context.get(), echo.data() + offset + got, chunk - got);
            if (r < 0 || (r == 0 && Clock::now() > give_up))
                throw Error(fmt::format("Read error (chunk, rc={}, expected {})", r, chunk - got));
            got += r;
        }
    }

    if (!received)
        return;
    // Each input sample shows the pins before its own output sample: those taken with the clock high carry the
    // bit the flash drove after the falling edge before.
    int bits = 0;
    std::uint8_t byte = 0;
    int index = 0;
    for (const std::uint8_t sample : echo) {
        if (!(sample & pin(0)))
            continue;
        byte = static_cast<std::uint8_t>((byte << 1) | ((sample & pin(4)) ? 1 : 0));
        if (++bits == 8) {
            if (index < n)
                received[index++] = byte;
            bits = 0;
            byte = 0;
        }
    }
}

void FtdiFlash::mpsse_clock_bytes(std::uint8_t opcode, const std::uint8_t* data, int n)
{
    write_byte(opcode);
    write_byte(static_cast<std::uint8_t>((n - 1) & 0xFF));
    write_byte(static_cast<std::uint8_t>(((n - 1) >> 8) & 0xFF));
    const int written = ftdi_write_data(m_context.get(), data, n);
    if (written != n)
        throw Error(fmt::format("Write error (chunk, rc={}, expected {}).\n", written, n));
}

void FtdiFlash::spi_send(const std::uint8_t* data, int n)
{
    if (n <= 0)
        return;
    if (bitbang())
        bitbang_transfer(data, n, nullptr);
    else
        mpsse_clock_bytes(kMpsseBytesOutFalling, data, n);
}

void FtdiFlash::spi_xfer(std::uint8_t* data, int n)
{
    if (n <= 0)
        return;
    if (bitbang()) {
        bitbang_transfer(data, n, data);
        return;
    }
    mpsse_clock_bytes(kMpsseBytesInOut, data, n);
    for (int i = 0; i < n; ++i)
        data[i] = read_byte();
}
