#pragma once

#include "sim/ft2232h/board.hpp"
#include "sim/ft2232h/channel_device.hpp"
#include "sim/ft2232h/velmor_command_interpreter.hpp"

#include <nlohmann/json.hpp>

namespace ft2232h {

// The firmware of a Velmor device as seen on its command UART (channel A): the command interface alone
// (see velmor_command_interpreter.hpp), always running. The "stm32" model adds the ROM bootloader and flash.
//
// Settings (the channel's wiring entry): those of the command interpreter, and
//   "line": "115200 8N1"        the MCU's UART
//   "identity": {...}           the identification record: "model", components with "fw"/"hw", "web"; it
//                               lives in the board, where other models on the bridge keep it current
class VelmorCliDevice : public ChannelDevice {
public:
    VelmorCliDevice(const nlohmann::json& settings, const Board& board);

    void attach(DeviceLink& link) override;
    LineSettings line_settings() const override { return m_line; }
    void receive(const WireByte& byte, Clock::time_point at) override { m_interpreter.receive(byte, at); }

private:
    LineSettings m_line;
    VelmorCommandInterpreter m_interpreter;
};

} // namespace ft2232h
