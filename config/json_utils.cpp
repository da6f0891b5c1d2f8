#include "config/json_utils.hpp"

#include <cctype>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace json_utils {

namespace {

int parse_integer_text(const std::string& text)
{
    // stoi with base 0 understands 0x and a leading 0 but not 0b, so the binary prefix is taken off here.
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    std::size_t digits = start;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-'))
        ++digits;
    if (text.size() >= digits + 2 && text[digits] == '0' && (text[digits + 1] == 'b' || text[digits + 1] == 'B')) {
        std::string without_prefix = text.substr(start, digits - start) + text.substr(digits + 2);
        return std::stoi(without_prefix, nullptr, 2);
    }
    return std::stoi(text, nullptr, 0);
}

[[noreturn]] void out_of_int_range(const nlohmann::json& value)
{
    throw std::out_of_range("json_utils::to<int>: " + value.dump() + " is out of range");
}

// JSON numbers that do not fit an int are refused: a plain conversion would wrap 4294967296 to 0 and
// 3000000000 to a negative number, and is undefined for a float out of range.
int checked_int(const nlohmann::json& value)
{
    using limits = std::numeric_limits<int>;
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(limits::max()))
            out_of_int_range(value);
    } else if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < limits::min() || number > limits::max())
            out_of_int_range(value);
    } else {
        // Floats are cut towards zero, so everything above min - 1 and below max + 1 fits (both exact).
        const double number = value.get<double>();
        if (!(number > static_cast<double>(limits::min()) - 1.0 && number < static_cast<double>(limits::max()) + 1.0))
            out_of_int_range(value);
    }
    return value.get<int>();
}

} // namespace

template <>
int to<int>(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return checked_int(value);
    case nlohmann::json::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::string:
        return parse_integer_text(value.get_ref<const std::string&>());
    default:
        throw std::runtime_error("json_utils::to<int>: unsupported JSON type");
    }
}

} // namespace json_utils

std::string json_text(const nlohmann::json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    if (value.is_boolean())
        return value.get<bool>() ? "true" : "false";
    return value.dump();
}

std::string json_for_log(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
