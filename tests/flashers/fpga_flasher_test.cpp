// FpgaFlasher through the real libftdi on the virtual bridge: the flash on channel B, the FPGA that loads it,
// and the command interface on channel A that reports what the FPGA loaded.
#include "discovery/velmor_ftdi_device.hpp"
#include "flashers/fpga_flasher.hpp"
#include "fpga_test_board.hpp"
#include "sim/ft2232h/fpga_flash_device.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <ostream>
#include <sstream>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using Report = std::tuple<IFlasher::State, int, int, int, bool>;

struct FlashOutcome {
    std::vector<Report> reports;
    std::string error; // empty when flash returned true
    std::string out;   // what the run printed
    bool ftdi_error = false; // the error was an FtdiFlash::Error
};

FlashOutcome flash_image(FpgaFlasher& flasher, const std::string& path)
{
    FlashOutcome run;
    flasher.set_progress_callback(
        [&run](IFlasher::State s, int p, int d, int t, bool c) { run.reports.emplace_back(s, p, d, t, c); });
    testing::internal::CaptureStdout();
    try {
        EXPECT_TRUE(flasher.flash(path));
    } catch (const FtdiFlash::Error& error) {
        run.error = error.what();
        run.ftdi_error = true;
    } catch (const std::exception& error) {
        run.error = error.what();
    }
    run.out = testing::internal::GetCapturedStdout();
    flasher.set_progress_callback();
    return run;
}

int phase_order(IFlasher::State state)
{
    return state == IFlasher::Erasing ? 0 : state == IFlasher::Programming ? 1 : 2;
}

// The FPGA version that channel A's command interface reports, or "" when the FPGA is not configured.
std::string reported_fpga_version(const std::string& key = "1-5")
{
    VelmorFtdiDevice device(kVid, kPid, 1, key);
    const auto id = device.identify().at("id");
    return id.contains("fpga") && id["fpga"].contains("fw") ? id["fpga"]["fw"].get<std::string>() : "";
}

} // namespace

TEST(FpgaFlasher, FlashesTheImageBitReversedAndTheFpgaBootsIt)
{
    FpgaTestBoard board;
    const Bytes image = fpga_image("2.4.1-rc1", 0x12345, 11);
    const std::string path = board.write_image("fpga-2.4.1.bin", image);
    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    const FlashOutcome run = flash_image(flasher, path);
    ASSERT_EQ(run.error, "");
    const Bytes contents = board.flash();
    EXPECT_EQ(Bytes(contents.begin(), contents.begin() + 0x12345), reversed(image));
    EXPECT_EQ(reported_fpga_version(), "2.4.1-rc1");
}

// The overall progress: 0 to 50 while erasing, 50 to 750 while programming, 750 to 1000 while verifying, never
// going back, every phase declared not cancellable.
TEST(FpgaFlasher, OverallProgressRunsThroughThePhaseWeights)
{
    FpgaTestBoard board;
    const std::string path = board.write_image("image.bin", fpga_image("1.0", 0x10001, 12));
    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    const FlashOutcome run = flash_image(flasher, path);
    ASSERT_EQ(run.error, "");
    ASSERT_FALSE(run.reports.empty());
    EXPECT_EQ(run.reports.front(), Report(IFlasher::Erasing, 0, 0, 0x10001, false));
    EXPECT_EQ(run.reports.back(), Report(IFlasher::Verifying, 1000, 0x10001, 0x10001, false));

    std::vector<int> erasing;
    int previous = 0;
    IFlasher::State previous_state = IFlasher::Erasing;
    bool saw_50 = false, saw_750 = false;
    for (const auto& [state, progress, done, total, cancellable] : run.reports) {
        EXPECT_FALSE(cancellable);
        EXPECT_GE(progress, previous);
        previous = progress;
        EXPECT_GE(phase_order(state), phase_order(previous_state));
        previous_state = state;
        if (state == IFlasher::Erasing && total == 0x20000)
            erasing.push_back(progress);
        if (state == IFlasher::Erasing) {
            EXPECT_LE(progress, 50);
        } else if (state == IFlasher::Programming) {
            EXPECT_GE(progress, 50);
            EXPECT_LE(progress, 750);
        } else {
            EXPECT_EQ(state, IFlasher::Verifying);
            EXPECT_GE(progress, 750);
        }
        saw_50 = saw_50 || (state == IFlasher::Programming && progress == 50);
        saw_750 = saw_750 || (state == IFlasher::Verifying && progress == 750);
    }
    // 0x10001 bytes are two 64 KiB sectors: the Erasing reports run from 0 to 50 against a total of 0x20000.
    EXPECT_EQ(erasing, std::vector<int>({0, 0, 25, 50}));
    EXPECT_TRUE(saw_50);
    EXPECT_TRUE(saw_750);
}

