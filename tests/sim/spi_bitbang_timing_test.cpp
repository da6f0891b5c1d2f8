// Synchronous bit-bang timing of the virtual FT2232H with wire timing on: samples follow the bit-bang clock
// and short read-backs wait for the latency timer. Lower bounds only: a loaded machine may always be slower.

#include "sim/ft2232h/emulator.hpp"
#include "tests/support/ftdi_test_channel.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

void configure_board(bool wire_timing)
{
    ft2232h::Emulator::instance().configure(
        {{"wire_timing", wire_timing}, {"bridges", {{{"name", "timing"}, {"ports", {1}}}}}});
}

// Synchronous bit-bang on channel B with the given latency timer and rate.
void set_up(FtdiTestChannel& channel, int latency_ms, int baud)
{
    ASSERT_EQ(channel.open_result(), 0);
    ASSERT_EQ(ftdi_set_latency_timer(channel.get(), static_cast<unsigned char>(latency_ms)), 0);
    ASSERT_EQ(ftdi_set_bitmode(channel.get(), 0x4F, BITMODE_SYNCBB), 0);
    ASSERT_EQ(ftdi_set_baudrate(channel.get(), baud), 0);
}

// Writes `count` samples and returns how long until all their read-backs arrived.
std::chrono::steady_clock::duration echo_time(FtdiTestChannel& channel, std::size_t count)
{
    const std::vector<unsigned char> samples(count, 0x00);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ftdi_write_data(channel.get(), samples.data(), static_cast<int>(count)), static_cast<int>(count));
    EXPECT_EQ(channel.read(count, 10s).size(), count);
    return std::chrono::steady_clock::now() - start;
}

} // namespace

// ftdi_set_baudrate(9600) in bit-bang mode runs the sample clock at 38400 Hz (libftdi quadruples the rate):
// 384 samples take at least 10 ms to come back.
TEST(SyncBitbangTiming, SamplesFollowTheBitbangClock)
{
    configure_board(true);
    FtdiTestChannel channel(INTERFACE_B);
    ASSERT_NO_FATAL_FAILURE(set_up(channel, 1, 9600));
    EXPECT_GE(echo_time(channel, 384), 10ms);
}

// A read-back shorter than a packet comes when the latency timer runs out.
TEST(SyncBitbangTiming, ShortReadBackWaitsForTheLatencyTimer)
{
    configure_board(true);
    FtdiTestChannel channel(INTERFACE_B);
    ASSERT_NO_FATAL_FAILURE(set_up(channel, 40, 750000));
    EXPECT_GE(echo_time(channel, 1), 40ms);
}

// Without wire timing the samples are there at once: a long exchange costs no simulated time.
TEST(SyncBitbangTiming, NoWireTimingNoWait)
{
    configure_board(false);
    FtdiTestChannel channel(INTERFACE_B);
    ASSERT_NO_FATAL_FAILURE(set_up(channel, 16, 300)); // 1200 samples/s with timing: 1.7 s for 2048
    EXPECT_LT(echo_time(channel, 2048), 1s);
}
