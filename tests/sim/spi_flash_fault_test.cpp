// Faults of the virtual FPGA board's flash, switched on in its wiring settings.

#include "fpga_board_fixture.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace spi_test;

// A program that never finishes: BUSY stays set, and the chip answers nothing but Read Status.
TEST_F(FpgaBoardTest, StuckBusyNeverClears)
{
    configure({{"faults", {{"stuck_busy", true}}}});
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(host.status(), 0x00); // idle until an operation starts
    host.write_enable();
    host.page_program(0, {0x00});
    EXPECT_FALSE(host.wait_ready(300ms));
    EXPECT_EQ(host.status(), 0x03);
    EXPECT_EQ(host.jedec_id(), (Bytes(3, 0xFF)));
}

// The bridge leaves the bus as the configured page program starts: the host's next transfer fails and the
// bridge is gone from the enumeration; the pages before it are in the flash.
TEST_F(FpgaBoardTest, UnplugAfterPageProgramsCutsTheRun)
{
    configure({{"faults", {{"unplug_after_page_programs", 3}}}});
    {
        BitbangHost host;
        ASSERT_TRUE(host.ready());
        host.program(0x000, Bytes(256, 0x01));
        host.program(0x100, Bytes(256, 0x02));
        host.write_enable();
        EXPECT_THROW(host.page_program(0x200, Bytes(256, 0x03)), std::runtime_error);
        unsigned char sample = 0x04;
        EXPECT_LT(ftdi_write_data(host.get(), &sample, 1), 0);
    }
    BitbangHost absent;
    EXPECT_FALSE(absent.ready());

    ft2232h::Emulator::instance().replug(kBoardName);
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(host.read(0x0FF, 2), (Bytes{0x01, 0x02}));
}

// One bit flipped on the way out: host reads of that byte differ from what was programmed (a verify fails),
// while the array itself is intact.
TEST_F(FpgaBoardTest, FlippedReadBitShowsOnlyInReads)
{
    configure({{"seed_image", seed_file(fpga_image("3.0"))},
               {"faults", {{"flip_read_bit", {{"address", "0x101"}, {"mask", "0x10"}}}}}});
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    host.set_fpga_running(false);
    const Bytes stored = bit_reversed(fpga_image("3.0"));
    Bytes expected(stored.begin() + 0xFF, stored.begin() + 0x103);
    expected[2] ^= 0x10;
    EXPECT_EQ(host.read(0xFF, 4), expected);
    host.set_fpga_running(true);
    EXPECT_EQ(identity()["fpga"]["fw"], "3.0");
}

// A flash that does not answer: MISO stays high, nothing is written, and the FPGA cannot load.
TEST_F(FpgaBoardTest, FlashThatDoesNotAnswer)
{
    configure({{"seed_image", seed_file(fpga_image("1.0.0"))}, {"faults", {{"not_answering", true}}}});
    EXPECT_FALSE(identity().contains("fpga"));
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(host.jedec_id(), (Bytes(3, 0xFF)));
    EXPECT_EQ(host.status(), 0xFF);
    EXPECT_EQ(host.read(0, 4), (Bytes(4, 0xFF)));
}