// A read-back difference still restarts the FPGA (it loads what the flash holds) before "Verify failed".
TEST(FpgaFlasher, VerifyFailureRestartsTheFpgaFirst)
{
    // The flipped bit shows only on the host's reads; the FPGA reads the flash right and boots.
    FpgaTestBoard board(Settings{{"faults", {{"flip_read_bit", {{"address", 0x4321}, {"mask", 0x04}}}}}});
    const std::string path = board.write_image("image.bin", fpga_image("3.1", 0x8000, 13));
    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    const FlashOutcome run = flash_image(flasher, path);
    EXPECT_EQ(run.error, "Verify failed");
    EXPECT_EQ(reported_fpga_version(), "3.1");
}

namespace {

// The board's flash and FPGA behind a tap that records every change of the levels the chip drives.
class TappedFpgaBoard : public ft2232h::ChannelDevice {
public:
    using Levels = std::vector<std::pair<std::uint8_t, std::uint8_t>>; // levels, driven mask
    TappedFpgaBoard(const nlohmann::json& settings, std::shared_ptr<Levels> levels)
        : m_inner(settings, m_board), m_levels(std::move(levels))
    {
    }
    void attach(ft2232h::DeviceLink& link) override { m_inner.attach(link); }
    void drive_pins(std::uint8_t levels, std::uint8_t driven, ft2232h::Clock::time_point at) override
    {
        m_levels->emplace_back(levels, driven);
        m_inner.drive_pins(levels, driven, at);
    }
    std::uint8_t input_pins() const override { return m_inner.input_pins(); }

private:
    ft2232h::Board m_board;
    ft2232h::FpgaFlashDevice m_inner;
    std::shared_ptr<Levels> m_levels;
};

} // namespace

// The restart is the flasher's own three reset steps while it still drives the line, not the release that comes
// when the channel leaves bit-bang mode.
TEST(FpgaFlasher, VerifyFailureStillDrivesTheRestartSequence)
{
    FpgaTestBoard board;
    auto levels = std::make_shared<TappedFpgaBoard::Levels>();
    ft2232h::Emulator::instance().attach_device(
        "unit", kChannelB,
        std::make_unique<TappedFpgaBoard>(Settings{{"faults", {{"flip_read_bit", {{"address", 0x10}}}}}}, levels));
    const std::string path = board.write_image("image.bin", fpga_image("3.2", 0x400, 25));
    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    ASSERT_EQ(flash_image(flasher, path).error, "Verify failed");

    std::vector<int> reset; // the FPGA reset line (bus bit 1) while the chip drives it, repeats left out
    std::lock_guard lock(ft2232h::Emulator::instance().mutex());
    for (const auto& [level, driven] : *levels) {
        if (!(driven & 0x02))
            continue;
        const int value = (level >> 1) & 1;
        if (reset.empty() || reset.back() != value)
            reset.push_back(value);
    }
    ASSERT_GE(reset.size(), 4u);
    EXPECT_EQ(std::vector<int>(reset.end() - 4, reset.end()), std::vector<int>({0, 1, 0, 1}));
}

