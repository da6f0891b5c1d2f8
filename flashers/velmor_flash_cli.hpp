#pragma once

#include "flashers/iflasher.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

// The command line of velmor-flash:
//   velmor-flash --method METHOD [--param KEY=VALUE]... IMAGE
namespace velmor_flash {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    bool help = false;
    std::string method;
    nlohmann::json params = nlohmann::json::object(); // KEY to VALUE, every value a text
    std::string image;
};

// The methods the flasher factory builds a real flasher for, and "dummy", which walks through timed phases
// without a device (a line check). Any other name is refused here: the factory would quietly give the dummy
// flasher, and a mistyped method would then "succeed" without programming anything.
const std::vector<std::string>& known_methods();

// Reads the arguments after the program name; UsageError names what is wrong.
Options parse_arguments(const std::vector<std::string>& arguments);

std::string usage_text();

// The connection entry and the file entry that create_flasher takes.
nlohmann::json connection_entry(const Options& options);
nlohmann::json file_entry(const Options& options);

// One progress report as one line: state, thousandths, done, total.
std::string progress_line(IFlasher::State state, int progress, int done, int total);

} // namespace velmor_flash
