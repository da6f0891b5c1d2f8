// FtdiFlash through the real libftdi on the virtual bridge, whose channel B carries a W25Q-style flash.
#include "flashers/ftdi_flash.hpp"
#include "fpga_test_board.hpp"
#include "tests/support/error_of.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <tuple>

namespace {

using Report = std::tuple<FtdiFlash::State, int, int>;

struct Recorder {
    std::vector<Report> reports;
    void attach(FtdiFlash& flash)
    {
        flash.set_progress_callback([this](FtdiFlash::State s, int done, int total) { reports.emplace_back(s, done, total); });
    }
};

constexpr int kBitbangReversed = FtdiFlash::kSyncBitbang | FtdiFlash::kReverseBits;

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count)
{
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
}

} // namespace

TEST(FtdiFlash, ReadsTheJedecIdInBothModes)
{
    for (const char* pins : {"bitbang", "mpsse"}) {
        FpgaTestBoard board(Settings{{"chip", "W25Q16JV"}, {"pins", pins}});
        const int mode = std::string(pins) == "mpsse" ? FtdiFlash::kMpsse : FtdiFlash::kSyncBitbang;
        FtdiFlash flash(kVid, kPid, kChannelB, "1-5", mode);
        flash.set_gpio(1, 0);
        flash.power_up();
        testing::internal::CaptureStdout();
        const std::uint32_t id = flash.read_id();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "flash ID: 0xEF 0x40 0x15\n") << pins;
        EXPECT_EQ(id, 0xEF4015u) << pins;
    }
}

// With both mode bits set, bit-bang wins, and nothing meant for the MPSSE engine reaches the pins.
TEST(FtdiFlash, BothModeBitsMeanBitbang)
{
    FpgaTestBoard board;
    const Bytes image = fpga_image("1.0", 0x300, 2);
    const std::string path = board.write_image("image.bin", image);
    FtdiFlash flash(kVid, kPid, kChannelB, "1-5", FtdiFlash::kMpsse | kBitbangReversed);
    flash.set_gpio(1, 0);
    flash.erase(0, 0, 0x300);
    flash.program(path, 0, 0x300);
    EXPECT_EQ(flash.verify(path, 0, 0x300), 0);
    EXPECT_EQ(slice(board.flash(), 0, 0x300), reversed(image));
}

// 0x10001 bytes from address 0 touch two sectors: both are erased, the third keeps its contents.
TEST(FtdiFlash, EraseOf0x10001BytesErasesTwoSectorsAndReportsTheirTotal)
{
    const Bytes old = fpga_image("0.9", 0x30000, 7);
    FpgaTestBoard board;
    const std::string seed = board.write_image("old.bin", old);
    FpgaTestBoard seeded(Settings{{"seed_image", seed}});
    FtdiFlash flash(kVid, kPid, kChannelB, "1-5", kBitbangReversed);
    Recorder recorder;
    recorder.attach(flash);
    flash.set_gpio(1, 0);
    flash.erase(0, 0, 0x10001);

    const std::vector<Report> expected = {{FtdiFlash::Erase, 0, 0x20000}, {FtdiFlash::Erase, 0, 0x20000},
                                          {FtdiFlash::Erase, 0x10000, 0x20000}, {FtdiFlash::Erase, 0x20000, 0x20000}};
    EXPECT_EQ(recorder.reports, expected);
    const Bytes contents = seeded.flash();
    EXPECT_EQ(slice(contents, 0, 0x20000), Bytes(0x20000, 0xFF));
    EXPECT_EQ(slice(contents, 0x20000, 0x10000), slice(reversed(old), 0x20000, 0x10000));
}

