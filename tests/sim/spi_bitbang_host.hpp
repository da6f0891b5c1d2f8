#pragma once

// Test hosts for the virtual FPGA board on channel B, driving the pins through the real libftdi: a SPI host
// made of synchronous bit-bang samples (clock bit 0, FPGA reset bit 1, chip select bit 2, inverse reset bit 3,
// MISO bit 4, MOSI bit 6) and one made of MPSSE commands (clock bit 0, MOSI bit 1, MISO bit 2, chip select
// bit 4, FPGA reset bit 7). They build the samples themselves, so the tests do not depend on the product's
// flash programmer.

#include "sim/ft2232h/emulator.hpp"
#include "tests/support/ftdi_test_channel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace spi_test {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kClock = 0x01, kReset = 0x02, kSelect = 0x04, kResetInverse = 0x08, kMiso = 0x10,
                       kMosi = 0x40;

inline std::uint8_t reversed(std::uint8_t value)
{
    std::uint8_t result = 0;
    for (int i = 0; i < 8; ++i)
        if (value & (1u << i))
            result = static_cast<std::uint8_t>(result | (0x80u >> i));
    return result;
}

inline Bytes address_bytes(std::uint32_t address)
{
    return {static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address)};
}

// The flash commands every host speaks, on top of one primitive: a command framed by chip select.
class SpiHost {
public:
    virtual ~SpiHost() = default;
    // Chip select falls, `out` is clocked most significant bit first, then `extra_bits` zero bits, then chip
    // select rises. Returns the bytes read on MISO while the whole bytes were clocked.
    virtual Bytes command(const Bytes& out, int extra_bits = 0) = 0;

    Bytes transfer(std::uint8_t opcode, const Bytes& tail = {}, std::size_t read = 0)
    {
        // Sized first: GCC 12 at -O3 takes an insert behind a one-byte vector for a write out of bounds.
        const std::size_t header = 1 + tail.size();
        Bytes out(header + read, 0x00);
        out[0] = opcode;
        std::copy(tail.begin(), tail.end(), out.begin() + 1);
        const Bytes in = command(out);
        return Bytes(in.begin() + static_cast<long>(header), in.end());
    }
    Bytes jedec_id() { return transfer(0x9F, {}, 3); }
    std::uint8_t status() { return transfer(0x05, {}, 1).at(0); }
    void write_enable() { transfer(0x06); }
    Bytes read(std::uint32_t address, std::size_t count) { return transfer(0x03, address_bytes(address), count); }
    void page_program(std::uint32_t address, const Bytes& data)
    {
        Bytes tail = address_bytes(address);
        tail.insert(tail.end(), data.begin(), data.end());
        transfer(0x02, tail);
    }
    void erase(std::uint8_t opcode, std::uint32_t address) { transfer(opcode, address_bytes(address)); }
    // Polls Read Status until BUSY clears; false when it is still set after `budget`.
    bool wait_ready(std::chrono::milliseconds budget = std::chrono::seconds(30))
    {
        const auto give_up = std::chrono::steady_clock::now() + budget;
        while (status() & 0x01) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Write enable, program, wait: one page at a time (data must stay inside its pages).
    void program(std::uint32_t address, const Bytes& data)
    {
        for (std::size_t done = 0; done < data.size();) {
            const std::size_t room = 256 - ((address + done) % 256);
            const std::size_t n = std::min(room, data.size() - done);
            write_enable();
            page_program(static_cast<std::uint32_t>(address + done),
                         Bytes(data.begin() + static_cast<long>(done), data.begin() + static_cast<long>(done + n)));
            ASSERT_TRUE(wait_ready());
            done += n;
        }
    }
};

// Synchronous bit-bang, set up as the FPGA flasher sets up the channel.
class BitbangHost : public SpiHost {
public:
    explicit BitbangHost(int index = 0) : m_channel(INTERFACE_B, index)
    {
        if (m_channel.open_result() != 0)
            return;
        m_ready = ftdi_set_latency_timer(m_channel.get(), 1) == 0 &&
                  ftdi_set_bitmode(m_channel.get(), 0x4F, BITMODE_SYNCBB) == 0 &&
                  ftdi_set_baudrate(m_channel.get(), 750000) == 0;
        if (m_ready)
            exchange({idle(true)}); // the pins leave the chip's power-up latch (clock high) for the idle levels
    }
    bool ready() const { return m_ready; }
    ftdi_context* get() const { return m_channel.get(); }

    // The FPGA reset line level kept in every sample (false: FPGA held in reset, as while programming).
    void set_fpga_running(bool running)
    {
        m_running = running;
        exchange({idle(true)});
    }

    Bytes command(const Bytes& out, int extra_bits = 0) override
    {
        return miso_bytes(raw_command(out, extra_bits), out.size());
    }

    // The first `count` bytes on MISO in read-back samples. A read sample shows the pins after the previous
    // write: those with the clock high carry MISO as the flash drove it for that rising edge.
    static Bytes miso_bytes(const std::vector<std::uint8_t>& reads, std::size_t count)
    {
        Bytes in;
        int bits = 0;
        std::uint8_t value = 0;
        for (const auto r : reads) {
            if (!(r & kClock))
                continue;
            value = static_cast<std::uint8_t>((value << 1) | ((r & kMiso) ? 1 : 0));
            if (++bits % 8 == 0)
                in.push_back(value);
        }
        in.resize(count);
        return in;
    }

