#include "sim/ft2232h/stm32_application.hpp"

namespace ft2232h {

Stm32Application::Stm32Application(const nlohmann::json& settings, Board& board)
    : m_board(board), m_interpreter(settings, board)
{
}

void Stm32Application::start(const Stm32Memory& memory)
{
    m_interpreter.restart();
    auto& identity = m_board.identity;
    if (const auto version = memory.firmware_version())
        identity["mcu"]["fw"] = *version;
    else if (identity.contains("mcu") && identity["mcu"].is_object())
        identity["mcu"].erase("fw"); // an application without a stamp has no version to tell
}

bool Stm32Application::receive(const WireByte& byte, Clock::time_point at)
{
    // The host's synchronisation byte: the firmware jumps into the ROM bootloader, which waits for its own.
    if (byte.value == 0x7F && !byte.framing_error)
        return false;
    m_interpreter.receive(byte, at);
    return true;
}

} // namespace ft2232h