// Without a location the first bridge with that vendor and product id is opened.
TEST(FpgaFlasher, EmptyLocationOpensTheFirstBridge)
{
    FpgaTestBoard board;
    board.add_bridge({{"name", "second"}, {"bus", 2}, {"ports", {1}}, {"channel_b", {{"device", "fpga-flash"}}}});
    const Bytes image = fpga_image("1.7", 0x900, 14);
    const std::string path = board.write_image("image.bin", image);
    FpgaFlasher flasher(kVid, kPid, kChannelB, "");
    ASSERT_EQ(flash_image(flasher, path).error, "");
    const Bytes first = board.flash("unit");
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 0x900), reversed(image));
    EXPECT_EQ(board.flash("second"), Bytes(4 * 1024 * 1024, 0xFF));
}

// The virtual chip ignores program and erase commands that no write enable precedes, as the real part does:
// flashing a new image over an old one gives exactly the new one, so every erase and every page program
// followed a write enable.
TEST(FpgaFlasher, EveryEraseAndProgramIsPrecededByWriteEnable)
{
    FpgaTestBoard source;
    const Bytes old = fpga_image("1.0", 0x20000, 15);
    const std::string seed = source.write_image("old.bin", old);
    FpgaTestBoard board(Settings{{"seed_image", seed}});
    ASSERT_EQ(reported_fpga_version(), "1.0");
    const Bytes image = fpga_image("1.1", 0x14000, 16);
    const std::string path = board.write_image("new.bin", image);
    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    ASSERT_EQ(flash_image(flasher, path).error, "");
    const Bytes contents = board.flash();
    EXPECT_EQ(Bytes(contents.begin(), contents.begin() + 0x14000), reversed(image));
    // The rest of the two erased sectors is blank, not the old image.
    EXPECT_EQ(Bytes(contents.begin() + 0x14000, contents.begin() + 0x20000), Bytes(0xC000, 0xFF));
    EXPECT_EQ(reported_fpga_version(), "1.1");
}

// The bridge leaves the bus during programming: an error that says so, and no hang.
TEST(FpgaFlasher, UnplugMidProgramFailsClearly)
{
    FpgaTestBoard board(Settings{{"faults", {{"unplug_after_page_programs", 3}}}});
    const std::string path = board.write_image("image.bin", fpga_image("1.0", 0x4000, 17));
    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    auto pending = std::async(std::launch::async, [&] {
        FlashOutcome run;
        try {
            flasher.flash(path);
        } catch (const std::exception& error) {
            run.error = error.what();
        }
        return run;
    });
    ASSERT_EQ(pending.wait_for(120s), std::future_status::ready) << "the flasher hangs after an unplug";
    const std::string error = pending.get().error;
    EXPECT_EQ(error.rfind("The FTDI USB device was disconnected while flashing the FPGA; its configuration may be "
                          "incomplete. Connect the device and flash it again. (",
                          0),
              0u)
        << error;
}