// Bit reversal turns 0x01 into 0x80 and back; without the flag the bytes go as they are.
TEST(FtdiFlash, ReversesTheBitsOfEveryByteOnlyWhenAsked)
{
    const Bytes image = {0x01, 0x80, 0x0F, 0xC3, 0x12};
    for (const bool reverse : {true, false}) {
        FpgaTestBoard board;
        const std::string path = board.write_image("bits.bin", image);
        FtdiFlash flash(kVid, kPid, kChannelB, "1-5", FtdiFlash::kSyncBitbang | (reverse ? FtdiFlash::kReverseBits : 0));
        flash.set_gpio(1, 0);
        flash.erase(0, 0, 5);
        EXPECT_EQ(flash.program(path, 0, 5), 5);
        EXPECT_EQ(flash.verify(path, 0, 5), 0);
        const Bytes written = slice(board.flash(), 0, 5);
        EXPECT_EQ(written, reverse ? Bytes({0x80, 0x01, 0xF0, 0xC3, 0x48}) : image) << "reverse " << reverse;
    }
}

// A length that is no multiple of 256 ends with a short page; each page is reported before it is written.
TEST(FtdiFlash, ProgramsAShortLastPage)
{
    FpgaTestBoard board;
    const Bytes image = fpga_image("1.0", 0x2A0, 3);
    const std::string path = board.write_image("short.bin", image);
    FtdiFlash flash(kVid, kPid, kChannelB, "1-5", kBitbangReversed);
    Recorder recorder;
    flash.set_gpio(1, 0);
    flash.erase(0, 0, 0x2A0);
    recorder.attach(flash);
    EXPECT_EQ(flash.program(path, 0, 0x2A0), 0x2A0);
    const std::vector<Report> expected = {{FtdiFlash::Program, 0, 0x2A0}, {FtdiFlash::Program, 0, 0x2A0},
                                          {FtdiFlash::Program, 0x100, 0x2A0}, {FtdiFlash::Program, 0x200, 0x2A0},
                                          {FtdiFlash::Program, 0x2A0, 0x2A0}};
    EXPECT_EQ(recorder.reports, expected);
    const Bytes contents = board.flash();
    EXPECT_EQ(slice(contents, 0, 0x2A0), reversed(image));
    EXPECT_EQ(contents[0x2A0], 0xFF);
    EXPECT_EQ(flash.verify(path, 0, 0x2A0), 0);
}

// A file that ends before the length to program (it shrank after its length was taken, or a read failed)
// is an error naming the file and where it ended, never a programmed or verified image.
TEST(FtdiFlash, FileEndingBeforeTheLengthFailsProgramAndVerify)
{
    FpgaTestBoard board;
    const Bytes image = fpga_image("1.0", 0x2A0, 3);
    const std::string path = board.write_image("short.bin", image);
    FtdiFlash flash(kVid, kPid, kChannelB, "1-5", kBitbangReversed);
    flash.set_gpio(1, 0);
    flash.erase(0, 0, 0x400);
    EXPECT_EQ(error_of([&] { flash.program(path, 0, 0x400); }),
              "Can't read " + path + " at offset 672: the file ended before the 1024 bytes to program");
    EXPECT_EQ(error_of([&] { flash.verify(path, 0, 0x400); }),
              "Can't read " + path + " at offset 672: the file ended before the 1024 bytes to verify");
}

// A start inside a page: the first write ends at the page boundary, so no page program wraps around.
TEST(FtdiFlash, ProgramFromInsideAPageKeepsEveryWriteInItsPage)
{
    FpgaTestBoard board;
    const Bytes image = fpga_image("1.0", 0x180, 4);
    const std::string path = board.write_image("offset.bin", image);
    FtdiFlash flash(kVid, kPid, kChannelB, "1-5", kBitbangReversed);
    flash.set_gpio(1, 0);
    flash.erase(0, 0x1F0, 0x180);
    flash.program(path, 0x1F0, 0x180);
    EXPECT_EQ(slice(board.flash(), 0x1F0, 0x180), reversed(image));
    EXPECT_EQ(flash.verify(path, 0x1F0, 0x180), 0);
}

