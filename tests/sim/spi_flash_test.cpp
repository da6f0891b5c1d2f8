// The virtual SPI NOR flash on channel B, driven pin by pin through the real libftdi.

#include "fpga_board_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

using namespace std::chrono_literals;
using namespace spi_test;

namespace {

class SpiFlashTest : public FpgaBoardTest {
protected:
    // A board whose flash holds `contents` from address 0 (the rest erased).
    void configure_with(const Bytes& contents, nlohmann::json settings = nlohmann::json::object(),
                        bool wire_timing = false)
    {
        settings["seed_flash"] = seed_file(contents);
        configure(settings, wire_timing);
    }
};

Bytes filled(std::size_t size, std::uint8_t value)
{
    return Bytes(size, value);
}

} // namespace

struct ChipCase {
    const char* name;
    nlohmann::json settings;
    Bytes jedec;
    std::uint8_t device_id;
    std::uint32_t size;
};

void PrintTo(const ChipCase& c, std::ostream* os)
{
    *os << c.name;
}

class SpiFlashChips : public SpiFlashTest, public ::testing::WithParamInterface<ChipCase> {};

// Each part answers its own identification and is as large as its datasheet (or the bus description) says:
// reads wrap at its end.
TEST_P(SpiFlashChips, AnswersItsIdentificationAndSize)
{
    const auto& c = GetParam();
    configure(c.settings);
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(host.jedec_id(), c.jedec);
    EXPECT_EQ(host.transfer(0xAB, {0, 0, 0}, 2), (Bytes{c.device_id, c.device_id}));
    EXPECT_EQ(host.transfer(0x90, {0, 0, 0}, 2), (Bytes{c.jedec.at(0), c.device_id}));
    EXPECT_EQ(host.transfer(0x90, {0, 0, 1}, 2), (Bytes{c.device_id, c.jedec.at(0)}));
    EXPECT_EQ(std::filesystem::file_size(flash_file()), c.size);

    host.program(0, {0x12, 0x34});
    host.program(c.size - 2, {0xAB, 0xCD});
    EXPECT_EQ(host.read(c.size - 2, 4), (Bytes{0xAB, 0xCD, 0x12, 0x34}));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, SpiFlashChips,
    ::testing::Values(ChipCase{"W25Q16JV", {{"chip", "W25Q16JV"}}, {0xEF, 0x40, 0x15}, 0x14, 2u << 20},
                      ChipCase{"W25Q32JV", {{"chip", "W25Q32JV"}}, {0xEF, 0x40, 0x16}, 0x15, 4u << 20},
                      // The description gives a part of another maker and size; the base part's device id stays.
                      ChipCase{"IdAndSizeFromTheDescription",
                               {{"chip", "W25Q16JV"}, {"jedec_id", "0x1F8501"}, {"size", "0x80000"}},
                               {0x1F, 0x85, 0x01},
                               0x14,
                               0x80000},
                      ChipCase{"IdOfZeros", {{"jedec_id", 0}}, {0x00, 0x00, 0x00}, 0x15, 4u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpiFlashTest, UnknownPartIsAConfigurationError)
{
    EXPECT_THROW(configure({{"chip", "W25Q999"}}), std::runtime_error);
}

// An id of more than three bytes, or a size that is not a power of two from one 64 KiB block to what 3-byte
// addresses reach, is no chip.
TEST_F(SpiFlashTest, ImpossibleIdOrSizeIsAConfigurationError)
{
    for (const nlohmann::json& settings :
         {nlohmann::json{{"jedec_id", "0x1000000"}}, nlohmann::json{{"jedec_id", -1}},
          nlohmann::json{{"size", 3000000}}, nlohmann::json{{"size", 0x8000}}, nlohmann::json{{"size", 32 << 20}}})
        EXPECT_THROW(configure(settings), std::runtime_error) << settings.dump();
}

// Mode 0 timing: the flash changes MISO on the falling clock edge, so every bit is already on the line while the
// clock is low before the rising edge that samples it, and stays there while the clock is high.
TEST_F(SpiFlashTest, MisoChangesOnTheFallingEdge)
{
    configure();
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    const auto reads = host.raw_command({0x9F, 0, 0, 0});
    // reads[i] shows the pins after sample i-1: sample 0 selects, bit b of the stream is samples 1 + 2b (clock
    // low) and 2 + 2b (clock high).
    std::uint32_t low_phase = 0, high_phase = 0;
    for (int b = 8; b < 32; ++b) {
        low_phase = (low_phase << 1) | ((reads.at(static_cast<std::size_t>(2 + 2 * b)) & kMiso) ? 1 : 0);
        high_phase = (high_phase << 1) | ((reads.at(static_cast<std::size_t>(3 + 2 * b)) & kMiso) ? 1 : 0);
    }
    EXPECT_EQ(high_phase, 0xEF4016u);
    EXPECT_EQ(low_phase, 0xEF4016u);
}

// Mode 0 also means the flash takes MOSI at the rising clock edge and at no other moment. Each bit of a JEDEC
// id command is put on MOSI for one sample only, the opposite level in the other: the flash answers when that
// sample is the one that raises the clock, and sees another opcode (0x60) when it is the clock-low one.
TEST_F(SpiFlashTest, MosiIsTakenAtTheRisingEdgeOnly)
{
    configure();
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    const auto jedec_id_with_bits_valid = [&](bool while_clock_high) {
        const std::uint8_t selected = kResetInverse; // chip select low, FPGA held in reset
        std::vector<std::uint8_t> samples{selected};
        for (const std::uint8_t byte : {0x9F, 0x00, 0x00, 0x00}) {
            for (int i = 7; i >= 0; --i) {
                const bool bit = (byte >> i) & 1;
                const auto mosi = [](bool level) { return level ? kMosi : std::uint8_t{0}; };
                samples.push_back(static_cast<std::uint8_t>(selected | mosi(while_clock_high ? !bit : bit)));
                samples.push_back(static_cast<std::uint8_t>(selected | kClock | mosi(while_clock_high ? bit : !bit)));
            }
        }
        samples.push_back(selected);
        samples.push_back(selected | kSelect);
        const Bytes in = BitbangHost::miso_bytes(host.exchange(samples), 4);
        return Bytes(in.begin() + 1, in.end());
    };
    EXPECT_EQ(jedec_id_with_bits_valid(true), (Bytes{0xEF, 0x40, 0x16}));
    EXPECT_NE(jedec_id_with_bits_valid(false), (Bytes{0xEF, 0x40, 0x16}));
    EXPECT_EQ(host.jedec_id(), (Bytes{0xEF, 0x40, 0x16})) << "the flash still answers a well-formed command";
}

// Read Data and Fast Read return the array from any address, continuing across page and sector boundaries.
TEST_F(SpiFlashTest, ReadsTheArrayFromAnyAddress)
{
    const std::string pattern = pattern_bytes(0x12000, 7);
    const Bytes contents(pattern.begin(), pattern.end());
    configure_with(contents);
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    for (const std::uint32_t address : {0x0u, 0xF0u, 0xFFF8u, 0x10FFEu, 0x11F00u}) {
        const Bytes expected(contents.begin() + address, contents.begin() + address + 0x40);
        EXPECT_EQ(host.read(address, 0x40), expected) << address;
        Bytes fast_tail = address_bytes(address);
        fast_tail.push_back(0x00); // the dummy byte
        EXPECT_EQ(host.transfer(0x0B, fast_tail, 0x40), expected) << address;
    }
    EXPECT_EQ(host.read(0x12000, 4), filled(4, 0xFF)); // beyond the seed: erased
}

// The write enable latch: 06 sets it, 04 clears it, a program or erase clears it when it ends, and a write
// enable that does not end on a byte boundary is ignored.
TEST_F(SpiFlashTest, WriteEnableLatchFollowsTheCommands)
{
    configure();
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(host.status(), 0x00); // cleared at power-up
    host.write_enable();
    EXPECT_EQ(host.status(), 0x02);
    host.transfer(0x04);
    EXPECT_EQ(host.status(), 0x00);
    host.command({0x06}, 1);
    EXPECT_EQ(host.status(), 0x00);
    host.command({0x06, 0x00}); // a write enable with a byte too many
    EXPECT_EQ(host.status(), 0x00);
    host.write_enable();
    host.page_program(0, {0x00});
    ASSERT_TRUE(host.wait_ready());
    EXPECT_EQ(host.status(), 0x00);
    host.write_enable();
    host.erase(0x20, 0);
    ASSERT_TRUE(host.wait_ready());
    EXPECT_EQ(host.status(), 0x00);
}

struct WriteCase {
    const char* name;
    Bytes command;
};

void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

class SpiFlashWrites : public SpiFlashTest, public ::testing::WithParamInterface<WriteCase> {};

// Without write enable, program and erase are ignored without any error, as on the real chip; with it they
// change the array.
TEST_P(SpiFlashWrites, NeedTheWriteEnableLatch)
{
    const Bytes contents = filled(0x100, 0x5A);
    configure_with(contents);
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    host.command(GetParam().command);
    ASSERT_TRUE(host.wait_ready());
    EXPECT_EQ(host.read(0, 0x100), contents);
    EXPECT_EQ(host.status(), 0x00);

    host.write_enable();
    host.command(GetParam().command);
    ASSERT_TRUE(host.wait_ready());
    EXPECT_NE(host.read(0, 0x100), contents);
}

INSTANTIATE_TEST_SUITE_P(Commands, SpiFlashWrites,
                         ::testing::Values(WriteCase{"PageProgram", {0x02, 0, 0, 0x10, 0x00}},
                                           WriteCase{"Erase4K", {0x20, 0, 0, 0}},
                                           WriteCase{"Erase32K", {0x52, 0, 0, 0}},
                                           WriteCase{"Erase64K", {0xD8, 0, 0, 0}},
                                           WriteCase{"ChipEraseC7", {0xC7}},
                                           WriteCase{"ChipErase60", {0x60}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page program stays inside its 256-byte page: data past the end wraps to the page start, and with more
// than 256 bytes the last 256 win.
TEST_F(SpiFlashTest, PageProgramWrapsInsideItsPage)
{
    configure();
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    Bytes data;
    for (int i = 0; i < 10; ++i)
        data.push_back(static_cast<std::uint8_t>(0xA0 + i));
    host.write_enable();
    host.page_program(0x1F8, data);
    ASSERT_TRUE(host.wait_ready());
    EXPECT_EQ(host.read(0x1F8, 8), Bytes(data.begin(), data.begin() + 8));
    EXPECT_EQ(host.read(0x100, 4), (Bytes{0xA8, 0xA9, 0xFF, 0xFF}));
    EXPECT_EQ(host.read(0x200, 2), filled(2, 0xFF)); // the next page is untouched

    // 300 bytes: bytes 256..299 land on offsets 0..43 again, replacing bytes 0..43 (not ANDed with them).
    Bytes long_data(300, 0xC3);
    std::fill(long_data.begin() + 256, long_data.end(), 0x5A);
    host.write_enable();
    host.page_program(0x400, long_data);
    ASSERT_TRUE(host.wait_ready());
    const Bytes page = host.read(0x400, 256);
    EXPECT_EQ(page[0], 0x5A);
    EXPECT_EQ(page[43], 0x5A);
    EXPECT_EQ(page[44], 0xC3);
    EXPECT_EQ(page[255], 0xC3);
}

// Programming only clears bits: the result is the old contents AND the data; only an erase sets bits again.
TEST_F(SpiFlashTest, ProgrammingOnlyClearsBits)
{
    configure();
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    host.program(0x20, {0xF0, 0x00, 0x3C});
    host.program(0x20, {0x0F, 0xFF, 0x5A});
    EXPECT_EQ(host.read(0x20, 3), (Bytes{0x00, 0x00, 0x18}));
    host.write_enable();
    host.erase(0x20, 0x20);
    ASSERT_TRUE(host.wait_ready());
    EXPECT_EQ(host.read(0x20, 3), filled(3, 0xFF));
}

struct EraseCase {
    const char* name;
    Bytes command;
    std::uint32_t first, end; // the erased range
};

void PrintTo(const EraseCase& c, std::ostream* os)
{
    *os << c.name;
}

class SpiFlashErase : public SpiFlashTest, public ::testing::WithParamInterface<EraseCase> {};

// Each erase sets exactly its aligned block to 0xFF, whatever address inside the block it names.
TEST_P(SpiFlashErase, ErasesExactlyItsBlock)
{
    const auto& c = GetParam();
    configure_with(filled(0x30000, 0x00), {{"chip", "W25Q16JV"}});
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    host.write_enable();
    host.command(c.command);
    ASSERT_TRUE(host.wait_ready());
    if (c.first > 0) {
        EXPECT_EQ(host.read(c.first - 1, 1), filled(1, 0x00));
    }
    EXPECT_EQ(host.read(c.first, 4), filled(4, 0xFF));
    EXPECT_EQ(host.read(c.end - 4, 4), filled(4, 0xFF));
    if (c.end < 0x30000) {
        EXPECT_EQ(host.read(c.end, 1), filled(1, 0x00));
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, SpiFlashErase,
                         ::testing::Values(EraseCase{"Sector4K", {0x20, 0x01, 0x23, 0x45}, 0x12000, 0x13000},
                                           EraseCase{"Block32K", {0x52, 0x01, 0x23, 0x45}, 0x10000, 0x18000},
                                           EraseCase{"Block64K", {0xD8, 0x01, 0x23, 0x45}, 0x10000, 0x20000},
                                           EraseCase{"Chip", {0xC7}, 0x0, 0x200000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Chip select rising in the middle of a byte cancels program and erase; the write enable latch stays set.
TEST_F(SpiFlashTest, ChipSelectRisingMidByteCancelsTheWrite)
{
    const Bytes contents = filled(0x1000, 0x77);
    configure_with(contents);
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    for (const Bytes& command : {Bytes{0x02, 0, 0, 0, 0x00, 0x00}, Bytes{0x20, 0, 0, 0}}) {
        host.write_enable();
        host.command(command, 3);
        EXPECT_EQ(host.status(), 0x02);
        EXPECT_EQ(host.read(0, 4), filled(4, 0x77));
    }
    // An erase with a byte more than its address is not executed either.
    host.command({0x20, 0, 0, 0, 0});
    EXPECT_EQ(host.read(0, 4), filled(4, 0x77));
    // Reads may stop at any bit.
    EXPECT_EQ(host.command({0x03, 0, 0, 0, 0}, 5).back(), 0x77);
}

// After deep power-down only 0xAB is recognised: the id, status and data reads answer nothing (all ones) and
// writes are ignored until 0xAB wakes the chip.
TEST_F(SpiFlashTest, DeepPowerDownIgnoresAllButRelease)
{
    configure_with(filled(0x100, 0x33));
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    host.transfer(0xB9);
    EXPECT_EQ(host.jedec_id(), filled(3, 0xFF));
    EXPECT_EQ(host.read(0, 4), filled(4, 0xFF));
    host.write_enable();
    host.page_program(0, {0x00});
    EXPECT_EQ(host.transfer(0x05, {}, 1), filled(1, 0xFF));

    host.transfer(0xAB);
    EXPECT_EQ(host.jedec_id(), (Bytes{0xEF, 0x40, 0x16}));
    EXPECT_EQ(host.status(), 0x00);
    EXPECT_EQ(host.read(0, 4), filled(4, 0x33));

    // 0xAB with three dummy bytes also wakes it, answering the device id.
    host.transfer(0xB9);
    EXPECT_EQ(host.transfer(0xAB, {0, 0, 0}, 1), Bytes{0x15});
    EXPECT_EQ(host.read(0, 1), filled(1, 0x33));
}

// With wire timing the chip is busy for the part's erase and program times, and answers nothing but Read
// Status meanwhile; without it, operations end at once.
TEST_F(SpiFlashTest, BusyLastsTheRealTimesWithWireTiming)
{
    {
        configure_with(filled(0x100, 0x00), {{"chip", "W25Q16JV"}}, true);
        BitbangHost host;
        ASSERT_TRUE(host.ready());
        host.write_enable();
        const auto start = std::chrono::steady_clock::now();
        host.transfer(0xC7); // 5 s typical on this part: long enough to look at it on a loaded machine
        EXPECT_EQ(host.status(), 0x03); // BUSY and the write enable latch
        EXPECT_EQ(host.transfer(0x05, {}, 8), filled(8, 0x03)); // Read Status repeats while selected
        EXPECT_EQ(host.jedec_id(), filled(3, 0xFF));
        EXPECT_EQ(host.read(0, 2), filled(2, 0xFF));
        host.write_enable();
        ASSERT_TRUE(host.wait_ready(60s));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(host.status(), 0x00); // the write enable during BUSY was ignored
        EXPECT_EQ(host.read(0, 2), filled(2, 0xFF));
    } // the first host gives the channel back, as a program must before another can claim it

    configure({{"chip", "W25Q16JV"}}, false);
    BitbangHost instant;
    ASSERT_TRUE(instant.ready());
    instant.write_enable();
    instant.erase(0xD8, 0);
    EXPECT_EQ(instant.status(), 0x00);
}

struct BusyCase {
    const char* name;
    std::uint8_t opcode;
    std::uint32_t block;
    std::chrono::milliseconds typical; // W25Q16JV datasheet: tSE 45 ms, tBE2 150 ms
};

void PrintTo(const BusyCase& c, std::ostream* os)
{
    *os << c.name;
}

class SpiFlashEraseBusy : public SpiFlashTest, public ::testing::WithParamInterface<BusyCase> {};

// With wire timing an erase keeps BUSY set, answering Read Status only, for at least the part's typical time
// from the moment its command ended.
TEST_P(SpiFlashEraseBusy, LastsAtLeastTheTypicalTime)
{
    const BusyCase& c = GetParam();
    configure_with(filled(2 * c.block, 0x00), {{"chip", "W25Q16JV"}}, true);
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    host.write_enable();
    const auto start = std::chrono::steady_clock::now(); // before the command's chip select rises
    host.erase(c.opcode, c.block);
    EXPECT_EQ(host.status(), 0x03);              // BUSY and the write enable latch
    EXPECT_EQ(host.read(0, 2), filled(2, 0xFF)); // ignored while busy: MISO stays high
    ASSERT_TRUE(host.wait_ready(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.typical);
    EXPECT_EQ(host.read(c.block - 2, 4), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(host.read(2 * c.block - 1, 1), filled(1, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Blocks, SpiFlashEraseBusy,
                         ::testing::Values(BusyCase{"Erase4K", 0x20, 0x1000, 45ms},
                                           BusyCase{"Erase64K", 0xD8, 0x10000, 150ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page program is shorter than one read-back of the bridge (the latency timer), so its BUSY shows only to Read
// Status clocked in the same stream of samples: write enable, the program, then Read Status repeated while
// selected, all in one write that the chip clocks back to back at the bit-bang clock. The first status byte
// that shows the program over was taken at least the part's typical page program time (W25Q16JV datasheet: tPP
// 0.4 ms) after chip select rose at the program's end.
TEST_F(SpiFlashTest, PageProgramBusyLastsAtLeastTheTypicalTime)
{
    configure({{"chip", "W25Q16JV"}}, true);
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    constexpr std::size_t kPolls = 200; // 200 x 16 samples at 3 MHz: about 1 ms of status bytes
    std::vector<std::uint8_t> samples = host.command_samples({0x06});
    const auto program = host.command_samples({0x02, 0x00, 0x00, 0x10, 0x5A});
    samples.insert(samples.end(), program.begin(), program.end());
    const std::size_t status_from = samples.size(); // the sample before is the program's chip select rising
    Bytes status_command(1 + kPolls, 0x00);
    status_command[0] = 0x05;
    const auto status = host.command_samples(status_command);
    samples.insert(samples.end(), status.begin(), status.end());
    ASSERT_LT(samples.size(), 4096u); // the chip's buffers hold them all: no pause in the clock
    const auto reads = host.exchange(samples, samples.size());

    const Bytes polled = BitbangHost::miso_bytes(
        std::vector<std::uint8_t>(reads.begin() + static_cast<long>(status_from), reads.end()), 1 + kPolls);
    const auto first_ready =
        std::find_if(polled.begin() + 1, polled.end(), [](std::uint8_t s) { return (s & 0x01) == 0; });
    const long busy_polls = first_ready - (polled.begin() + 1);
    ASSERT_GT(busy_polls, 0) << "BUSY was not set right after the program";
    // The flash fixes a status byte at the rising edge that ends the byte before it: for status byte k (from 0)
    // that is 16 (k + 1) samples after chip select fell again, one sample after it rose. (Still busy after all
    // of them is more than enough.)
    const long samples_until_ready = 1 + 16 * (busy_polls + 1);
    // The bit-bang clock of ftdi_set_baudrate(750000): libftdi sends 4 x 750000 in bit-bang mode.
    const double sample_seconds = 1.0 / (4 * 750000.0 * ft2232h::ChipDefaults::sync_bitbang_samples_per_baud);
    EXPECT_GE(static_cast<double>(samples_until_ready) * sample_seconds, 0.4e-3)
        << busy_polls << " status bytes showed BUSY";

    ASSERT_TRUE(host.wait_ready(1s));
    EXPECT_EQ(host.read(0x10, 1), Bytes{0x5A});
}

// The same in MPSSE mode, where the engine clocks the bytes at 6 MHz (12 MHz base with divide-by-5, divisor 0):
// the flash times BUSY by the clock edges the engine makes, however far it runs ahead of the host.
TEST_F(SpiFlashTest, PageProgramBusyLastsAtLeastTheTypicalTimeInMpsse)
{
    configure({{"chip", "W25Q16JV"}, {"pins", "mpsse"}}, true);
    MpsseHost host;
    ASSERT_TRUE(host.ready());
    constexpr std::size_t kPolls = 900; // 900 bytes at 6 MHz: about 1.2 ms of status bytes
    auto commands = MpsseHost::command_bytes({0x06});
    const auto program = MpsseHost::command_bytes({0x02, 0x00, 0x00, 0x10, 0x5A});
    commands.insert(commands.end(), program.begin(), program.end());
    Bytes status_command(1 + kPolls, 0x00);
    status_command[0] = 0x05;
    const auto status = MpsseHost::command_bytes(status_command);
    commands.insert(commands.end(), status.begin(), status.end());
    commands.push_back(0x87);
    const Bytes replies = host.exchange(commands, 1 + 5 + 1 + kPolls);

    const auto polls_begin = replies.begin() + 1 + 5 + 1;
    const auto first_ready = std::find_if(polls_begin, replies.end(), [](std::uint8_t s) { return (s & 0x01) == 0; });
    const long busy_polls = first_ready - polls_begin;
    ASSERT_GT(busy_polls, 0) << "BUSY was not set right after the program";
    // Status byte k (from 0) is fixed at the end of the byte before it: (k + 1) bytes after chip select rose
    // and fell again (the pin commands take no clock). (Still busy after all of them is more than enough.)
    const long bits_until_ready = 8 * (busy_polls + 1);
    EXPECT_GE(static_cast<double>(bits_until_ready) / 6e6, 0.4e-3) << busy_polls << " status bytes showed BUSY";

    ASSERT_TRUE(host.wait_ready(1s));
    EXPECT_EQ(host.read(0x10, 1), Bytes{0x5A});
}

// The same chip answers MPSSE commands on a board wired for the MPSSE engine, with what bit-bang wrote; the
// FPGA reset is bit 7 there.
TEST_F(SpiFlashTest, MpsseCommandsReachTheSameChip)
{
    configure({{"seed_image", seed_file(fpga_image("4.0"))}});
    {
        BitbangHost host;
        ASSERT_TRUE(host.ready());
        host.program(0x2300, {0xDE, 0xAD, 0xBE, 0xEF});
    }
    configure({{"pins", "mpsse"}});
    EXPECT_EQ(identity()["fpga"]["fw"], "4.0");
    MpsseHost host;
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(host.jedec_id(), (Bytes{0xEF, 0x40, 0x16}));
    EXPECT_EQ(host.read(0x2300, 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    host.program(0x2304, {0x01, 0x02});
    EXPECT_EQ(host.read(0x2302, 4), (Bytes{0xBE, 0xEF, 0x01, 0x02}));
    // A program ending mid-byte is cancelled on this wiring too.
    host.write_enable();
    host.command({0x02, 0x00, 0x23, 0x10, 0x00}, 4);
    EXPECT_EQ(host.read(0x2310, 1), filled(1, 0xFF));

    EXPECT_FALSE(identity().contains("fpga")); // held in reset by the commands
    host.set_fpga_running(true);
    EXPECT_EQ(identity()["fpga"]["fw"], "4.0");
}

// The contents live in the state directory: a reconfigured bus (a power cycle) finds them, and a seed image
// is used only while nothing is persisted.
TEST_F(SpiFlashTest, ContentsPersistAcrossReconfigure)
{
    configure_with(filled(4, 0x11));
    {
        BitbangHost host;
        ASSERT_TRUE(host.ready());
        EXPECT_EQ(host.read(0, 4), filled(4, 0x11));
        host.program(0x1000, {0x42});
    }
    configure_with(filled(4, 0x99));
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(host.read(0, 4), filled(4, 0x11));
    EXPECT_EQ(host.read(0x1000, 1), Bytes{0x42});
}
