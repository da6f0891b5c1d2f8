// The virtual FT2232H driven by the real libftdi (linked statically on top of the emulator).

#include "recording_device.hpp"
#include "sim/ft2232h/emulator.hpp"
#include "tests/support/ftdi_test_channel.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using ft2232h::Emulator;

namespace {

void configure_bridges(nlohmann::json bridges, bool wire_timing = false)
{
    Emulator::instance().configure({{"wire_timing", wire_timing}, {"bridges", std::move(bridges)}});
}

void configure_one_bridge(bool wire_timing = false)
{
    configure_bridges(nlohmann::json::array({{{"name", "b1"}, {"bus", 1}, {"ports", {1}}}}), wire_timing);
}

void set_line(ftdi_context* ftdi, int baud, ftdi_parity_type parity, ftdi_bits_type bits = BITS_8)
{
    ASSERT_EQ(ftdi_set_baudrate(ftdi, baud), 0);
    ASSERT_EQ(ftdi_set_line_property(ftdi, bits, STOP_BIT_1, parity), 0);
}

// Any request lets the virtual chip move characters whose wire time has passed.
void let_chip_run(ftdi_context* ftdi)
{
    unsigned short status = 0;
    ASSERT_EQ(ftdi_poll_modem_status(ftdi, &status), 0);
}

} // namespace

struct FramingCase {
    int host_baud;
    ftdi_parity_type host_parity;
    const char* device_line;
    bool understood;
};

void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << "host " << c.host_baud << (c.host_parity == EVEN ? " 8E1" : " 8N1") << ", device " << c.device_line;
}

class UartFraming : public ::testing::TestWithParam<FramingCase> {};

// The device understands the host, and the host the device, only when baud rate and framing agree.
TEST_P(UartFraming, BytesPassOnlyWhenBothSidesAgree)
{
    const auto& c = GetParam();
    configure_one_bridge();
    Recorder device("b1", 1, c.device_line);
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    set_line(channel.get(), c.host_baud, c.host_parity);

    const std::string command = "id\n\r";
    channel.write(command);
    // Understood means the right characters without parity or framing errors (an 8N1 receiver takes the
    // values of 8E1 characters, but flags a framing error where the parity bit is 0).
    EXPECT_EQ(device.received_text() == command && !device.any_error(), c.understood) << device.received_text();

    const std::string reply = "{\"id\":{}}\r\nVEL>";
    device.send(reply);
    const std::string got = channel.read_text(reply.size(), 200ms);
    EXPECT_EQ(got == reply, c.understood) << got;
}

INSTANTIATE_TEST_SUITE_P(Ft2232h, UartFraming,
                         ::testing::Values(FramingCase{115200, NONE, "115200 8N1", true},
                                           FramingCase{115200, EVEN, "115200 8E1", true},
                                           FramingCase{115200, NONE, "115200 8E1", false},
                                           FramingCase{115200, EVEN, "115200 8N1", false},
                                           FramingCase{57600, NONE, "115200 8N1", false},
                                           FramingCase{9600, NONE, "115200 8N1", false}));

// libftdi's open leaves the channel at 9600 baud: a device at 115200 does not understand it until the host
// sets the rate.
TEST(Ft2232hUart, ChannelStartsAt9600Baud)
{
    configure_one_bridge();
    Recorder device("b1", 1);
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    channel.write("hello");
    EXPECT_NE(device.received_text(), "hello");
}

// With nothing to send the chip answers an IN request with the two status bytes alone, and libftdi's read
// returns 0 bytes instead of waiting.
TEST(Ft2232hBulk, IdleReadGivesStatusBytesOnly)
{
    configure_one_bridge();
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    unsigned char buffer[4096];
    int transferred = -1;
    ASSERT_EQ(libusb_bulk_transfer(channel.get()->usb_dev, 0x81, buffer, sizeof(buffer), &transferred, 1000), 0);
    ASSERT_EQ(transferred, 2);
    EXPECT_EQ(buffer[0], 0x01);
    EXPECT_EQ(buffer[1], 0x60);
    EXPECT_EQ(ftdi_read_data(channel.get(), buffer, sizeof(buffer)), 0);
}

