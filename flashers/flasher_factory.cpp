/*
 * Turns a connection and a file entry from JSON into a configured flasher. create_flasher logs the
 * request with secrets masked, then make_flasher picks the class by method, reads its parameters
 * and applies the optional delays. Errors derived from std::exception are logged and passed on to
 * the caller.
 */
#include "flashers/flasher_factory.hpp"

#include "config/json_utils.hpp"
#include "config/log.hpp"
#include "config/url_utils.hpp"
#include "flashers/dante_flasher.hpp"
#include "flashers/dummy_flasher.hpp"
#include "flashers/fpga_flasher.hpp"
#include "flashers/stm32_flasher.hpp"

#include <cctype>
#include <string>

namespace {

using json = nlohmann::json;

// A missing member reads as null, so a missing text parameter raises the JSON library's type error.
const json& parameter(const json& params, const char* name)
{
    // Static, because the function returns a reference to it. The other result points into params,
    // so params must outlive its use.
    static const json missing;
    const auto found = params.find(name);
    return found == params.end() ? missing : *found;
}

std::string text_parameter(const json& params, const char* name)
{
    return parameter(params, name).get<std::string>();
}

// The value must be a JSON string: "5000" gives 5000, but the number 5000 raises the type error of
// text_parameter. Text without leading digits makes std::stoul throw.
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

// The parameters for the log file, with every secret hidden.
json loggable_parameters(const json& params)
{
    if (!params.is_object())
        return params;
    // Masking works on a copy, since the flasher still needs the real values.
    json shown = params;
    for (auto& [name, value] : shown.items()) {
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A match anywhere in the lowercased name is enough: "Password" becomes "password",
        // contains "pass" and is shown as "***".
        for (const char* secret : {"pass", "secret", "token"})
            if (lower.find(secret) != std::string::npos)
                value = "***";
    }
    return shown;
}

// Declared ahead because create_flasher calls it before its definition, which must stay in an
// unnamed namespace to be this same function.
std::unique_ptr<IFlasher> make_flasher(const json& connection, const json& file_entry);

} // namespace

std::unique_ptr<IFlasher> create_flasher(const json& connection, const json& file_entry)
{
    const std::string method = json_text(parameter(file_entry, "method"));
    const std::string connection_id = json_text(parameter(connection, "id"));
    const std::string file = url_for_log(json_text(parameter(file_entry, "file")));
    // Logged before the attempt, so a failed creation still leaves its parameters in the log.
    VELMOR_LOG_INFO("flasher \"{}\" for {} through connection \"{}\", parameters {}", method, file, connection_id,
                    json_for_log(loggable_parameters(parameter(connection, "params"))));
    try {
        return make_flasher(connection, file_entry);
    } catch (const std::exception& error) {
        VELMOR_LOG_ERROR("flasher \"{}\" for {} through connection \"{}\" could not be created: {}", method, file,
                         connection_id, error.what());
        // A bare throw keeps the exception's original type for the caller.
        throw;
    }
}

namespace {

std::unique_ptr<IFlasher> make_flasher(const json& connection, const json& file_entry)
{
    // Unlike parameter, at() throws when "params" is missing, even for a method that would end up
    // with the DummyFlasher.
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
        // All three numbers are integers, so the compiler would not notice vid and pid being
        // swapped here.
        flasher = std::make_unique<FpgaFlasher>(usb.vid, usb.pid, usb.interface, usb.location);
    } else if (method == "stm32flasher") {
        const UsbParameters usb = usb_parameters(params);
        flasher = std::make_unique<Stm32Flasher>(usb.vid, usb.pid, usb.interface, usb.location);
    } else {
        // A missing method also lands here, because it reads as null and equals none of the names
        // above.
        flasher = std::make_unique<DummyFlasher>();
    }

    // Applies to whichever flasher was chosen, the dummy included. An absent delay keeps the value
    // the flasher was built with, while one present as null raises a type error.
    if (params.is_object()) {
        if (params.contains("delay_before"))
            flasher->m_delay_before = static_cast<std::int64_t>(decimal_parameter(params, "delay_before"));
        if (params.contains("delay_after"))
            flasher->m_delay_after = static_cast<std::int64_t>(decimal_parameter(params, "delay_after"));
    }
    return flasher;
}

} // namespace
