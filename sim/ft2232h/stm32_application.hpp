#pragma once

#include "sim/ft2232h/board.hpp"
#include "sim/ft2232h/stm32_memory.hpp"
#include "sim/ft2232h/velmor_command_interpreter.hpp"

#include <nlohmann/json.hpp>

namespace ft2232h {

// The Velmor application an STM32's flash holds, as its UART sees it: the command interface, and the version
// stamped in the image ("VELMOR-VERSION=<version>" and a NUL byte) as the "mcu" "fw" of the board's
// identification record ("hw" and everything else stay). A 0x7F is its cue to jump into the ROM bootloader.
class Stm32Application {
public:
    Stm32Application(const nlohmann::json& settings, Board& board);

    void attach(DeviceLink& link) { m_interpreter.attach(link); }
    // The application starts from the image in `memory`.
    void start(const Stm32Memory& memory);
    // One character from the UART; false when it hands over to the bootloader.
    bool receive(const WireByte& byte, Clock::time_point at);

private:
    Board& m_board;
    VelmorCommandInterpreter m_interpreter;
};

} // namespace ft2232h
