#pragma once

// A Velmor board on the virtual FT2232H bridge for the SPI-flash and FPGA flasher tests: channel A answers the
// command interface, channel B carries the configuration flash and the FPGA. The flash contents live in a
// temporary state folder, where the tests read them.

#include "sim/ft2232h/emulator.hpp"
#include "sim/ft2232h/virtual_fpga.hpp"
#include "tests/support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
using Settings = nlohmann::json;

constexpr int kVid = 0x0403, kPid = 0x6010, kChannelB = 2;

inline Bytes reversed(const Bytes& bytes)
{
    Bytes out(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out[i] = ft2232h::reverse_bits(bytes[i]);
    return out;
}

// A configuration image as the maker ships it: the sync word, the version stamp, then `size` bytes in all of
// pattern data (no 0xFF blocks at its end unless the caller adds them).
inline Bytes fpga_image(const std::string& version, std::size_t size, unsigned seed)
{
    Bytes image = {0xAA, 0x99, 0x55, 0x66};
    const std::string stamp = "VELMOR-VERSION=" + version;
    image.insert(image.end(), stamp.begin(), stamp.end());
    image.push_back(0);
    const std::string pattern = pattern_bytes(size, seed);
    image.insert(image.end(), pattern.begin(), pattern.end());
    image.resize(size);
    if (!image.empty() && image.back() == 0xFF)
        image.back() = 0x5A;
    return image;
}

inline Bytes read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FpgaTestBoard {
public:
    // `flash` goes into channel B's wiring ("fpga-flash" device settings); `bridge` into the bridge entry.
    explicit FpgaTestBoard(nlohmann::json flash = nlohmann::json::object(),
                           nlohmann::json bridge = nlohmann::json::object(), bool wire_timing = false)
    {
        flash["device"] = "fpga-flash";
        bridge["name"] = "unit";
        if (!bridge.contains("bus"))
            bridge["bus"] = 1;
        if (!bridge.contains("ports"))
            bridge["ports"] = {5};
        bridge["channel_a"] = {{"device", "velmor-cli"},
                               {"identity", {{"model", "RVT-NET"}, {"fpga", {{"fw", "0.0.0"}, {"hw", "3"}}}}}};
        bridge["channel_b"] = flash;
        m_bus = {{"wire_timing", wire_timing}, {"bridges", {bridge}}};
        ft2232h::Emulator::instance().configure(m_bus, m_dir.path() / "state");
    }

    // An extra bridge after this one on the bus (enumerated second).
    void add_bridge(const nlohmann::json& bridge)
    {
        m_bus["bridges"].push_back(bridge);
        ft2232h::Emulator::instance().configure(m_bus, m_dir.path() / "state");
    }

    std::string write_image(const std::string& name, const Bytes& bytes) const
    {
        return m_dir.write(name, std::string(bytes.begin(), bytes.end())).string();
    }

    // The flash array as the chip holds it.
    Bytes flash(const std::string& bridge = "unit") const
    {
        return read_bytes(m_dir.path() / "state" / bridge / "B" / "flash.bin");
    }

    const TempDir& dir() const { return m_dir; }
    const nlohmann::json& bus() const { return m_bus; }

private:
    TempDir m_dir;
    nlohmann::json m_bus;
};
