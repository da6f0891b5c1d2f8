#pragma once

#include "sim/ft2232h/emulator.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Bus descriptions for the command-interface tests.
inline nlohmann::json cli_bridge(const std::string& name, int bus, std::vector<int> ports,
                                 nlohmann::json cli = nlohmann::json::object())
{
    cli["device"] = "velmor-cli";
    if (!cli.contains("identity"))
        cli["identity"] = {{"model", name}, {"fpga", {{"fw", "1.4.2"}, {"hw", "3"}}}, {"web", "2.1"}};
    return {{"name", name}, {"bus", bus}, {"ports", ports}, {"channel_a", cli}};
}

// `wire_timing`: characters take their time at the real baud rate and reads wait for the 16 ms latency timer,
// as on a real bridge.
inline void use_bridges(nlohmann::json bridges, bool wire_timing = false)
{
    ft2232h::Emulator::instance().configure({{"wire_timing", wire_timing}, {"bridges", std::move(bridges)}});
}
