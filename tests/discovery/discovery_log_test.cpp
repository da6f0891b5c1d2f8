// What the USB device search and the command interface write to the program's log file, through the real
// libftdi on the virtual bridge.

#include "discovery/velmor_ftdi_device.hpp"
#include "tests/support/captured_log.hpp"
#include "virtual_devices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kVid = 0x0403, kPid = 0x6010;

// The key found by the search is the one used to open the device, so the three expected lines
// follow one bridge from search to identification.
TEST(DiscoveryLog, SearchOpenAndIdentification)
{
    // The reply is logged as compact JSON with this object under "id". nlohmann::json sorts object
    // keys, so the expected text does not depend on the order written here.
    const nlohmann::json identity = {{"model", "RVT-NET"}, {"fpga", {{"fw", "1.4.2"}, {"hw", "3"}}}};
    use_bridges(nlohmann::json::array({cli_bridge("unit", 1, {2, 3}, {{"identity", identity}})}));
    CapturedLog log;
    const auto keys = VelmorFtdiDevice::find_locations(kVid, kPid, 1);
    ASSERT_EQ(keys.size(), 1u);
    VelmorFtdiDevice device(kVid, kPid, 1, keys.front());
    device.identify();
    log.expect_lines({
        "[info] USB search for 0403:6010 interface 1: 1 bridge(s) found, location keys [" + keys.front() + "]",
        "[info] FTDI bridge " + keys.front() + " interface 1 opened at 115200 8N1",
        "[info] command interface: identification " + nlohmann::json({{"id", identity}}).dump(),
    });
}

TEST(DiscoveryLog, FailuresNameTheBridgeAndWhatArrived)
{
    use_bridges(nlohmann::json::array({cli_bridge("unit", 1, {2}, {{"silent", true}})}));
    CapturedLog log;
    // No virtual bridge has product id 0x6014, so the search finds nothing. That is logged as
    // information and returned as an empty list, not thrown.
    EXPECT_TRUE(VelmorFtdiDevice::find_locations(kVid, 0x6014, 1).empty());
    EXPECT_THROW(VelmorFtdiDevice(kVid, kPid, 1, "9-9"), VelmorFtdiDevice::NotFoundError);
    // A silent bridge still opens normally. Only identify() fails, once the wait for the prompt
    // has run out.
    VelmorFtdiDevice device(kVid, kPid, 1, "1-2");
    EXPECT_THROW(device.identify(), VelmorFtdiDevice::TimeoutError);
    log.expect_lines({
        "[info] USB search for 0403:6014 interface 1: 0 bridge(s) found, location keys []",
        "[error] FTDI bridge 9-9 interface 1: Can't find FTDI USB device for key 9-9",
        "[warning] command interface: no prompt within 100 ms; 0 bytes received: \"\"",
    });
}

} // namespace
