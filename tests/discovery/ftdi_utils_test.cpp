#include "discovery/ftdi_utils.hpp"
#include "virtual_devices.hpp"

#include <ftdi.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>

namespace {

// The first listed device of the virtual bus, for key tests.
class FirstDevice {
public:
    FirstDevice()
    {
        libusb_init(&m_context);
        m_count = libusb_get_device_list(m_context, &m_list);
    }
    ~FirstDevice()
    {
        libusb_free_device_list(m_list, 1);
        libusb_exit(m_context);
    }
    libusb_device* get() const { return m_count > 0 ? m_list[0] : nullptr; }

private:
    libusb_context* m_context = nullptr;
    libusb_device** m_list = nullptr;
    ssize_t m_count = 0;
};

} // namespace

TEST(UsbLocationKey, BuildsBothFormsAndRefusesRootHubs)
{
    struct Case {
        int bus;
        std::vector<int> ports;
        std::string with_bus; // empty: no key
        std::string ports_only;
    };
    for (const Case& c : {Case{1, {2, 3}, "1-2.3", "2.3"}, Case{12, {4}, "12-4", "4"},
                          Case{255, {255, 255, 255, 255, 255, 255, 255}, "255-255.255.255.255.255.255.255",
                               "255.255.255.255.255.255.255"},
                          Case{3, {}, "", ""}}) {
        SCOPED_TRACE(c.with_bus);
        use_bridges(nlohmann::json::array({cli_bridge("k", c.bus, c.ports)}));
        FirstDevice device;
        ASSERT_NE(device.get(), nullptr);
        char key[kLocationKeyMax + 1];
        if (c.with_bus.empty()) {
            EXPECT_LT(usb_location_key(device.get(), true, key, sizeof(key)), 0);
            EXPECT_LT(usb_location_key(device.get(), false, key, sizeof(key)), 0);
            continue;
        }
        ASSERT_EQ(usb_location_key(device.get(), true, key, sizeof(key)), 0);
        EXPECT_EQ(key, c.with_bus);
        ASSERT_EQ(usb_location_key(device.get(), false, key, sizeof(key)), 0);
        EXPECT_EQ(key, c.ports_only);
        // A buffer too small for the key is refused rather than overrun.
        EXPECT_LT(usb_location_key(device.get(), true, key, c.with_bus.size()), 0);
    }
    char key[kLocationKeyMax + 1];
    EXPECT_LT(usb_location_key(nullptr, true, key, sizeof(key)), 0);
}

TEST(OpenByLocation, ResultCodes)
{
    use_bridges(nlohmann::json::array({cli_bridge("a", 1, {2, 3})}));
    ftdi_context* ftdi = ftdi_new();
    EXPECT_EQ(open_by_location(nullptr, 0x0403, 0x6010, "1-2.3"), -1);
    EXPECT_EQ(open_by_location(ftdi, 0x0403, 0x6010, nullptr), -1);
    EXPECT_EQ(open_by_location(ftdi, 0x0403, 0x6010, "1-2.4"), -3);
    EXPECT_EQ(open_by_location(ftdi, 0x0403, 0x6011, "1-2.3"), -3);
    EXPECT_EQ(open_by_location(ftdi, 0x0403, 0x6010, "1-2"), -3); // keys match whole, not by prefix
    EXPECT_EQ(open_by_location(ftdi, 0x0403, 0x6010, "1-2.3"), 0);
    ftdi_usb_close(ftdi);
    ftdi_free(ftdi);
}

// An empty poll costs 10 ms: a 10 ms budget makes at most two polls, and data stops the wait.
TEST(ReadWithTimeout, BudgetAndData)
{
    use_bridges(nlohmann::json::array({cli_bridge("a", 1, {2})}));
    ftdi_context* ftdi = ftdi_new();
    ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    ASSERT_EQ(open_by_location(ftdi, 0x0403, 0x6010, "1-2"), 0);
    ASSERT_EQ(ftdi_set_baudrate(ftdi, 115200), 0);
    unsigned char buffer[64] = {};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_with_timeout(ftdi, buffer, 6, 10), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(10)); // at least one empty poll and its sleep

    const unsigned char wake[] = {'\n', '\r'};
    ASSERT_EQ(ftdi_write_data(ftdi, wake, 2), 2);
    EXPECT_EQ(read_with_timeout(ftdi, buffer, 6, 1000), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "\r\nVEL>");

    ftdi_usb_close(ftdi);
    ftdi_free(ftdi);
}

// On a real bridge a read waits for the chip's latency timer when less than a packet is ready, and libftdi's
// read asks once more after data came (a second wait). The budget is time: once the bytes that came in took
// longer than the budget, no further (empty, equally slow) polls follow. A long latency timer makes the
// difference plain: the 6 bytes take about 510 ms, and two more empty polls would have added some 530 ms.
TEST(ReadWithTimeout, BudgetIsTimeWhenTheChipHoldsItsAnswerBack)
{
    use_bridges(nlohmann::json::array({cli_bridge("a", 1, {2})}), true);
    ftdi_context* ftdi = ftdi_new();
    ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    ASSERT_EQ(open_by_location(ftdi, 0x0403, 0x6010, "1-2"), 0);
    ASSERT_EQ(ftdi_set_baudrate(ftdi, 115200), 0);
    ASSERT_EQ(ftdi_set_latency_timer(ftdi, 255), 0);
    const unsigned char wake[] = {'\n', '\r'};
    ASSERT_EQ(ftdi_write_data(ftdi, wake, 2), 2);
    unsigned char buffer[64] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_with_timeout(ftdi, buffer, sizeof(buffer), 10), 6);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "\r\nVEL>");
    ftdi_usb_close(ftdi);
    ftdi_free(ftdi);
}
