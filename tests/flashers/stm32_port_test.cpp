// The "serial_ftdi" port through the real libftdi on the virtual bridge.
#include "flashers/stm32/bootloader.hpp"
#include "flashers/stm32/port.hpp"
#include "sim/ft2232h/emulator.hpp"
#include "tests/support/ftdi_test_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

using namespace stm32;
using nlohmann::json;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Bus and ports together form the path used in device strings: bus 1 with ports {2} is "1-2". The
// name is also the key by which a test finds the bridge in the emulator.
json mcu_bridge(const std::string& name, std::vector<int> ports, const char* product_id, json faults = json::object())
{
    return {{"name", name}, {"bus", 1}, {"ports", ports},
            {"channel_a", {{"device", "stm32"}, {"product_id", product_id}, {"faults", faults}, {"boot0", true},
                           {"identity", {{"model", name}}}}}};
}

// Two bridges: an F4 at 1-2 (enumerated first) and an F0 at 1-3.
void use_two_mcus()
{
    ft2232h::Emulator::instance().configure({{"bridges", {mcu_bridge("f4", {2}, "0x413"), mcu_bridge("f0", {3}, "0x440")}}});
}

PortOptions options(const std::string& device, unsigned long rate = 115200, const char* mode = "8e1")
{
    PortOptions o;
    o.device = device;
    o.baud_index = baud_index(rate);
    o.serial_mode = mode;
    return o;
}

// The product id the bootloader behind `device` reports; 0 when the port or the bootloader fails.
std::uint16_t product_behind(const std::string& device)
{
    // The product id serves as a fingerprint of the bridge that was reached. Once open, the port
    // is closed even if the bootloader did not start, so the next call can claim the same bridge.
    auto port = make_serial_ftdi_port();
    if (port->open(options(device)) != kPortOk)
        return 0;
    auto bl = Bootloader::init(*port, true);
    const std::uint16_t pid = bl ? bl->pid : 0;
    port->close();
    return pid;
}

} // namespace

TEST(SerialFtdiPort, DeviceStringFormsChooseTheBridge)
{
    use_two_mcus();
    // The second bridge is asked for first, so a port that ignored the path and took the first one
    // would fail here.
    EXPECT_EQ(product_behind("0x0403:0x6010:1/1-3"), 0x440);
    EXPECT_EQ(product_behind("0x0403:0x6010:1/1-2"), 0x413);
    EXPECT_EQ(product_behind("0x0403:0x6010"), 0x413);      // first bridge, interface 0 (= A)
    // 1027 is 0x0403 and 24592 is 0x6010. The last number counts matching bridges from 0, so 1 is
    // the F0 and depends on the order of the configuration.
    EXPECT_EQ(product_behind("1027:24592:1:1"), 0x440);     // decimal ids, second bridge
    EXPECT_EQ(product_behind("0x403:0x6010:1/1-9"), 0);     // no bridge there
}

TEST(SerialFtdiPort, OpenResults)
{
    use_two_mcus();
    // Standard error is compared in full, so an empty text means that a bad rate or framing is
    // reported by the result alone. The number before the slash selects the interface: 9 fails
    // there although a bridge exists at 1-2.
    const struct {
        PortOptions options;
        int result;
        const char* err;
    } cases[] = {
        {options("/dev/i2c-1"), kPortError, "invalid device string\n"},
        {options("0x0403"), kPortError, "invalid device string\n"},
        {options("0x0403:0x6010:1/1-2", 1800), kPortBadBaud, ""},
        {options("0x0403:0x6010:1/1-2", 115200, "6e1"), kPortError, ""},
        {options("0x0403:0x6010:1/1-7"), kPortError, "Error opening USB device\n"},
        {options("0x0403:0x6010:9/1-2"), kPortError, "Error setting interface 0\n"},
    };
    for (const auto& c : cases) {
        auto port = make_serial_ftdi_port();
        CaptureStderr();
        EXPECT_EQ(port->open(c.options), c.result) << c.options.device;
        // Also ends the capture, which has to happen in each pass because GoogleTest allows only
        // one capture of a stream at a time.
        EXPECT_EQ(GetCapturedStderr(), c.err) << c.options.device;
        EXPECT_EQ(port->cfg_str(), "INVALID");
    }
}

TEST(SerialFtdiPort, ConfigurationTextNamesRateAndFraming)
{
    use_two_mcus();
    auto port = make_serial_ftdi_port();
    ASSERT_EQ(port->open(options("0x0403:0x6010:1/1-2", 57600, "7o2")), kPortOk);
    // The framing is reported in capitals even though the option was given as "7o2".
    EXPECT_EQ(port->cfg_str(), "57600 7O2");
    EXPECT_EQ(port->close(), kPortOk);
    EXPECT_EQ(port->close(), kPortError); // not open any more
}

TEST(SerialFtdiPort, ReadWithoutAnswerTimesOutAfterFiveSeconds)
{
    // The bridge is present and opens normally; only the bootloader behind it stays silent, so the
    // failure can come from the read alone.
    ft2232h::Emulator::instance().configure({{"bridges", {mcu_bridge("quiet", {2}, "0x413", {{"bootloader_silent", true}})}}});
    auto port = make_serial_ftdi_port();
    ASSERT_EQ(port->open(options("0x0403:0x6010:1/1-2")), kPortOk);
    const std::uint8_t sync = 0x7F;
    ASSERT_EQ(port->write(&sync, 1), kPortOk);
    std::uint8_t byte = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(port->read(&byte, 1), kPortTimedOut);
    // Leaves 100 ms below the five seconds for timer tolerance. There is no upper bound, so a busy
    // machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
}

// The run sets the chip's latency timer low and gives the chip back with the value it had.
TEST(SerialFtdiPort, LatencyTimerIsRestoredAtClose)
{
    use_two_mcus();
    {
        // This channel lives in its own scope so that it is gone before the port opens the same
        // interface.
        FtdiTestChannel channel(INTERFACE_A);
        ASSERT_EQ(channel.open_result(), 0);
        // 40 differs from both the chip's usual default of 16 and the 1 the port sets, so neither
        // a reset to the default nor a forgotten restore can pass.
        ASSERT_EQ(ftdi_set_latency_timer(channel.get(), 40), 0);
    }
    auto port = make_serial_ftdi_port();
    ASSERT_EQ(port->open(options("0x0403:0x6010:1/1-2")), kPortOk);
    {
        // Ask the chip itself (get latency timer, channel A) while the port has it.
        auto& emulator = ft2232h::Emulator::instance();
        // Held only within this block, so the port's close below runs without the emulator's lock
        // held here.
        std::lock_guard lock(emulator.mutex());
        std::uint8_t during = 0;
        // 0xC0 marks a vendor request that reads from the device; the returned 1 is the number of
        // bytes received, not the latency.
        ASSERT_EQ(emulator.find("f4")->channel(1).control(0xC0, 0x0A, 0, 1, &during, 1), 1);
        EXPECT_EQ(during, 1);
    }
    port->close();
    // Opened only after the port's close, which both restores the value and releases the
    // interface.
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    unsigned char latency = 0;
    ASSERT_EQ(ftdi_get_latency_timer(channel.get(), &latency), 0);
    EXPECT_EQ(latency, 40);
}
