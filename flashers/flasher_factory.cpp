#include "flashers/flasher_factory.hpp"

#include "config/json_utils.hpp"
#include "flashers/dante_flasher.hpp"
#include "flashers/dummy_flasher.hpp"
#include "flashers/fpga_flasher.hpp"

#include <string>

namespace {

using json = nlohmann::json;

// A missing member reads as null, so a missing text parameter raises the JSON library's type error.
const json& parameter(const json& params, const char* name)
{
    static const json missing;
    const auto found = params.find(name);
    return found == params.end() ? missing : *found;
}

std::string text_parameter(const json& params, const char* name)
{
    return parameter(params, name).get<std::string>();
}

unsigned long decimal_parameter(const json& params, const char* name)
{
    return std::stoul(text_parameter(params, name), nullptr, 10);
}

int integer_parameter(const json& params, const char* name)
{
    return json_utils::to<int>(parameter(params, name));
}

struct UsbParameters {
    std::string location;
    int interface;
    int pid;
    int vid;
};

UsbParameters usb_parameters(const json& params)
{
    UsbParameters usb{};
    usb.location = json_text(parameter(params, "location"));
    usb.interface = integer_parameter(params, "interface");
    usb.pid = integer_parameter(params, "pid");
    usb.vid = integer_parameter(params, "vid");
    return usb;
}

} // namespace

std::unique_ptr<IFlasher> create_flasher(const json& connection, const json& file_entry)
{
    const json& params = connection.at("params");
    const json& method = parameter(file_entry, "method");

    std::unique_ptr<IFlasher> flasher;
    if (method == "danteflasher") {
        const unsigned long timeout = decimal_parameter(params, "timeout");
        const int tftp_port = integer_parameter(params, "tftp_port");
        const std::string password = text_parameter(params, "password");
        const std::string username = text_parameter(params, "username");
        const int port = integer_parameter(params, "port");
        const std::string hostname = text_parameter(params, "hostname");
        flasher = std::make_unique<DanteFlasher>(hostname, port, username, password, tftp_port,
                                                 static_cast<std::int64_t>(timeout));
    } else if (method == "fpgaflasher") {
        const UsbParameters usb = usb_parameters(params);
        flasher = std::make_unique<FpgaFlasher>(usb.vid, usb.pid, usb.interface, usb.location);
    } else if (method == "stm32flasher") {
        const UsbParameters usb = usb_parameters(params);
        (void)usb;
        throw IFlasher::Error("The STM32 flasher is not available in this build");
    } else {
        flasher = std::make_unique<DummyFlasher>();
    }

    if (params.is_object()) {
        if (params.contains("delay_before"))
            flasher->m_delay_before = static_cast<std::int64_t>(decimal_parameter(params, "delay_before"));
        if (params.contains("delay_after"))
            flasher->m_delay_after = static_cast<std::int64_t>(decimal_parameter(params, "delay_after"));
    }
    return flasher;
}
