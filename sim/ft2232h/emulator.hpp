#pragma once

#include "sim/ft2232h/bridge.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ft2232h {

// The virtual USB bus with its FT2232H bridges, shared by every libusb context of the process (libftdi opens
// each channel from a context of its own). One lock guards everything: the libusb entry points take it, and
// device models run under it.
//
// The bus is described by the JSON file named in VELMOR_FT2232H_CONFIG, read at the first libusb call;
// VELMOR_FT2232H_STATE_DIR names the folder where devices keep their memories and where programs sharing the
// bus lock the interfaces they claim (none: memories and claims live only in the process). Only the emulator reads these variables. Format:
//
//   { "wire_timing": false,                  // true: UART characters take their time on the wire
//     "bridges": [                           // in enumeration order
//       { "name": "unit-1",                  // folder name under the state directory; default bridge-<n>
//         "vid": "0x0403", "pid": "0x6010",  // numbers or texts; these are the defaults
//         "bus": 1, "ports": [2, 3],         // location 1-2.3; an empty chain is a root hub (no key)
//         "address": 7, "serial": "FT0001",
//         "faults": { "unplug_after_bytes": 40, "unplug_after_ms": 500 },
//         "channel_a": { "device": "velmor-cli", ... device settings ...,
//                        "silent": false,       // fault: the device sends nothing (any device)
//                        "garbage": false,      // fault: noise replaces the device's characters
//                        "failing_requests": ["baud_rate", {"request": "reset", "passes_first": 1}] },
//                                               // fault: the chip stalls these requests (see README.md)
//         "channel_b": { "device": "socket", "path": "/tmp/spi.sock", "line": "115200 8N1" } } ] }
class Emulator {
public:
    static Emulator& instance();

    std::mutex& mutex() { return m_mutex; }

    // Replaces the bus with the one `description` gives. Handles to the old bridges keep working on the old
    // objects until they are closed; enumeration shows only the new ones.
    void configure(const nlohmann::json& description, const std::filesystem::path& state_dir = {});
    void configure_from_environment();

    // The bridges present on the bus now, in enumeration order (call with the lock held).
    std::vector<std::shared_ptr<Bridge>> present_bridges();
    // A bridge by name, or null (call with the lock held).
    std::shared_ptr<Bridge> find(const std::string& name);

    // Test controls, for programs that link the emulator: take the lock themselves.
    void unplug(const std::string& name);
    void replug(const std::string& name);
    // Wires a device model built by the caller to channel 1 (A) or 2 (B) of the named bridge.
    void attach_device(const std::string& name, int channel, std::unique_ptr<ChannelDevice> device);

private:
    Emulator();
    void load(const nlohmann::json& description, const std::filesystem::path& state_dir);

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Bridge>> m_bridges;
};

} // namespace ft2232h
