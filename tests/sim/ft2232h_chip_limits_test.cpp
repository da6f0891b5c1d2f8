// Where the virtual FT2232H is as strict as the real chip: interface ownership, buffer sizes, and the MPSSE
// engine's sampling edge and clock.

#include "recording_device.hpp"
#include "sim/ft2232h/emulator.hpp"
#include "tests/support/ftdi_test_channel.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <nlohmann/json.hpp>

#include <thread>

using namespace std::chrono_literals;
using ft2232h::Emulator;

namespace {

void configure_one_bridge(bool wire_timing = false)
{
    Emulator::instance().configure(
        {{"wire_timing", wire_timing}, {"bridges", nlohmann::json::array({{{"name", "b1"}, {"ports", {1}}}})}});
}

bool kernel_driver(int interface)
{
    std::lock_guard lock(Emulator::instance().mutex());
    return Emulator::instance().find("b1")->kernel_driver[static_cast<std::size_t>(interface)];
}

std::string pattern(std::size_t size)
{
    std::string data;
    for (std::size_t i = 0; i < size; ++i)
        data.push_back(static_cast<char>('a' + i % 23));
    return data;
}

} // namespace

// A transfer on an interface the handle did not claim fails while the serial driver or another handle holds
// it; when nobody does, usbfs claims it for the handle on the spot, until the handle is closed.
TEST(Ft2232hUsb, TransfersNeedTheirInterface)
{
    configure_one_bridge();
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    libusb_device_handle* handle = channel.get()->usb_dev;
    unsigned char buffer[64];
    int transferred = 0;
    EXPECT_EQ(libusb_bulk_transfer(handle, 0x83, buffer, sizeof(buffer), &transferred, 100), LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_bulk_transfer(handle, 0x04, buffer, 1, &transferred, 100), LIBUSB_ERROR_IO);

    {
        FtdiTestChannel holder(INTERFACE_B);
        ASSERT_EQ(holder.open_result(), 0);
        EXPECT_EQ(libusb_bulk_transfer(handle, 0x83, buffer, sizeof(buffer), &transferred, 100), LIBUSB_ERROR_IO);
    }
    // The holder gave the interface back to the serial driver; with the driver detached it is free.
    ASSERT_EQ(libusb_detach_kernel_driver(handle, 1), 0);
    EXPECT_EQ(libusb_bulk_transfer(handle, 0x83, buffer, sizeof(buffer), &transferred, 100), 0);
    EXPECT_EQ(transferred, 2);
    FtdiTestChannel latecomer(INTERFACE_B);
    EXPECT_NE(latecomer.open_result(), 0);
    EXPECT_EQ(libusb_release_interface(handle, 1), LIBUSB_ERROR_NOT_FOUND); // libusb never claimed it
}

// With auto-detach, libusb attaches the serial driver again when the interface is released, not when the
// handle is closed: ftdi_usb_close releases first, ftdi_deinit (through ftdi_free) only closes.
TEST(Ft2232hUsb, SerialDriverComesBackOnReleaseOnly)
{
    configure_one_bridge();
    ftdi_context* closed_without_release = ftdi_new();
    closed_without_release->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    ASSERT_EQ(ftdi_set_interface(closed_without_release, INTERFACE_A), 0);
    ASSERT_EQ(ftdi_usb_open(closed_without_release, 0x0403, 0x6010), 0);
    EXPECT_FALSE(kernel_driver(0));
    ftdi_free(closed_without_release);
    EXPECT_FALSE(kernel_driver(0));

    {
        FtdiTestChannel channel(INTERFACE_A); // the claim went with the closed handle
        ASSERT_EQ(channel.open_result(), 0);
    }
    EXPECT_TRUE(kernel_driver(0));
}

// The chip keeps 4 KiB of received characters; what comes while the host does not read is lost, and the
// line status reports the overrun.
TEST(Ft2232hBuffers, UartReceiveBufferHolds4KiB)
{
    configure_one_bridge();
    Recorder device("b1", 1);
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    ASSERT_EQ(ftdi_set_baudrate(channel.get(), 115200), 0);
    const std::string data = pattern(5000);
    device.send(data);

    unsigned char packet[512];
    int transferred = 0;
    ASSERT_EQ(libusb_bulk_transfer(channel.get()->usb_dev, 0x81, packet, sizeof(packet), &transferred, 1000), 0);
    ASSERT_EQ(transferred, 512);
    EXPECT_EQ(packet[1] & 0x02, 0x02); // overrun error
    std::string got(reinterpret_cast<char*>(packet) + 2, 510);
    got += channel.read_text(5000, 300ms);
    EXPECT_EQ(got, data.substr(0, 4096));

    // Read in time, the next characters all arrive.
    device.send("after");
    EXPECT_EQ(channel.read_text(5, 300ms), "after");
}

