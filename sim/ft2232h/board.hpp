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
};

} // namespace ft2232h
