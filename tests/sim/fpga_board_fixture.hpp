#pragma once

// A virtual Velmor board for tests: channel A runs the command firmware, channel B carries the SPI flash and
// the FPGA ("device": "fpga-flash"), and the flash keeps its contents in a temporary state directory.

#include "sim/ft2232h/emulator.hpp"
#include "spi_bitbang_host.hpp"
#include "tests/support/ftdi_test_channel.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace spi_test {

constexpr const char* kBoardName = "board";

// An FPGA image as its author makes it: sync word, some payload, the version stamp, more payload.
inline Bytes fpga_image(const std::string& version, std::size_t size = 1000)
{
    Bytes image{0xAA, 0x99, 0x55, 0x66};
    for (std::size_t i = image.size(); image.size() < size / 2; ++i)
        image.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    const std::string stamp = "VELMOR-VERSION=" + version;
    image.insert(image.end(), stamp.begin(), stamp.end());
    image.push_back(0);
    while (image.size() < size)
        image.push_back(static_cast<std::uint8_t>(image.size() * 13));
    return image;
}

inline Bytes bit_reversed(Bytes data)
{
    for (auto& b : data)
        b = reversed(b);
    return data;
}

class FpgaBoardTest : public ::testing::Test {
protected:
    // (Re)configures the bus with one board; `channel_b` settings are added to the "fpga-flash" wiring.
    void configure(const nlohmann::json& channel_b = nlohmann::json::object(), bool wire_timing = false)
    {
        nlohmann::json b = {{"device", "fpga-flash"}};
        b.update(channel_b);
        const nlohmann::json identity = {{"model", "VX-1"}, {"fpga", {{"fw", "0.0.1"}, {"hw", 3}}}};
        const nlohmann::json bridge = {{"name", kBoardName},
                                       {"ports", {1}},
                                       {"channel_a", {{"device", "velmor-cli"}, {"identity", identity}}},
                                       {"channel_b", b}};
        ft2232h::Emulator::instance().configure({{"wire_timing", wire_timing}, {"bridges", {bridge}}}, m_state.path());
    }

    std::filesystem::path flash_file() const { return m_state.path() / kBoardName / "B" / "flash.bin"; }

    // Writes a file for a seed setting and returns its path.
    std::string seed_file(const Bytes& data, const std::string& name = "seed.bin") const
    {
        return m_state.write(name, std::string(data.begin(), data.end())).string();
    }

    // The identification record channel A's command firmware answers to "id".
    nlohmann::json identity()
    {
        FtdiTestChannel channel(INTERFACE_A);
        EXPECT_EQ(channel.open_result(), 0);
        EXPECT_EQ(ftdi_set_baudrate(channel.get(), 115200), 0);
        channel.write("id\r");
        std::string text;
        for (int i = 0; i < 50 && text.find("VEL>") == std::string::npos; ++i)
            text += channel.read_text(512, std::chrono::milliseconds(20));
        const auto open = text.find('{');
        const auto close = text.rfind('}');
        if (open == std::string::npos || close == std::string::npos)
            return nullptr;
        return nlohmann::json::parse(text.substr(open, close - open + 1)).at("id");
    }

    TempDir m_state;
};

} // namespace spi_test