// In synchronous bit-bang mode the chip clocks a sample out only when its receive buffer has room for the
// sample it reads: a host that writes without reading fills both buffers, and then its write waits.
TEST(Ft2232hBitbang, SynchronousModeStopsWhenTheHostDoesNotRead)
{
    configure_one_bridge();
    Recorder device("b1", 2);
    FtdiTestChannel channel(INTERFACE_B);
    ASSERT_EQ(channel.open_result(), 0);
    ASSERT_EQ(ftdi_set_bitmode(channel.get(), 0xFF, BITMODE_SYNCBB), 0);
    std::vector<unsigned char> samples(2 * 4096);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<unsigned char>(i & 1 ? 0x0F : 0xF0); // every sample changes the pins
    const std::size_t driven_before = device.driven().size();
    ASSERT_EQ(ftdi_write_data(channel.get(), samples.data(), static_cast<int>(samples.size())),
              static_cast<int>(samples.size()));
    EXPECT_EQ(device.driven().size() - driven_before, 4096u); // the second half waits in the transmit buffer

    channel.get()->usb_write_timeout = 200;
    const unsigned char one_more = 0x55;
    EXPECT_LT(ftdi_write_data(channel.get(), &one_more, 1), 0); // both buffers full: the transfer times out

    // Reading lets the chip go on; every sample comes back, one behind its write.
    const auto reads = channel.read(samples.size(), 2000ms);
    ASSERT_EQ(reads.size(), samples.size());
    EXPECT_EQ(reads[0], 0xFF);
    for (std::size_t i = 1; i < reads.size(); ++i)
        ASSERT_EQ(reads[i], samples[i - 1]) << "sample " << i;
    EXPECT_EQ(device.driven().size() - driven_before, samples.size());
}

// A SPI device that shifts its byte out on pin 2 (MISO) while pin 3 (CS) is low, one bit per clock on pin 0
// (SCK), changing its output on the rising or the falling edge.
class ShiftOutDevice : public ft2232h::ChannelDevice {
public:
    ShiftOutDevice(std::uint8_t value, bool changes_on_rising) : m_value(value), m_on_rising(changes_on_rising) {}
    void drive_pins(std::uint8_t levels, std::uint8_t, ft2232h::Clock::time_point) override
    {
        const bool clock = levels & 0x01;
        if (levels & 0x08) { // deselected: start over; a falling-edge device presents its first bit early
            m_sent = 0;
            m_bit = m_on_rising ? 0 : m_value >> 7;
        } else if (clock != m_clock && clock == m_on_rising) {
            ++m_sent;
            const int shift = m_on_rising ? 8 - m_sent : 7 - m_sent;
            m_bit = shift >= 0 ? (m_value >> shift) & 1 : 1; // after the byte: the line idles high
        }
        m_clock = clock;
    }
    std::uint8_t input_pins() const override { return static_cast<std::uint8_t>(0xFB | (m_bit << 2)); }

private:
    std::uint8_t m_value;
    bool m_on_rising;
    bool m_clock = false;
    int m_sent = 0;
    int m_bit = 0;
};

struct EdgeCase {
    const char* name;
    bool device_changes_on_rising;
    std::uint8_t read_opcode; // 0x20: sample on the rising edge, 0x24: on the falling edge (MSB first)
    std::uint8_t expected;
};

void PrintTo(const EdgeCase& c, std::ostream* os)
{
    *os << c.name;
}

class MpsseSamplingEdge : public ::testing::TestWithParam<EdgeCase> {};