    // The command's samples as read back: chip select low, two samples per bit (clock low, then high), one
    // with the clock low, chip select high.
    std::vector<std::uint8_t> raw_command(const Bytes& out, int extra_bits = 0)
    {
        return exchange(command_samples(out, extra_bits));
    }

    // The samples of one command, to be exchanged (perhaps with others in one write).
    std::vector<std::uint8_t> command_samples(const Bytes& out, int extra_bits = 0) const
    {
        std::vector<std::uint8_t> samples{idle(false)};
        auto bit = [&](bool value) {
            const std::uint8_t base = static_cast<std::uint8_t>(idle(false) | (value ? kMosi : 0));
            samples.push_back(base);
            samples.push_back(static_cast<std::uint8_t>(base | kClock));
        };
        for (const auto byte : out)
            for (int i = 7; i >= 0; --i)
                bit((byte >> i) & 1);
        for (int i = 0; i < extra_bits; ++i)
            bit(false);
        samples.push_back(idle(false));
        samples.push_back(idle(true));
        return samples;
    }

    // Writes the samples in chunks (256 by default) and reads back one sample per sample written. The chip
    // clocks a chunk's samples back to back; between chunks it waits for the host.
    std::vector<std::uint8_t> exchange(const std::vector<std::uint8_t>& samples, std::size_t chunk_samples = 256)
    {
        std::vector<std::uint8_t> reads;
        for (std::size_t pos = 0; pos < samples.size(); pos += chunk_samples) {
            const int n = static_cast<int>(std::min<std::size_t>(chunk_samples, samples.size() - pos));
            if (ftdi_write_data(m_channel.get(), samples.data() + pos, n) != n)
                throw std::runtime_error("bit-bang write failed");
            const auto chunk = m_channel.read(static_cast<std::size_t>(n), std::chrono::seconds(10));
            if (chunk.size() != static_cast<std::size_t>(n))
                throw std::runtime_error("bit-bang read-back incomplete");
            reads.insert(reads.end(), chunk.begin(), chunk.end());
        }
        return reads;
    }

private:
    std::uint8_t idle(bool deselected) const
    {
        return static_cast<std::uint8_t>((deselected ? kSelect : 0) | (m_running ? kReset : kResetInverse));
    }

    FtdiTestChannel m_channel;
    bool m_ready = false;
    bool m_running = false;
};

// MPSSE: bytes clocked by the chip's serial engine (clock idles high, mode 3), chip select by GPIO commands.
class MpsseHost : public SpiHost {
public:
    MpsseHost() : m_channel(INTERFACE_B)
    {
        if (m_channel.open_result() != 0)
            return;
        m_ready = ftdi_set_latency_timer(m_channel.get(), 1) == 0 &&
                  ftdi_set_bitmode(m_channel.get(), 0xFF, BITMODE_MPSSE) == 0;
        const std::uint8_t clock[] = {0x8B, 0x86, 0x00, 0x00};
        m_ready = m_ready && ftdi_write_data(m_channel.get(), clock, 4) == 4;
    }
    bool ready() const { return m_ready; }

    // Flash deselected, FPGA reset (bit 7) released or held.
    void set_fpga_running(bool running)
    {
        const std::uint8_t gpio[] = {0x80, static_cast<std::uint8_t>(running ? 0x91 : 0x11), 0x93};
        if (ftdi_write_data(m_channel.get(), gpio, 3) != 3)
            throw std::runtime_error("MPSSE write failed");
    }

    Bytes command(const Bytes& out, int extra_bits = 0) override
    {
        auto c = command_bytes(out, extra_bits);
        c.push_back(0x87); // send immediate
        return exchange(c, out.size());
    }

    // The MPSSE commands of one flash command (one byte read back per byte of `out`), to be exchanged (perhaps
    // with others in one write).
    static std::vector<std::uint8_t> command_bytes(const Bytes& out, int extra_bits = 0)
    {
        // GPIO: clock high (bit 0), chip select bit 4, FPGA reset bit 7 low (held); direction 0x93.
        std::vector<std::uint8_t> c{0x80, 0x01, 0x93};
        c.push_back(0x31);
        c.push_back(static_cast<std::uint8_t>((out.size() - 1) & 0xFF));
        c.push_back(static_cast<std::uint8_t>((out.size() - 1) >> 8));
        c.insert(c.end(), out.begin(), out.end());
        if (extra_bits > 0) {
            c.insert(c.end(), {0x13, static_cast<std::uint8_t>(extra_bits - 1), 0x00}); // bits out, falling edge
        }
        c.insert(c.end(), {0x80, 0x11, 0x93});
        return c;
    }

    // Writes the commands at once and reads `replies` bytes back.
    Bytes exchange(const std::vector<std::uint8_t>& commands, std::size_t replies)
    {
        const int n = static_cast<int>(commands.size());
        if (ftdi_write_data(m_channel.get(), commands.data(), n) != n)
            throw std::runtime_error("MPSSE write failed");
        const auto in = m_channel.read(replies, std::chrono::seconds(10));
        if (in.size() != replies)
            throw std::runtime_error("MPSSE read incomplete");
        return Bytes(in.begin(), in.end());
    }

private:
    FtdiTestChannel m_channel;
    bool m_ready = false;
};

} // namespace spi_test