// Data comes in 512-byte packets that each start with two status bytes; libftdi strips them.
TEST(Ft2232hBulk, PacketsCarryStatusBytesEvery512)
{
    configure_one_bridge();
    Recorder device("b1", 1);
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    set_line(channel.get(), 115200, NONE);

    std::string data;
    for (int i = 0; i < 1200; ++i)
        data.push_back(static_cast<char>('A' + i % 26));
    device.send(data);
    unsigned char buffer[4096];
    int transferred = 0;
    ASSERT_EQ(libusb_bulk_transfer(channel.get()->usb_dev, 0x81, buffer, sizeof(buffer), &transferred, 1000), 0);
    ASSERT_EQ(transferred, 1200 + 3 * 2);
    std::string payload;
    for (int offset = 0; offset < transferred; offset += 512) {
        EXPECT_EQ(buffer[offset], 0x01);
        EXPECT_EQ(buffer[offset + 1], 0x60);
        payload.append(reinterpret_cast<char*>(buffer) + offset + 2,
                       static_cast<std::size_t>(std::min(512, transferred - offset) - 2));
    }
    EXPECT_EQ(payload, data);

    device.send(data);
    EXPECT_EQ(channel.read_text(data.size(), 500ms), data);
}

// Synchronous bit-bang: each written sample first reads the pins, then drives them, so reads lag one sample.
TEST(Ft2232hBitbang, SynchronousReadsLagOneSample)
{
    configure_one_bridge();
    Recorder device("b1", 2);
    FtdiTestChannel channel(INTERFACE_B);
    ASSERT_EQ(channel.open_result(), 0);
    ASSERT_EQ(ftdi_set_bitmode(channel.get(), 0xFF, BITMODE_SYNCBB), 0);
    const unsigned char samples[] = {0x55, 0xAA};
    ASSERT_EQ(ftdi_write_data(channel.get(), samples, 2), 2);
    const auto reads = channel.read(2, 200ms);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0], 0xFF);
    EXPECT_EQ(reads[1], 0x55);

    // Outputs read back their driven level, inputs what the device drives.
    ASSERT_EQ(ftdi_set_bitmode(channel.get(), 0x0F, BITMODE_SYNCBB), 0);
    device.set_inputs(0xA5);
    const unsigned char more[] = {0x03, 0x05};
    ASSERT_EQ(ftdi_write_data(channel.get(), more, 2), 2);
    const auto next = channel.read(2, 200ms);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0], 0xAA);          // latch 0xAA on outputs 0-3, device 0xA0 on inputs 4-7
    EXPECT_EQ(next[1], 0xA3);
    const auto driven = device.driven();
    ASSERT_FALSE(driven.empty());
    EXPECT_EQ(driven.back(), std::make_pair(std::uint8_t{0x05}, std::uint8_t{0x0F}));

    // The UART receiver is off in bit-bang mode.
    device.send("late");
    unsigned char buffer[16];
    EXPECT_EQ(ftdi_read_data(channel.get(), buffer, sizeof(buffer)), 0);
}