// The trailing 0xFF blocks are neither programmed nor compared: the reports count only the data.
TEST(FtdiFlash, TrailingBlankBlocksAreLeftOut)
{
    FpgaTestBoard board;
    Bytes image = fpga_image("1.0", 0x300, 5);
    image.insert(image.end(), 0x200, 0xFF);
    const std::string path = board.write_image("padded.bin", image);
    const int length = FtdiFlash::image_length(path);
    ASSERT_EQ(length, 0x300);
    FtdiFlash flash(kVid, kPid, kChannelB, "1-5", kBitbangReversed);
    Recorder recorder;
    flash.set_gpio(1, 0);
    flash.erase(0, 0, length);
    recorder.attach(flash);
    flash.program(path, 0, length);
    EXPECT_EQ(flash.verify(path, 0, length), 0);
    ASSERT_FALSE(recorder.reports.empty()) << "no progress was reported";
    for (const auto& [state, done, total] : recorder.reports) {
        EXPECT_EQ(total, 0x300);
        EXPECT_LE(done, 0x300);
    }
    EXPECT_EQ(recorder.reports.back(), (Report{FtdiFlash::Verify, 0x300, 0x300}));
    EXPECT_EQ(slice(board.flash(), 0, 0x500), slice(reversed(image), 0, 0x500));
}

// A difference is a result, not an exception: -1 at the first differing chunk (bit-bang reads 2096 bytes at a
// time, so 0x900 lies in the second), with no report for that chunk.
TEST(FtdiFlash, VerifyFindsADifference)
{
    FpgaTestBoard board(Settings{{"faults", {{"flip_read_bit", {{"address", 0x900}, {"mask", 0x10}}}}}});
    const Bytes image = fpga_image("1.0", 0x1000, 6);
    const std::string path = board.write_image("image.bin", image);
    FtdiFlash flash(kVid, kPid, kChannelB, "1-5", kBitbangReversed);
    flash.set_gpio(1, 0);
    flash.erase(0, 0, 0x1000);
    flash.program(path, 0, 0x1000);
    Recorder recorder;
    recorder.attach(flash);
    EXPECT_EQ(flash.verify(path, 0, 0x1000), -1);
    EXPECT_EQ(recorder.reports, std::vector<Report>({{FtdiFlash::Verify, 0, 0x1000}, {FtdiFlash::Verify, 0, 0x1000}}));
}

// The same flash wired for MPSSE: the chip's serial engine clocks the commands.
TEST(FtdiFlash, ErasesProgramsAndVerifiesInMpsseMode)
{
    FpgaTestBoard board(Settings{{"pins", "mpsse"}});
    const Bytes image = fpga_image("2.0", 0x1234, 8);
    const std::string path = board.write_image("image.bin", image);
    FtdiFlash flash(kVid, kPid, kChannelB, "1-5", FtdiFlash::kMpsse | FtdiFlash::kReverseBits);
    flash.set_gpio(1, 0);
    flash.power_up();
    EXPECT_EQ(flash.read_id(), 0xEF4016u);
    flash.erase(0, 0, 0x1234);
    EXPECT_EQ(flash.program(path, 0, 0x1234), 0x1234);
    EXPECT_EQ(flash.verify(path, 0, 0x1234), 0);
    EXPECT_EQ(slice(board.flash(), 0, 0x1234), reversed(image));
}

// With the chip's own times the flash is busy after every page program and erase, and ignores everything but
// a status read meanwhile: a write enable sent too early is lost, and the page or sector after it with it.
// Every other test runs the chip without those times. MPSSE clocks fast enough that the next page comes
// while the last one is still being programmed; bit-bang is slower than a page program but not an erase.
class FtdiFlashTimed : public testing::TestWithParam<const char*> {};

TEST_P(FtdiFlashTimed, EveryPageProgramAndEraseIsWaitedFor)
{
    const bool mpsse = std::string(GetParam()) == "mpsse";
    FpgaTestBoard board(Settings{{"pins", GetParam()}}, Settings::object(), true);
    const Bytes image = fpga_image("2.0", 0x1234, 8);
    const std::string path = board.write_image("image.bin", image);
    FtdiFlash flash(kVid, kPid, kChannelB, "1-5", (mpsse ? FtdiFlash::kMpsse : FtdiFlash::kSyncBitbang) | FtdiFlash::kReverseBits);
    flash.set_gpio(1, 0);
    flash.erase(0, 0, 0x1234);
    EXPECT_EQ(flash.program(path, 0, 0x1234), 0x1234);
    EXPECT_EQ(flash.verify(path, 0, 0x1234), 0);
    EXPECT_EQ(slice(board.flash(), 0, 0x1234), reversed(image));
}