// Data-in is latched at the opcode's edge, before the device reacts to it: the right edge reads the byte,
// the edge on which the device changes its output reads it one bit late.
TEST_P(MpsseSamplingEdge, ReadsWhatTheDeviceDroveBeforeTheEdge)
{
    configure_one_bridge();
    Emulator::instance().attach_device("b1", 2, std::make_unique<ShiftOutDevice>(0xA5, GetParam().device_changes_on_rising));
    FtdiTestChannel channel(INTERFACE_B);
    ASSERT_EQ(channel.open_result(), 0);
    ASSERT_EQ(ftdi_set_bitmode(channel.get(), 0x0B, BITMODE_MPSSE), 0);
    const unsigned char commands[] = {0x80, 0x08, 0x0B, 0x80, 0x00, 0x0B, GetParam().read_opcode, 0x00, 0x00, 0x87};
    ASSERT_EQ(ftdi_write_data(channel.get(), commands, sizeof(commands)), static_cast<int>(sizeof(commands)));
    const auto answer = channel.read(1, 500ms);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ft2232hMpsse, MpsseSamplingEdge,
    ::testing::Values(EdgeCase{"FallingEdgeDeviceReadOnRising", false, 0x20, 0xA5},
                      EdgeCase{"FallingEdgeDeviceReadOnFalling", false, 0x24, 0xA5},
                      EdgeCase{"RisingEdgeDeviceReadOnFalling", true, 0x24, 0xA5},
                      EdgeCase{"RisingEdgeDeviceReadOnRisingIsOneBitLate", true, 0x20, 0x52}),
    [](const auto& info) { return std::string(info.param.name); });

// With wire timing, an MPSSE transfer takes its bits at the divisor's clock: base 60 MHz, or 12 MHz with
// divide-by-5, over (1 + divisor) * 2.
TEST(Ft2232hMpsse, ClockDivisorSetsTheTransferTime)
{
    configure_one_bridge(true);
    Recorder device("b1", 2);
    FtdiTestChannel channel(INTERFACE_B);
    ASSERT_EQ(channel.open_result(), 0);
    ASSERT_EQ(ftdi_set_bitmode(channel.get(), 0x0B, BITMODE_MPSSE), 0);
    // 12 MHz / ((1 + 5999) * 2) = 1 kHz: 8 bytes (64 bits) take 64 ms.
    const unsigned char slow[] = {0x8B, 0x86, 0x6F, 0x17, 0x80, 0x08, 0x0B, 0x20, 0x07, 0x00, 0x87};
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ftdi_write_data(channel.get(), slow, sizeof(slow)), static_cast<int>(sizeof(slow)));
    EXPECT_EQ(channel.read(8, 2000ms).size(), 8u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

    // 60 MHz / ((1 + 0) * 2) = 30 MHz: the same transfer is done in microseconds, well within the latency timer.
    const unsigned char fast[] = {0x8A, 0x86, 0x00, 0x00, 0x20, 0x07, 0x00, 0x87};
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(ftdi_write_data(channel.get(), fast, sizeof(fast)), static_cast<int>(sizeof(fast)));
    EXPECT_EQ(channel.read(8, 2000ms).size(), 8u);
}

// With wire timing, an answer shorter than a packet waits for the latency timer, unless MPSSE's "send
// immediate" (0x87) follows it.
TEST(Ft2232hMpsse, SendImmediateDoesNotWaitForTheLatencyTimer)
{
    configure_one_bridge(true);
    Recorder device("b1", 2);
    FtdiTestChannel channel(INTERFACE_B);
    ASSERT_EQ(channel.open_result(), 0);
    ASSERT_EQ(ftdi_set_latency_timer(channel.get(), 255), 0);
    ASSERT_EQ(ftdi_set_bitmode(channel.get(), 0x0B, BITMODE_MPSSE), 0);
    unsigned char buffer[64];
    for (const bool immediate : {false, true}) {
        SCOPED_TRACE(immediate ? "send immediate" : "latency timer");
        const unsigned char read_pins[] = {0x81, 0x87};
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(ftdi_write_data(channel.get(), read_pins, immediate ? 2 : 1), immediate ? 2 : 1);
        int transferred = 0;
        ASSERT_EQ(libusb_bulk_transfer(channel.get()->usb_dev, 0x83, buffer, sizeof(buffer), &transferred, 2000), 0);
        EXPECT_EQ(transferred, 3);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (immediate)
            EXPECT_LT(elapsed, 200ms);
        else
            EXPECT_GE(elapsed, 250ms);
    }
}
