/*
 * Checks the serial settings a user typed and picks the transport that opens the named device.
 */
#include "flashers/stm32/port.hpp"

#include <cctype>

namespace stm32 {

int baud_index(unsigned long rate)
{
    for (int i = 0; i < kBaudCount; ++i)
        if (kBaudRates[static_cast<std::size_t>(i)] == rate)
            return i;
    return kBaudCount;
}

bool valid_serial_mode(const std::string& mode)
{
    if (mode.size() != 3)
        return false;
    const char parity = static_cast<char>(std::tolower(static_cast<unsigned char>(mode[1])));
    return mode[0] >= '5' && mode[0] <= '8' && (parity == 'n' || parity == 'e' || parity == 'o')
        && (mode[2] == '1' || mode[2] == '2');
}

// Tries the FTDI port first, then I2C, and hands over ownership of the first one that opens. A
// failure other than kPortNoDevice prints an error and the loop still goes on, so a malformed FTDI
// name is reported and then offered to I2C.
std::unique_ptr<Port> probe_port(const PortOptions& options)
{
    std::unique_ptr<Port> ports[] = {make_serial_ftdi_port(), make_i2c_port()};
    for (auto& port : ports) {
        const int result = port->open(options);
        if (result == kPortOk)
            return std::move(port);
        if (result == kPortNoDevice)
            continue;
        if (result == kPortBadBaud)
            std::fprintf(stderr, "Unsupported baud rate\n");
        std::fprintf(stderr, "Error probing interface \"%s\"\n", port->name());
    }
    std::fprintf(stderr, "Cannot handle device \"%s\"\n", options.device.c_str());
    return nullptr;
}

} // namespace stm32