INSTANTIATE_TEST_SUITE_P(Pins, FtdiFlashTimed, testing::Values("bitbang", "mpsse"));

// Whole-chip erase: write enable, 0xC7, wait; no progress reports.
TEST(FtdiFlash, BulkEraseClearsTheWholeChip)
{
    FpgaTestBoard source;
    const std::string seed = source.write_image("old.bin", fpga_image("0.9", 0x30000, 9));
    FpgaTestBoard board(Settings{{"chip", "W25Q16JV"}, {"seed_image", seed}});
    FtdiFlash flash(kVid, kPid, kChannelB, "1-5", kBitbangReversed);
    Recorder recorder;
    recorder.attach(flash);
    flash.set_gpio(1, 0);
    flash.erase(1, 0, 0);
    EXPECT_TRUE(recorder.reports.empty());
    EXPECT_EQ(board.flash(), Bytes(2 * 1024 * 1024, 0xFF));
}

// In deep power-down the chip ignores everything but 0xAB; power_up wakes it.
TEST(FtdiFlash, PowerUpWakesAChipFromDeepPowerDown)
{
    FpgaTestBoard board;
    FtdiFlash flash(kVid, kPid, kChannelB, "1-5", FtdiFlash::kSyncBitbang);
    flash.set_gpio(1, 0);
    flash.power_down();
    testing::internal::CaptureStdout();
    const std::uint32_t asleep = flash.read_id();
    flash.power_up();
    const std::uint32_t awake = flash.read_id();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(asleep, 0xFFFFFFu);
    EXPECT_EQ(awake, 0xEF4016u);
}

// The verbose texts, in the order the operations print them.
TEST(FtdiFlash, VerboseModePrintsEachOperation)
{
    FpgaTestBoard board;
    Bytes image(40);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i);
    const std::string path = board.write_image("image.bin", image);
    FtdiFlash flash(kVid, kPid, kChannelB, "1-5", FtdiFlash::kSyncBitbang | FtdiFlash::kVerbose);
    flash.set_gpio(1, 0);

    testing::internal::CaptureStdout();
    flash.erase(1, 0, 0);
    flash.erase(0, 0, 40);
    flash.program(path, 0, 40);
    flash.verify(path, 0, 40);
    const std::string out = testing::internal::GetCapturedStdout();

    std::string dump;
    for (int i = 0; i < 40; ++i)
        dump += fmt::format("{:02x}{}", i, (i + 1) % 32 == 0 || i == 39 ? '\n' : ' ');
    const std::string expected = "write enable...\n"
                                 "bulk erase...\n"
                                 "waiting...\n" // no poll finds the chip busy without wire timing
                                 "write enable...\n"
                                 "erase 64kB sector at 0x000000...\n"
                                 "waiting...\n" // a 64 KiB erase is over at once without wire timing
                                 "write enable...\n"
                                 "programming 0x000000 +0x028...\n" +
                                 dump + "waiting...\n" + "read 0x000000 +0x028...\n" + dump;
    EXPECT_EQ(out, expected);
}

// With wire timing a 64 KiB erase keeps the flash busy for 150 ms: every poll that finds it busy is followed by
// the 100 ms wait and one dot, and the line ends when a poll finds it ready.
TEST(FtdiFlash, VerboseModePrintsDotsWhileTheFlashIsBusy)
{
    FpgaTestBoard board(Settings{{"chip", "W25Q16JV"}}, Settings::object(), true);
    FtdiFlash flash(kVid, kPid, kChannelB, "1-5", FtdiFlash::kSyncBitbang | FtdiFlash::kVerbose);
    flash.set_gpio(1, 0);
    testing::internal::CaptureStdout();
    flash.erase(0, 0, 0x100);
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string head = "write enable...\n"
                             "erase 64kB sector at 0x000000...\n"
                             "waiting...";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    ASSERT_GE(out.size(), head.size() + 1) << out;
    const std::string dots = out.substr(head.size(), out.size() - head.size() - 1);
    EXPECT_EQ(out.back(), '\n') << out;
    EXPECT_EQ(dots.find_first_not_of('.'), std::string::npos) << out;
    EXPECT_GE(dots.size(), 1u) << out; // the first poll comes well within the 150 ms
}

