#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace json_utils {

// The configuration writes numbers either as JSON numbers or as texts ("0x0403", "1000", "0b101", "017").
// Texts are read as integer literals with an optional base prefix; the standard library's stoi errors
// ("stoi") reach the caller for malformed or out-of-range texts. Numbers outside the range of int throw
// std::out_of_range as well.
template <typename T>
T to(const nlohmann::json& value);

template <>
int to<int>(const nlohmann::json& value);

} // namespace json_utils

// A JSON value as display text: a string is its own text, null is empty, booleans are "true"/"false",
// anything else is its compact serialisation.
std::string json_text(const nlohmann::json& value);

// A JSON value's compact serialisation for the log file. Texts that came from a peer (an mDNS host name, a
// module's reply) may hold bytes that are not UTF-8; they are replaced by U+FFFD here, where a plain dump()
// would throw and a log line would fail the work it describes.
std::string json_for_log(const nlohmann::json& value);