TEST(Ft2232hMpsse, AnswersBadCommandsAndShiftsThroughLoopback)
{
    configure_one_bridge();
    Recorder device("b1", 2);
    FtdiTestChannel channel(INTERFACE_B);
    ASSERT_EQ(channel.open_result(), 0);
    ASSERT_EQ(ftdi_set_bitmode(channel.get(), 0xFF, BITMODE_MPSSE), 0);
    const unsigned char bad[] = {0xAB};
    ASSERT_EQ(ftdi_write_data(channel.get(), bad, 1), 1);
    EXPECT_EQ(channel.read(2, 200ms), (std::vector<unsigned char>{0xFA, 0xAB}));

    // Pins, then a loopback transfer: what goes out on data-out comes back on data-in.
    const unsigned char commands[] = {0x80, 0x10, 0x13, 0x84, 0x31, 0x01, 0x00, 0x5A, 0xC3, 0x85, 0x81};
    ASSERT_EQ(ftdi_write_data(channel.get(), commands, sizeof(commands)), static_cast<int>(sizeof(commands)));
    const auto answer = channel.read(3, 200ms);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0], 0x5A);
    EXPECT_EQ(answer[1], 0xC3);
    // The SPI clock pulsed: the device saw the clock pin rise and then fall again.
    bool clock_high = false, clock_fell = false;
    for (const auto& [levels, direction] : device.driven()) {
        clock_fell = clock_fell || (clock_high && (levels & 0x01) == 0);
        clock_high = clock_high || (levels & 0x01);
    }
    EXPECT_TRUE(clock_high);
    EXPECT_TRUE(clock_fell);
}

// Purging the chip-to-host FIFO drops what the chip holds; purging host-to-chip drops characters not yet on
// the wire (visible with wire timing at a slow rate).
TEST(Ft2232hPurge, FlushesDropOnlyTheirOwnDirection)
{
    configure_one_bridge(true);
    Recorder device("b1", 1, "9600 8N1");
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    set_line(channel.get(), 9600, NONE);

    device.send("stale");
    std::this_thread::sleep_for(20ms); // 5 characters at 9600 baud take about 5 ms
    ASSERT_EQ(ftdi_tciflush(channel.get()), 0);
    device.send("fresh");
    EXPECT_EQ(channel.read_text(5, 500ms), "fresh");

    const std::string block(1000, 'x'); // about 1 s on the wire
    channel.write(block);
    ASSERT_EQ(ftdi_tcoflush(channel.get()), 0);
    std::this_thread::sleep_for(300ms);
    let_chip_run(channel.get());
    EXPECT_LT(device.received_count(), block.size());

    channel.write("ok");
    std::this_thread::sleep_for(50ms);
    let_chip_run(channel.get());
    const std::string received = device.received_text();
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received.substr(received.size() - 2), "ok");
}

// With wire timing, characters take start + data + parity + stop bits at the baud rate.
TEST(Ft2232hTiming, CharactersTakeTheirWireTime)
{
    configure_one_bridge(true);
    Recorder device("b1", 1, "9600 8E1");
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    set_line(channel.get(), 9600, EVEN);
    const std::string block(48, 'y');
    const auto start = std::chrono::steady_clock::now();
    channel.write(block);
    while (device.received_count() < block.size() && std::chrono::steady_clock::now() - start < 2s) {
        let_chip_run(channel.get());
        std::this_thread::sleep_for(1ms);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(device.received_text(), block);
    EXPECT_GE(elapsed, std::chrono::microseconds(48 * 11 * 1000000 / 9600));
}

// Unplugging: open handles fail with "no device" and the bridge leaves the enumeration until replugged.
TEST(Ft2232hFaults, UnplugFailsTransfersAndEnumeration)
{
    configure_one_bridge();
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    Emulator::instance().unplug("b1");
    unsigned char buffer[8];
    EXPECT_LT(ftdi_read_data(channel.get(), buffer, sizeof(buffer)), 0);
    EXPECT_LT(ftdi_write_data(channel.get(), buffer, 1), 0);
    {
        FtdiTestChannel again(INTERFACE_A);
        EXPECT_NE(again.open_result(), 0);
    }
    Emulator::instance().replug("b1");
    FtdiTestChannel later(INTERFACE_B);
    EXPECT_EQ(later.open_result(), 0);
}

TEST(Ft2232hFaults, UnplugAfterBytesCutsTheReply)
{
    configure_bridges(nlohmann::json::array(
        {{{"name", "b1"}, {"ports", {1}}, {"faults", {{"unplug_after_bytes", 5}}}}}));
    Recorder device("b1", 1);
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    set_line(channel.get(), 115200, NONE);
    device.send("0123456789");
    unsigned char buffer[512];
    int transferred = 0;
    ASSERT_EQ(libusb_bulk_transfer(channel.get()->usb_dev, 0x81, buffer, sizeof(buffer), &transferred, 1000), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + 2, static_cast<std::size_t>(transferred - 2)), "01234");
    EXPECT_EQ(libusb_bulk_transfer(channel.get()->usb_dev, 0x81, buffer, sizeof(buffer), &transferred, 1000),
              LIBUSB_ERROR_NO_DEVICE);
    // libftdi keeps requesting while packets carry data, so the cut shows as a failed read.
    EXPECT_LT(ftdi_read_data(channel.get(), buffer, sizeof(buffer)), 0);
}

