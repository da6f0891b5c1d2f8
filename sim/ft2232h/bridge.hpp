#pragma once

#include "sim/ft2232h/board.hpp"
#include "sim/ft2232h/channel.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ft2232h {

// One virtual FT2232H on the virtual USB bus: its place on the bus, its descriptors, its two channels and its
// fault switches. Used under the emulator's lock only.
class Bridge {
public:
    // `description` is one element of the "bridges" array (see emulator.hpp for the format).
    Bridge(const nlohmann::json& description, std::size_t position, const std::filesystem::path& state_root,
           bool wire_timing);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    const std::string& name() const { return m_name; }
    std::uint16_t vendor_id() const { return m_vid; }
    std::uint16_t product_id() const { return m_pid; }
    std::uint8_t bus() const { return m_bus; }
    std::uint8_t address() const { return m_address; }
    const std::vector<std::uint8_t>& ports() const { return m_ports; }
    // String descriptors 1 (manufacturer), 2 (product), 3 (serial number).
    std::optional<std::string> string_descriptor(int index) const;

    Channel& channel(int number) { return *m_channels.at(static_cast<std::size_t>(number - 1)); }
    bool wire_timing() const { return m_wire_timing; }
    std::filesystem::path state_dir(int channel_number) const;

    // Present on the bus: not unplugged by a switch, a test or the unplug timer.
    bool present(Clock::time_point now);
    void unplug() { m_unplugged = true; }
    void replug();
    void note_opened(Clock::time_point now);
    // Counts UART bytes handed to the host; returns how many of `wanted` may still pass before the bridge
    // disappears (the "unplug_after_bytes" switch).
    std::size_t bytes_allowed(std::size_t wanted);
    void bytes_passed(std::size_t count);

    // Kernel driver (ftdi_sio) binding per interface, and the handle that claimed each interface.
    std::array<bool, 2> kernel_driver{true, true};
    std::array<const void*, 2> claimed_by{nullptr, nullptr};

    // Claims interface `index` (0 = A) for `handle`: false when another handle of this process, or another
    // process using the same state directory, holds it. Across processes the claim is a lock on
    // <state dir>/<bridge name>/claim-A|B.lock, which the system drops when the holder dies.
    bool claim(std::size_t index, const void* handle);
    void release(std::size_t index, const void* handle);

private:
    std::string m_name;
    std::uint16_t m_vid = 0x0403;
    std::uint16_t m_pid = 0x6010;
    std::uint8_t m_bus = 1;
    std::uint8_t m_address = 0;
    std::vector<std::uint8_t> m_ports;
    std::string m_manufacturer = "FTDI";
    std::string m_product = "Dual RS232-HS";
    std::string m_serial;
    std::filesystem::path m_state_root;
    bool m_wire_timing = false;

    Board m_board; // before the channels: their devices keep a reference
    std::array<std::unique_ptr<Channel>, 2> m_channels;

    bool m_unplugged = false;
    std::optional<long long> m_unplug_after_bytes;
    std::optional<int> m_unplug_after_ms;
    std::optional<Clock::time_point> m_first_open;
    long long m_bytes_to_host = 0;
    std::array<int, 2> m_claim_locks{-1, -1}; // descriptors holding the cross-process claims
};

} // namespace ft2232h
