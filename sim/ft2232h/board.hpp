#pragma once

#include <nlohmann/json.hpp>

namespace ft2232h {

// What the two channels of one Velmor board share. On a real board the MCU behind channel A learns what the
// FPGA behind channel B loaded (and knows its own firmware), and puts both into the identification record that
// its command interface answers to "id". Models keep the record current here: the FPGA model sets or removes
// "fpga" as its configuration loads or fails, the MCU model sets "mcu" from the application it runs.
//
// Starts as channel A's "identity" setting. Used under the emulator's lock only, like every device.
struct Board {
    nlohmann::json identity = nlohmann::json::object();
    // The bus's "wire_timing": models that take time for their work (flash programming) answer that late.
    bool wire_timing = false;
    // Set by a model that pulls the board off the bus (a fault: the cable goes after some work); the bridge
    // then leaves the bus until it is plugged in again.
    bool unplug_requested = false;
    // Counts re-plugs: a model whose power comes from USB restarts when it changes.
    unsigned plug_count = 0;
};

} // namespace ft2232h
