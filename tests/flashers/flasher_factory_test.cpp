/*
 * Checks how create_flasher builds a flasher from two JSON objects: the connection, whose params
 * hold the settings, and the file entry, whose method picks the flasher type. The tests look at
 * the resulting type and the values it took over, or at the exception a bad parameter raises.
 * Failure rows for the hardware flashers take a complete parameter set and spoil or remove one
 * key.
 */
#include "flashers/dummy_flasher.hpp"
#include "flashers/flasher_factory.hpp"
#include "flashers/stm32_flasher.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using nlohmann::json;

// port and tftp_port may be JSON numbers or strings, but timeout has to be a string: the number
// 5000 ends in a type_error below.
const json dante_params = {{"hostname", "dev.local."}, {"port", 23},     {"username", "root"},
                           {"password", "secret"},    {"tftp_port", "69"}, {"timeout", "5000"}};
const json usb_params = {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", 1}, {"location", "1-2.3"}};

// A null value removes the key, so a row with nullptr tests a missing parameter, not an explicit
// null. The by-value params leaves the shared base sets unchanged.
json with(json params, const std::string& key, const json& value)
{
    if (value.is_null())
        params.erase(key);
    else
        params[key] = value;
    return params;
}

// Runs the factory and returns the text of the exception it raised (empty when none).
std::string failure_of(const json& params, const std::string& method)
{
    try {
        create_flasher({{"params", params}}, {{"method", method}});
        return {};
    } catch (const json::type_error& error) {
        // A fixed word replaces the library's detailed message. This handler must stay ahead of
        // the general one, which would catch the error too.
        return "type_error";
    } catch (const std::exception& error) {
        return error.what();
    }
}

TEST(CreateFlasher, UnknownMethodGivesDummyFlasherWithDelays)
{
    // The null entry leaves the key out, so the loop covers an unknown name, a missing method and
    // one that is not a string.
    for (const json& method : {json("copy"), json(nullptr), json(5)}) {
        json file = {{"file", "x"}};
        if (!method.is_null())
            file["method"] = method;
        const auto flasher = create_flasher({{"params", {{"delay_before", "5000"}, {"delay_after", "7"}}}}, file);
        ASSERT_NE(dynamic_cast<DummyFlasher*>(flasher.get()), nullptr) << method.dump();
        EXPECT_EQ(flasher->m_delay_before, 5000);
        EXPECT_EQ(flasher->m_delay_after, 7);
    }
    const auto plain = create_flasher({{"params", json::object()}}, {{"method", "copy"}});
    EXPECT_EQ(plain->m_delay_before, 0);
    EXPECT_EQ(plain->m_delay_after, 0);
}

TEST(CreateFlasher, Stm32FlasherNamesTheBridgeByIdsInterfaceAndLocation)
{
    json params = usb_params;
    params["delay_before"] = "250";
    const auto flasher = create_flasher({{"params", params}}, {{"method", "stm32flasher"}});
    const auto* stm32 = dynamic_cast<Stm32Flasher*>(flasher.get());
    ASSERT_NE(stm32, nullptr);
    EXPECT_EQ(stm32->device_string(), "0x0403:0x6010:1/1-2.3");
    EXPECT_EQ(flasher->m_delay_before, 250);
}

TEST(CreateFlasher, ParameterConversionFailures)
{
    const struct {
        const char* method;
        json params;
        // stoi and stoul are the texts libstdc++ gives for unreadable and out-of-range input
        // alike. 0x7fffffffff is 549755813887, too large for int; read as decimal it would stop
        // after the 0 and not fail.
        std::string failure;
    } cases[] = {
        {"copy", {{"delay_before", 5000}}, "type_error"},
        {"copy", {{"delay_before", "soon"}}, "stoul"},
        {"copy", {{"delay_after", "99999999999999999999999"}}, "stoul"},
        {"danteflasher", with(dante_params, "timeout", 5000), "type_error"},
        {"danteflasher", with(dante_params, "timeout", nullptr), "type_error"},
        {"danteflasher", with(dante_params, "timeout", "x1"), "stoul"},
        {"danteflasher", with(dante_params, "tftp_port", json::array()), "json_utils::to<int>: unsupported JSON type"},
        {"danteflasher", with(dante_params, "port", "telnet"), "stoi"},
        {"danteflasher", with(dante_params, "port", nullptr), "json_utils::to<int>: unsupported JSON type"},
        {"danteflasher", with(dante_params, "password", nullptr), "type_error"},
        {"danteflasher", with(dante_params, "username", 0), "type_error"},
        {"danteflasher", with(dante_params, "hostname", nullptr), "type_error"},
        {"fpgaflasher", with(usb_params, "vid", json::object()), "json_utils::to<int>: unsupported JSON type"},
        {"fpgaflasher", with(usb_params, "pid", "pid"), "stoi"},
        {"stm32flasher", with(usb_params, "interface", "0x7fffffffff"), "stoi"},
        {"stm32flasher", with(usb_params, "interface", nullptr), "json_utils::to<int>: unsupported JSON type"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of(c.params, c.method), c.failure) << c.method << " " << c.params.dump();
}

// An empty params object is accepted, with both delays 0, but a connection without the key is not.
TEST(CreateFlasher, ParamsAreRequired)
{
    EXPECT_THROW(create_flasher(json::object(), {{"method", "copy"}}), json::out_of_range);
}

} // namespace