struct RefusalCase {
    const char* name;
    nlohmann::json flash; // channel B settings besides the seed
    std::size_t image_size;
    const char* message_start;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class FpgaFlasherRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Before anything is erased: no answering flash, or an image larger than the flash, is refused, and the
// device keeps its old configuration, which the FPGA loads again.
TEST_P(FpgaFlasherRefusal, LeavesTheFlashAndTheFpgaAsTheyWere)
{
    FpgaTestBoard source;
    const Bytes old = fpga_image("1.0", 0x3000, 18);
    const std::string seed = source.write_image("old.bin", old);
    nlohmann::json flash = GetParam().flash;
    flash["seed_image"] = seed;
    FpgaTestBoard board(flash);
    const Bytes before = board.flash();
    const std::string path = board.write_image("new.bin", fpga_image("2.0", GetParam().image_size, 19));

    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    const FlashOutcome run = flash_image(flasher, path);
    EXPECT_EQ(run.error.rfind(GetParam().message_start, 0), 0u) << run.error;
    EXPECT_NE(run.error.find("nothing was erased"), std::string::npos) << run.error;
    EXPECT_TRUE(run.ftdi_error);
    EXPECT_TRUE(board.flash() == before);
    if (!GetParam().flash.contains("faults")) {
        EXPECT_EQ(reported_fpga_version(), "1.0");
    }
}

INSTANTIATE_TEST_SUITE_P(
    FpgaFlasher, FpgaFlasherRefusal,
    ::testing::Values(
        RefusalCase{"NoFlashAnswers", {{"faults", {{"not_answering", true}}}}, 0x1000,
                    "No SPI flash answers on the FTDI channel (JEDEC id 0xFFFFFF)"},
        // A chip whose id reads as all zeros (MISO held low) though it answers everything else.
        RefusalCase{"IdOfZeros", {{"jedec_id", "0x000000"}}, 0x1000,
                    "No SPI flash answers on the FTDI channel (JEDEC id 0x000000)"},
        RefusalCase{"ImageLargerThanTheFlash", {{"chip", "W25Q16JV"}}, 2 * 1024 * 1024 + 256,
                    "The image needs 2097408 bytes but the flash (JEDEC id 0xEF4015) holds 2097152 bytes"},
        RefusalCase{"BeyondThreeByteAddresses", nlohmann::json::object(), 16 * 1024 * 1024 + 256,
                    "The image needs 16777472 bytes but 3-byte flash addresses reach only 16777216 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sizes of 2 GiB and more are compared whole: cut to 32 bits they turned negative or small, passed the size
// checks, and the run "succeeded" with nothing or a few bytes programmed. Sparse files take no disk space.
TEST(FpgaFlasher, ImagesOf2GiBAndMoreAreRefusedBeforeErasing)
{
    FpgaTestBoard source;
    const std::string seed = source.write_image("old.bin", fpga_image("1.0", 0x3000, 18));
    FpgaTestBoard board(Settings{{"seed_image", seed}});
    const Bytes before = board.flash();
    for (const std::uint64_t size : {(std::uint64_t{1} << 31) + 512, (std::uint64_t{1} << 32) + 512}) {
        const std::string path = board.write_image("huge.bin", {});
        std::filesystem::resize_file(path, size);
        FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
        const FlashOutcome run = flash_image(flasher, path);
        EXPECT_EQ(run.error.rfind(fmt::format("The image needs {} bytes but 3-byte flash addresses reach only "
                                              "16777216 bytes; nothing was erased",
                                              size),
                                  0),
                  0u)
            << run.error;
        EXPECT_TRUE(board.flash() == before) << size;
    }
}

struct ForeignChip {
    const char* name;
    nlohmann::json flash; // channel B settings: the id (and size) the chip answers
    const char* printed_id;
};

void PrintTo(const ForeignChip& c, std::ostream* os)
{
    *os << c.name;
}

class FpgaFlasherForeignChip : public ::testing::TestWithParam<ForeignChip> {};

// The flasher knows no manufacturers: a chip of a maker it has never heard of, answering an id whose capacity
// byte follows another scheme or announces a size the image fits, is flashed like any other.
TEST_P(FpgaFlasherForeignChip, IsFlashedAndTheFpgaBootsIt)
{
    FpgaTestBoard board(GetParam().flash);
    const Bytes image = fpga_image("3.1", 0x3456, 23);
    const std::string path = board.write_image("fpga-3.1.bin", image);
    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    const FlashOutcome run = flash_image(flasher, path);
    ASSERT_EQ(run.error, "");
    EXPECT_NE(run.out.find(GetParam().printed_id), std::string::npos) << run.out;
    const Bytes contents = board.flash();
    EXPECT_EQ(Bytes(contents.begin(), contents.begin() + 0x3456), reversed(image));
    EXPECT_EQ(reported_fpga_version(), "3.1");
}

INSTANTIATE_TEST_SUITE_P(
    FpgaFlasher, FpgaFlasherForeignChip,
    ::testing::Values(
        // Capacity byte 0x01 is no power-of-two exponent: nothing to compare the image with.
        ForeignChip{"CapacityByteOfAnotherScheme", {{"chip", "W25Q16JV"}, {"jedec_id", "0x1F8501"}, {"size", 0x80000}},
                    "flash ID: 0x1F 0x85 0x01\n"},
        // 0x15: 2 MiB, which the image fits.
        ForeignChip{"UnknownMakerAnnouncingEnoughRoom", {{"chip", "W25Q16JV"}, {"jedec_id", "0xC84015"}},
                    "flash ID: 0xC8 0x40 0x15\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A chip that never leaves BUSY ends the run with an error instead of polling for ever.
TEST(FpgaFlasher, FlashThatStaysBusyFailsInsteadOfHanging)
{
    FpgaTestBoard board(Settings{{"faults", {{"stuck_busy", true}}}});
    const std::string path = board.write_image("image.bin", fpga_image("1.0", 0x100, 21));
    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    const FlashOutcome run = flash_image(flasher, path);
    EXPECT_EQ(run.error.rfind("The flash is still busy after", 0), 0u) << run.error;
}

TEST(FpgaFlasher, UnopenableImageNamesTheFile)
{
    FpgaTestBoard board;
    const std::string path = (board.dir().path() / "missing.bin").string();
    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    EXPECT_EQ(flash_image(flasher, path).error, "Can't open " + path + " for reading: No such file or directory");
}

// Support reads the log file: the start with file and connection, the flash's id, the phases and the failure.
TEST(FpgaFlasher, LogsStartIdPhasesAndErrorsWithContext)
{
    std::ostringstream log;
    auto logger = std::make_shared<spdlog::logger>("VelmorUpdater", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    spdlog::register_logger(logger);
    struct Unregister {
        ~Unregister() { spdlog::drop("VelmorUpdater"); }
    } unregister;

    FpgaTestBoard board(Settings{{"chip", "W25Q16JV"}});
    const std::string good = board.write_image("good.bin", fpga_image("1.0", 0x200, 22));
    const std::string large = board.write_image("large.bin", fpga_image("1.0", 3 * 1024 * 1024, 23));
    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    ASSERT_EQ(flash_image(flasher, good).error, "");
    EXPECT_NE(flash_image(flasher, large).error, "");
    logger->flush();
    const std::string text = log.str();
    for (const std::string& expected :
         {"FPGA flash of " + good + " over VID 0x0403 PID 0x6010 interface 2 location 1-5",
          std::string("FPGA configuration flash JEDEC id 0xEF4015"), std::string("FPGA flash: erasing"),
          std::string("FPGA flash: programming"), std::string("FPGA flash: verifying"),
          std::string("FPGA flash: restarting the FPGA"), "FPGA flash of " + good + " over VID 0x0403 PID 0x6010 interface 2 location 1-5 done",
          "FPGA flash of " + large + " over VID 0x0403 PID 0x6010 interface 2 location 1-5 failed: The image needs"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

// An image of one all-0xFF block has length 0: nothing is erased or programmed, and every report counts 0 bytes.
TEST(FpgaFlasher, AllBlankImageProgramsNothing)
{
    FpgaTestBoard source;
    const std::string seed = source.write_image("old.bin", fpga_image("1.0", 0x3000, 24));
    FpgaTestBoard board(Settings{{"seed_image", seed}});
    const Bytes before = board.flash();
    const std::string path = board.write_image("blank.bin", Bytes(256, 0xFF));
    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    const FlashOutcome run = flash_image(flasher, path);
    ASSERT_EQ(run.error, "");
    ASSERT_FALSE(run.reports.empty());
    for (const auto& [state, progress, done, total, cancellable] : run.reports) {
        EXPECT_EQ(done, 0);
        EXPECT_EQ(total, 0);
    }
    EXPECT_TRUE(board.flash() == before);
    EXPECT_EQ(reported_fpga_version(), "1.0");
}

// Blank blocks left out of the length reach past the erased sectors here: the verify compares only what was
// programmed, so the old data behind the erased area is no "difference".
TEST(FpgaFlasher, VerifyStopsAtTheProgrammedLength)
{
    FpgaTestBoard source;
    const std::string seed = source.write_image("old.bin", fpga_image("1.0", 0x30000, 26));
    FpgaTestBoard board(Settings{{"seed_image", seed}});
    Bytes image = fpga_image("1.1", 0xFF00, 27);
    image.insert(image.end(), 0x1000, 0xFF); // ends at 0x10F00, past the one erased sector
    const std::string path = board.write_image("padded.bin", image);
    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    ASSERT_EQ(flash_image(flasher, path).error, "");
    EXPECT_EQ(reported_fpga_version(), "1.1");
}
