/*
 * Combines UART line settings, 115200 8N1 by default, with a command interpreter that attach
 * connects to the same link.
 */
#include "sim/ft2232h/velmor_cli_device.hpp"

namespace ft2232h {

VelmorCliDevice::VelmorCliDevice(const nlohmann::json& s, const Board& board)
    : m_line(LineSettings::parse(s.value("line", "115200 8N1"))), m_interpreter(s, board)
{
}

void VelmorCliDevice::attach(DeviceLink& link)
{
    ChannelDevice::attach(link);
    m_interpreter.attach(link);
}

} // namespace ft2232h
