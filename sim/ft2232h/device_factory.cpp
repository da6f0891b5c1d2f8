/*
 * Turns a channel's JSON wiring into the device object it selects, and reads configuration
 * numbers; unknown device names and unsupported number types throw.
 */
#include "sim/ft2232h/device_factory.hpp"

#include "sim/ft2232h/external_program_device.hpp"
#include "sim/ft2232h/fpga_flash_device.hpp"
#include "sim/ft2232h/velmor_cli_device.hpp"
#include "sim/ft2232h/virtual_stm32.hpp"

#include <stdexcept>

namespace ft2232h {

std::unique_ptr<ChannelDevice> make_channel_device(const nlohmann::json& wiring, Board& board)
{
    // A missing "device" key counts as "none" and gives null, while a misspelt name falls through
    // to the throw at the end.
    const std::string kind = wiring.value("device", "none");
    if (kind == "none")
        return nullptr;
    if (kind == "velmor-cli")
        return std::make_unique<VelmorCliDevice>(wiring, board);
    if (kind == "stm32")
        return std::make_unique<VirtualStm32>(wiring, board);
    if (kind == "fpga-flash")
        return std::make_unique<FpgaFlashDevice>(wiring, board);
    if (kind == "socket")
        return std::make_unique<ExternalProgramDevice>(wiring);
    throw std::runtime_error("unknown virtual device \"" + kind + "\"");
}

long long description_number(const nlohmann::json& value)
{
    if (value.is_number_integer())
        return value.get<long long>();
    // Base 0 lets the prefix pick the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
    if (value.is_string())
        return std::stoll(value.get<std::string>(), nullptr, 0);
    throw std::runtime_error("expected a number, got " + value.dump());
}

} // namespace ft2232h
