#pragma once

// A host side for virtual STM32 tests: the bridge with one "stm32" device on channel A, and the bootloader's
// byte-level framing (commands with complements, addresses with XOR) over the real libftdi.

#include "sim/ft2232h/emulator.hpp"
#include "tests/support/ftdi_test_channel.hpp"
#include "tests/support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace stm32_test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint8_t ACK = 0x79, NACK = 0x1F;

inline Bytes command(std::uint8_t c)
{
    return {c, static_cast<std::uint8_t>(~c)};
}

inline Bytes address(std::uint32_t a)
{
    Bytes b{static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
            static_cast<std::uint8_t>(a)};
    b.push_back(b[0] ^ b[1] ^ b[2] ^ b[3]);
    return b;
}

// A field followed by the XOR of its bytes.
inline Bytes with_xor(Bytes b)
{
    std::uint8_t x = 0;
    for (auto v : b)
        x ^= v;
    b.push_back(x);
    return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// An application image: initial stack pointer in SRAM, Thumb reset vector in flash, the version stamp after the
// vector table, `size` bytes in all.
inline Bytes application_image(const std::string& version, std::size_t size = 1024)
{
    Bytes image(size, 0x00);
    const std::uint32_t words[2] = {0x20001000, 0x080001C1};
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 4; ++i)
            image[static_cast<std::size_t>(w * 4 + i)] = static_cast<std::uint8_t>(words[w] >> (8 * i));
    const std::string stamp = "VELMOR-VERSION=" + version;
    std::copy(stamp.begin(), stamp.end(), image.begin() + 0x200);
    image[0x200 + stamp.size()] = 0;
    return image;
}

// The bus with one bridge "b1" whose channel A is a virtual STM32 with `settings` added; state under `state`.
inline void configure_stm32(const nlohmann::json& settings, const std::filesystem::path& state,
                            bool wire_timing = false)
{
    nlohmann::json channel_a = {{"device", "stm32"},
                                {"identity", {{"model", "VX-1"}, {"mcu", {{"fw", "0.0.0"}, {"hw", "stm32f405"}}}}}};
    if (settings.is_object())
        channel_a.update(settings);
    // A blank chip runs nothing of its own; the bootloader is reached through the BOOT0 strap.
    if (!channel_a.contains("image") && !channel_a.contains("boot0"))
        channel_a["boot0"] = true;
    ft2232h::Emulator::instance().configure(
        {{"wire_timing", wire_timing},
         {"bridges", nlohmann::json::array({{{"name", "b1"}, {"bus", 1}, {"ports", {1}}, {"channel_a", channel_a}}})}},
        state);
}

// Channel A opened by libftdi, at 115200 baud.
class Host {
public:
    explicit Host(ftdi_parity_type parity = EVEN, int baud = 115200) : m_baud(baud) { set_parity(parity); }

    bool opened() const { return m_channel.open_result() == 0; }
    void set_baud(int baud)
    {
        m_baud = baud;
        ftdi_set_baudrate(m_channel.get(), baud);
    }
    void set_parity(ftdi_parity_type parity)
    {
        ftdi_set_baudrate(m_channel.get(), m_baud);
        ftdi_set_line_property(m_channel.get(), BITS_8, STOP_BIT_1, parity);
    }
    ftdi_context* ftdi() const { return m_channel.get(); }

    void send(const Bytes& bytes)
    {
        m_channel.write(std::string(bytes.begin(), bytes.end()));
    }
    Bytes receive(std::size_t count, std::chrono::milliseconds budget = 2000ms)
    {
        const auto data = m_channel.read(count, budget);
        return {data.begin(), data.end()};
    }
    // Sends and takes exactly `count` answer bytes, then checks that nothing else follows.
    Bytes exchange(const Bytes& bytes, std::size_t count, std::chrono::milliseconds budget = 2000ms)
    {
        send(bytes);
        Bytes got = receive(count, budget);
        const Bytes extra = receive(1, 50ms);
        got.insert(got.end(), extra.begin(), extra.end());
        return got;
    }
    bool sync() { return exchange({0x7F}, 1) == Bytes{ACK}; }

    // Read Memory of `count` bytes; empty when a stage is refused.
    Bytes read_memory(std::uint32_t at, std::size_t count)
    {
        if (exchange(command(0x11), 1) != Bytes{ACK} || exchange(address(at), 1) != Bytes{ACK})
            return {};
        Bytes got = exchange(command(static_cast<std::uint8_t>(count - 1)), count + 1);
        if (got.empty() || got[0] != ACK)
            return {};
        return {got.begin() + 1, got.end()};
    }
    // Write Memory; the final answer (ACK or NACK), or 0 when an earlier stage is refused.
    std::uint8_t write_memory(std::uint32_t at, const Bytes& data, std::chrono::milliseconds budget = 2000ms)
    {
        if (exchange(command(0x31), 1) != Bytes{ACK} || exchange(address(at), 1) != Bytes{ACK})
            return 0;
        Bytes field{static_cast<std::uint8_t>(data.size() - 1)};
        field.insert(field.end(), data.begin(), data.end());
        const Bytes answer = exchange(with_xor(field), 1, budget);
        return answer.size() == 1 ? answer[0] : 0;
    }
    // Extended Erase of the given pages; the final answer.
    std::uint8_t extended_erase(const std::vector<std::uint16_t>& pages, std::chrono::milliseconds budget = 5000ms)
    {
        if (exchange(command(0x44), 1) != Bytes{ACK})
            return 0;
        const auto n = static_cast<std::uint16_t>(pages.size() - 1);
        Bytes field{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        for (auto p : pages) {
            field.push_back(static_cast<std::uint8_t>(p >> 8));
            field.push_back(static_cast<std::uint8_t>(p));
        }
        const Bytes answer = exchange(with_xor(field), 1, budget);
        return answer.size() == 1 ? answer[0] : 0;
    }
    // Go; true when the address was taken.
    bool go(std::uint32_t at)
    {
        return exchange(command(0x21), 1) == Bytes{ACK} && exchange(address(at), 1) == Bytes{ACK};
    }
    // The application's command interface at 8N1: the answer to "id" (empty when nothing came).
    std::string id()
    {
        set_parity(NONE);
        send({'\n', '\r'});
        receive(6, 300ms);
        send({'i', 'd', '\n', '\r'});
        const Bytes got = receive(512, 300ms);
        return {got.begin(), got.end()};
    }

private:
    FtdiTestChannel m_channel{INTERFACE_A};
    int m_baud;
};

} // namespace stm32_test