TEST(FtdiFlash, OpeningFailuresNameTheDevice)
{
    FpgaTestBoard board;
    try {
        FtdiFlash flash(kVid, kPid, kChannelB, "3-9", FtdiFlash::kSyncBitbang);
        ADD_FAILURE() << "opened a missing bridge";
    } catch (const FtdiFlash::Error& error) {
        EXPECT_STREQ(error.what(), "Can't find FTDI USB device for key 3-9");
    }
    try {
        FtdiFlash flash(kVid, 0x6011, kChannelB, 0, FtdiFlash::kSyncBitbang);
        ADD_FAILURE() << "opened a missing bridge";
    } catch (const FtdiFlash::Error& error) {
        EXPECT_STREQ(error.what(), "Can't find FTDI USB device for VID 0x0403, PID 0x6011");
    }
    try {
        FtdiFlash flash(kVid, kPid, kChannelB, "1-5", FtdiFlash::kReverseBits | FtdiFlash::kVerbose);
        ADD_FAILURE() << "opened without a mode";
    } catch (const FtdiFlash::Error& error) {
        EXPECT_STREQ(error.what(), "No PROG_MODE specified");
    }
    // Every failed construction released the channel: it opens again.
    EXPECT_NO_THROW(FtdiFlash(kVid, kPid, kChannelB, "1-5", FtdiFlash::kSyncBitbang));
}

struct SetUpRefusal {
    const char* name;
    int mode;
    const char* request; // the bridge's failing-request switch
    int passes_first;    // libftdi's open resets the chip and sets 9600 baud itself
    const char* message; // nullptr: this mode does not use the request after opening, so it constructs
};

void PrintTo(const SetUpRefusal& refusal, std::ostream* os)
{
    *os << refusal.name;
}

class FtdiFlashSetUp : public ::testing::TestWithParam<SetUpRefusal> {};

// A bridge that refuses one step of the set-up gives that step's text, through either constructor, and the
// channel is given back: nothing holds it, the serial driver is bound again, and once the bridge behaves the
// same channel opens.
TEST_P(FtdiFlashSetUp, NamesTheRefusedStepAndGivesTheChannelBack)
{
    const SetUpRefusal& c = GetParam();
    const std::string pins = c.mode == FtdiFlash::kMpsse ? "mpsse" : "bitbang";
    FpgaTestBoard board(Settings{{"pins", pins},
                                 {"failing_requests", {{{"request", c.request}, {"passes_first", c.passes_first}}}}});
    auto& emulator = ft2232h::Emulator::instance();
    auto expect_given_back = [&](const char* constructor) {
        std::lock_guard lock(emulator.mutex());
        EXPECT_EQ(emulator.find("unit")->claimed_by[1], nullptr) << constructor;
        EXPECT_TRUE(emulator.find("unit")->kernel_driver[1]) << constructor;
    };
    auto refuse_again = [&] {
        std::lock_guard lock(emulator.mutex());
        emulator.find("unit")->channel(2).set_failing_requests({{c.request, c.passes_first}});
    };

    for (const char* constructor : {"by location", "by index"}) {
        refuse_again(); // libftdi's open used up the passes of the try before
        try {
            if (std::string(constructor) == "by location")
                FtdiFlash flash(kVid, kPid, kChannelB, "1-5", c.mode);
            else
                FtdiFlash flash(kVid, kPid, kChannelB, 0, c.mode);
            EXPECT_EQ(c.message, nullptr) << constructor << ": opened";
        } catch (const FtdiFlash::Error& error) {
            if (c.message)
                EXPECT_STREQ(error.what(), c.message) << constructor;
            else
                ADD_FAILURE() << constructor << ": " << error.what();
        }
        expect_given_back(constructor);
    }

    {
        std::lock_guard lock(emulator.mutex());
        emulator.find("unit")->channel(2).set_failing_requests({});
    }
    EXPECT_NO_THROW(FtdiFlash(kVid, kPid, kChannelB, "1-5", c.mode));
}