TEST(Ft2232hFaults, GarbageSwitchReplacesTheDevicesCharacters)
{
    configure_bridges(nlohmann::json::array(
        {{{"name", "b1"}, {"ports", {1}}, {"channel_a", {{"device", "velmor-cli"}, {"garbage", true}}}}}));
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    set_line(channel.get(), 115200, NONE);
    channel.write("\n\r");
    const std::string got = channel.read_text(6, 200ms);
    EXPECT_EQ(got.size(), 6u);
    EXPECT_NE(got, "\r\nVEL>");
}

// The serial driver owns both interfaces until a program detaches it; with auto-detach it comes back when
// the program closes. One interface has one owner at a time.
TEST(Ft2232hUsb, KernelDriverAndInterfaceOwnership)
{
    configure_one_bridge();
    {
        FtdiTestChannel kept_driver(INTERFACE_A, 0, DONT_DETACH_SIO_MODULE);
        EXPECT_NE(kept_driver.open_result(), 0);
    }
    {
        FtdiTestChannel first(INTERFACE_A);
        ASSERT_EQ(first.open_result(), 0);
        FtdiTestChannel second(INTERFACE_A);
        EXPECT_NE(second.open_result(), 0);
        FtdiTestChannel other_channel(INTERFACE_B);
        EXPECT_EQ(other_channel.open_result(), 0);
    }
    std::lock_guard lock(Emulator::instance().mutex());
    const auto bridge = Emulator::instance().find("b1");
    EXPECT_TRUE(bridge->kernel_driver[0]);
    EXPECT_TRUE(bridge->kernel_driver[1]);
}

TEST(Ft2232hUsb, DescriptorsIdentifyAnFt2232h)
{
    configure_one_bridge();
    FtdiTestChannel channel(INTERFACE_B);
    ASSERT_EQ(channel.open_result(), 0);
    EXPECT_EQ(channel.get()->type, TYPE_2232H);
    EXPECT_EQ(channel.get()->max_packet_size, 512u);
    unsigned char latency = 0;
    ASSERT_EQ(ftdi_get_latency_timer(channel.get(), &latency), 0);
    EXPECT_EQ(latency, 16);
    ASSERT_EQ(ftdi_set_latency_timer(channel.get(), 1), 0);
    ASSERT_EQ(ftdi_get_latency_timer(channel.get(), &latency), 0);
    EXPECT_EQ(latency, 1);
}

// Devices keep their files under <state dir>/<bridge>/<channel>; the command firmware logs the lines it got.
TEST(Ft2232hState, DevicesKeepTheirFilesInTheStateDirectory)
{
    TempDir state;
    Emulator::instance().configure(
        {{"bridges", {{{"name", "unit"}, {"ports", {1}}, {"channel_a", {{"device", "velmor-cli"}}}}}}}, state.path());
    {
        FtdiTestChannel channel(INTERFACE_A);
        ASSERT_EQ(channel.open_result(), 0);
        set_line(channel.get(), 115200, NONE);
        channel.write("\n\rid\n\rversion\r\n");
    }
    std::ifstream log(state.path() / "unit" / "A" / "received.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(text.str(), "\nid\nversion\n");
}
