/*
 * Turns the velmor-flash command line into checked Options, and formats the JSON entries and
 * progress lines. parse_arguments throws UsageError at the first problem, so the Options it
 * returns name a known method and an image unless help was asked for. connection_entry and
 * file_entry repackage those fields without further checks.
 */
#include "flashers/velmor_flash_cli.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmor_flash {

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// usage_text spells out the same names by hand and must be changed along with this list.
const std::vector<std::string>& known_methods()
{
    static const std::vector<std::string> methods = {"danteflasher", "fpgaflasher", "stm32flasher", "dummy"};
    return methods;
}

std::string usage_text()
{
    return "usage: velmor-flash --method METHOD [--param KEY=VALUE]... IMAGE\n"
           "  METHOD: danteflasher, fpgaflasher, stm32flasher or dummy\n"
           "  example: velmor-flash --method fpgaflasher --param vid=0x0403 --param pid=0x6010 \\\n"
           "           --param interface=2 --param location=1-5 image.bin\n";
}

Options parse_arguments(const std::vector<std::string>& arguments)
{
    Options options;
    bool method_given = false;
    bool options_end = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Moves `i` onto the value, so the loop does not see it as an argument of its own. The
        // next argument is taken whatever it looks like: "--method --help" makes "--help" the
        // method.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size())
                throw UsageError(argument + " needs a value");
            return arguments[++i];
        };
        if (!options_end && (argument == "--help" || argument == "-h")) {
            options.help = true;
        } else if (!options_end && argument == "--method") {
            if (method_given)
                throw UsageError("--method given twice");
            options.method = value();
            method_given = true;
        } else if (!options_end && argument == "--param") {
            const std::string& pair = value();
            // Splits at the first '=': "a=b=c" gives key "a" and value "b=c", and "a=" gives an
            // empty value.
            const auto equals = pair.find('=');
            if (equals == std::string::npos || equals == 0)
                throw UsageError("--param needs KEY=VALUE, got \"" + pair + "\"");
            const std::string key = pair.substr(0, equals);
            if (options.params.contains(key))
                throw UsageError("--param " + key + " given twice");
            options.params[key] = pair.substr(equals + 1);
        } else if (!options_end && argument == "--") {
            // After this, "-x.bin" is taken as an image path; a lone "-" is taken as one even
            // without it.
            options_end = true;
        } else if (!options_end && argument.size() > 1 && argument[0] == '-') {
            throw UsageError("unknown option " + argument);
        } else {
            if (!options.image.empty())
                throw UsageError("more than one image: " + options.image + " and " + argument);
            if (argument.empty())
                throw UsageError("the image path is empty");
            options.image = argument;
        }
    }
    // Help waives the checks below, though an error found in the loop has already thrown.
    if (options.help)
        return options;
    if (!method_given)
        throw UsageError("--method is missing");
    const auto& methods = known_methods();
    if (std::find(methods.begin(), methods.end(), options.method) == methods.end())
        throw UsageError("unknown method \"" + options.method + "\"");
    if (options.image.empty())
        throw UsageError("the image file is missing");
    return options;
}

nlohmann::json connection_entry(const Options& options)
{
    // Parameter values go on as the text typed: "0x0403" is not turned into a number here.
    return {{"id", "velmor-flash"}, {"method", options.method}, {"params", options.params}};
}

nlohmann::json file_entry(const Options& options)
{
    return {{"file", options.image}, {"method", options.method}};
}

std::string progress_line(IFlasher::State state, int progress, int done, int total)
{
    static const char* const names[] = {"Initializing", "Waiting",   "Downloading", "Checking", "Programming",
                                        "Erasing",      "Verifying", "Reading",     "Done",     "Cancelled"};
    // The enum's numeric value is the position in the table, so both must keep the same order; a
    // value outside it, such as 12, prints as "State12".
    const int index = static_cast<int>(state);
    const std::string name = index >= 0 && index < 10 ? names[index] : fmt::format("State{}", index);
    return fmt::format("{} {} {} {}", name, progress, done, total);
}

} // namespace velmor_flash