constexpr int kBitbang = FtdiFlash::kSyncBitbang, kMpsse = FtdiFlash::kMpsse;
// After the product's own words, libftdi's error text for the refused request.
constexpr const char* kGetLatencyRefused = "Failed to get latency timer: reading latency timer failed";
constexpr const char* kSetLatencyRefused = "Failed to set latency timer: unable to set latency timer";
constexpr const char* kBaudRateRefused = "Failed set baudrate on FTDI USB device: Setting new baudrate failed";
constexpr const char* kSyncbbRefused = "Failed set BITMODE_SYNCBB on FTDI USB device: unable to configure bitbang "
                                       "mode. Perhaps not a BM/2232C type chip?";
constexpr const char* kMpsseRefused = "Failed set BITMODE_MPSSE on FTDI USB device: unable to configure bitbang "
                                      "mode. Perhaps not a BM/2232C type chip?";

INSTANTIATE_TEST_SUITE_P(
    FtdiFlash, FtdiFlashSetUp,
    ::testing::Values(
        SetUpRefusal{"ResetBitbang", kBitbang, "reset", 1, "Failed to reset FTDI USB device"},
        SetUpRefusal{"ResetMpsse", kMpsse, "reset", 1, "Failed to reset FTDI USB device"},
        SetUpRefusal{"PurgeBitbang", kBitbang, "purge", 0, "Failed to purge buffers on FTDI USB device"},
        SetUpRefusal{"PurgeMpsse", kMpsse, "purge", 0, "Failed to purge buffers on FTDI USB device"},
        SetUpRefusal{"GetLatencyBitbang", kBitbang, "get_latency", 0, kGetLatencyRefused},
        SetUpRefusal{"GetLatencyMpsse", kMpsse, "get_latency", 0, kGetLatencyRefused},
        SetUpRefusal{"SetLatencyBitbang", kBitbang, "set_latency", 0, kSetLatencyRefused},
        SetUpRefusal{"SetLatencyMpsse", kMpsse, "set_latency", 0, kSetLatencyRefused},
        SetUpRefusal{"BitModeBitbang", kBitbang, "bit_mode", 0, kSyncbbRefused},
        SetUpRefusal{"BitModeMpsse", kMpsse, "bit_mode", 0, kMpsseRefused},
        SetUpRefusal{"BaudRateBitbang", kBitbang, "baud_rate", 1, kBaudRateRefused},
        SetUpRefusal{"BaudRateNotSetInMpsse", kMpsse, "baud_rate", 1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The channel is left as it was found: the latency timer restored, bit-bang mode left (the pins no longer
// driven, so the FPGA reset line is released by its pull-up).
TEST(FtdiFlash, DestructorRestoresTheChannel)
{
    FpgaTestBoard board;
    const FtdiContextPtr raw(ftdi_new());
    ftdi_set_interface(raw.get(), INTERFACE_B);
    ASSERT_EQ(ftdi_usb_open(raw.get(), kVid, kPid), 0);
    ASSERT_EQ(ftdi_set_latency_timer(raw.get(), 7), 0);
    ftdi_usb_close(raw.get());
    {
        FtdiFlash flash(kVid, kPid, kChannelB, "1-5", FtdiFlash::kSyncBitbang);
        flash.set_gpio(1, 0);
        // The channel is claimed while the programmer lives.
        EXPECT_LT(ftdi_usb_open(raw.get(), kVid, kPid), 0);
    }
    ASSERT_EQ(ftdi_usb_open(raw.get(), kVid, kPid), 0);
    unsigned char latency = 0, pins = 0;
    ASSERT_EQ(ftdi_get_latency_timer(raw.get(), &latency), 0);
    ASSERT_EQ(ftdi_read_pins(raw.get(), &pins), 0);
    EXPECT_EQ(latency, 7);
    EXPECT_EQ(pins & 0x02, 0x02);
}
