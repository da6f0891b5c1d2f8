/*
 * Pins down how a JSON value is turned into an int and how it is shown as text. The conversion
 * takes numbers, booleans and numeric text, and its three kinds of failure each have their own
 * exception type, which the tests keep apart.
 */
#include "config/json_utils.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace {

using nlohmann::json;

TEST(JsonUtilsToInt, Conversions)
{
    const struct {
        json value;
        // The smallest int is written as -2147483647 - 1 in the rows, because 2147483648 does not
        // fit an int before the minus is applied. Text follows its prefix, so "017" is octal: 8 +
        // 7 = 15. Fractions are cut off before the range matters, so 2147483647.9 still fits.
        int expected;
    } cases[] = {
        {1000, 1000},
        {-5, -5},
        {2.9, 2},
        {true, 1},
        {false, 0},
        {"1000", 1000},
        {"0x0403", 0x0403},
        {"0X6010", 0x6010},
        {"017", 15},
        {"0b101", 5},
        {"-0b11", -3},
        {"0", 0},
        {"12abc", 12},
        {2147483647, 2147483647},
        {-2147483648LL, -2147483647 - 1},
        {2147483647.9, 2147483647},
        {-2147483648.9, -2147483647 - 1},
        {-0.5, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_utils::to<int>(c.value), c.expected) << c.value.dump();
}

TEST(JsonUtilsToInt, Failures)
{
    for (const json& value : {json(nullptr), json::array({1}), json::object()}) {
        try {
            json_utils::to<int>(value);
            FAIL() << value.dump();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "json_utils::to<int>: unsupported JSON type");
        }
    }
    // These two types derive from std::logic_error, so a handler for std::runtime_error does not
    // catch them.
    EXPECT_THROW(json_utils::to<int>("abc"), std::invalid_argument);
    EXPECT_THROW(json_utils::to<int>(""), std::invalid_argument);
    EXPECT_THROW(json_utils::to<int>("99999999999"), std::out_of_range);
}

TEST(JsonUtilsToInt, NumbersOutOfRangeAreRefusedNotWrapped)
{
    // As a document's parser gives them: unsigned, signed and floating kinds.
    for (const char* text : {"4294967296", "3000000000", "2147483648", "18446744073709551615", "-2147483649",
                             "-9223372036854775808", "2147483648.0", "-2147483649.0", "1e10", "-1e300", "1.5e308"}) {
        const json value = json::parse(text);
        try {
            const int converted = json_utils::to<int>(value);
            // ADD_FAILURE lets the loop go on to the remaining texts, where FAIL would leave the
            // test. Wrapped to 32 bits, 4294967296 would become 0.
            ADD_FAILURE() << text << " became " << converted;
        } catch (const std::out_of_range& error) {
            EXPECT_EQ(std::string(error.what()), "json_utils::to<int>: " + value.dump() + " is out of range");
        }
    }
    EXPECT_THROW(json_utils::to<int>(json(std::numeric_limits<double>::infinity())), std::out_of_range);
    // NaN compares false with both bounds, so a test for "too small or too large" alone would let
    // it through.
    EXPECT_THROW(json_utils::to<int>(json(std::numeric_limits<double>::quiet_NaN())), std::out_of_range);
}

TEST(JsonText, DisplayText)
{
    EXPECT_EQ(json_text("plain"), "plain");
    EXPECT_EQ(json_text(nullptr), "");
    EXPECT_EQ(json_text(true), "true");
    EXPECT_EQ(json_text(false), "false");
    EXPECT_EQ(json_text(42), "42");
    EXPECT_EQ(json_text(json{{"a", 1}}), "{\"a\":1}");
    EXPECT_EQ(json_text(json::array({"x", 2})), "[\"x\",2]");
}

} // namespace
