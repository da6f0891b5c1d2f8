// The STM32 path end to end: Stm32Flasher and mcuflash through the real libftdi (Debian's static libftdi1.a)
// on the virtual FT2232H bridge, with the virtual STM32 on channel A.
#include "discovery/velmor_ftdi_device.hpp"
#include "flashers/flasher_factory.hpp"
#include "flashers/stm32_flasher.hpp"
#include "sim/ft2232h/emulator.hpp"
#include "sim/ft2232h/virtual_stm32.hpp"
#include "stm32_test_images.hpp"
#include "stm32_tool_run.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/skip_or_fail.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kDevice = "0x0403:0x6010:1/1-2";

struct Report {
    IFlasher::State state;
    int progress, done, total;
    bool cancellable;
    bool operator==(const Report&) const = default;
};

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Stm32OverBridge : public ::testing::Test {
protected:
    // The virtual MCU on channel A of bridge "unit" at 1-2. A blank chip runs nothing of its own: without an
    // image it has its BOOT0 strap set, so that it starts in its bootloader.
    void use_mcu(json mcu = json::object(), json bridge_faults = json::object())
    {
        mcu["device"] = "stm32";
        if (!mcu.contains("image") && !mcu.contains("boot0"))
            mcu["boot0"] = true;
        if (!mcu.contains("identity"))
            mcu["identity"] = {{"model", "RVT-NET"}};
        json bridge = {{"name", "unit"}, {"bus", 1}, {"ports", {2}}, {"channel_a", mcu}};
        if (!bridge_faults.empty())
            bridge["faults"] = bridge_faults;
        ft2232h::Emulator::instance().configure({{"bridges", json::array({bridge})}}, m_state.path());
    }

    std::string file(const std::string& name, const std::string& content)
    {
        return m_files.write(name, content).string();
    }

    std::unique_ptr<IFlasher> make_flasher()
    {
        const json connection = {{"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", 1}, {"location", "1-2"}}}};
        auto flasher = create_flasher(connection, {{"method", "stm32flasher"}});
        flasher->set_progress_callback([this](IFlasher::State state, int progress, int done, int total, bool cancellable) {
            m_reports.push_back({state, progress, done, total, cancellable});
        });
        return flasher;
    }

    // Flashes through the factory's flasher; the exception text, or "" on success.
    std::string flash(const std::string& path)
    {
        auto flasher = make_flasher();
        try {
            EXPECT_TRUE(flasher->flash(path));
            return {};
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // The flash from 0x08000000 on, read back by mcuflash.
    std::string read_back(std::size_t length)
    {
        const auto path = m_files.path() / "readback.bin";
        const ToolRun run = run_mcuflash({"-b", "115200", "-r", path.string(), "-S", fmt::format("0x08000000:{}", length), kDevice});
        EXPECT_EQ(run.result, 0) << run.err;
        return read_file(path);
    }

    // mcuflash -w - with `content` on its standard input.
    ToolRun write_from_stdin(const std::string& content)
    {
        const int saved = ::dup(STDIN_FILENO);
        const int input = ::open(file("stdin.bin", content).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(input, 0);
        ::dup2(input, STDIN_FILENO);
        ::close(input);
        ToolRun run = run_mcuflash({"-b", "115200", "-w", "-", kDevice});
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
        return run;
    }

    // What the virtual MCU's bootloader was asked so far.
    std::vector<ft2232h::Stm32CommandRecord> bootloader_log()
    {
        auto& emulator = ft2232h::Emulator::instance();
        std::lock_guard lock(emulator.mutex());
        const auto bridge = emulator.find("unit");
        const auto* mcu = bridge ? dynamic_cast<const ft2232h::VirtualStm32*>(bridge->channel(1).device()) : nullptr;
        if (!mcu) {
            ADD_FAILURE() << "no virtual STM32 on unit, channel A";
            return {};
        }
        return mcu->bootloader_log();
    }

    std::vector<std::uint8_t> bootloader_commands()
    {
        std::vector<std::uint8_t> commands;
        for (const auto& record : bootloader_log())
            commands.push_back(record.command);
        return commands;
    }

    // The MCU's flash as the virtual device keeps it in its state folder.
    std::string stored_flash() { return read_file(m_state.path() / "unit" / "A" / "flash.bin"); }

    TempDir m_state, m_files;
    std::vector<Report> m_reports;
};

TEST_F(Stm32OverBridge, HexImageIsWrittenInBlocksWithProgressAndTheNewApplicationRuns)
{
    use_mcu();
    const std::string image = app_image(1000, "2.3.4");
    const std::string path = file("app.hex", intel_hex(image, 0x08000000));

    const ToolRun run = run_mcuflash({"-b", "115200", "-v", "-w", path, kDevice});
    ASSERT_EQ(run.result, 0) << run.err;
    EXPECT_NE(run.out.find("Using Parser : Intel HEX\nLocation     : 0x8000000\nSize         : 1000\n"), std::string::npos);
    EXPECT_NE(run.out.find("Interface serial_ftdi: 115200 8E1\n"), std::string::npos);
    EXPECT_NE(run.out.find("Device ID    : 0x0413 (STM32F40xxx/41xxx)\n"), std::string::npos);
    EXPECT_NE(run.out.find("Write to memory\nErasing memory\n"
                           "Wrote and verified address 0x08000100 (25.60%)\n"
                           "Wrote and verified address 0x08000200 (51.20%)\n"
                           "Wrote and verified address 0x08000300 (76.80%)\n"
                           "Wrote and verified address 0x080003e8 (100.00%)\nDone.\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(read_back(1000), image);

    // BOOT0 released, as the board leaves the factory: the application written above starts, and the flasher
    // reaches the bootloader through it. Its reports, then -R starts the new application.
    use_mcu({{"boot0", false}});
    const std::string second = app_image(1000, "2.4.0", 2);
    ASSERT_EQ(flash(file("next.hex", intel_hex(second, 0x08000000))), "");
    ASSERT_FALSE(m_reports.empty());
    EXPECT_EQ(m_reports.front(), (Report{IFlasher::Initializing, 0, 0, 0, true}));
    EXPECT_EQ(m_reports.back(), (Report{IFlasher::Programming, 1000, 1000, 1000, false}));
    std::vector<int> done;
    for (const auto& r : m_reports) {
        if (r.state == IFlasher::Programming) {
            EXPECT_FALSE(r.cancellable);
            if (done.empty() || done.back() != r.done)
                done.push_back(r.done);
        }
    }
    EXPECT_EQ(done, (std::vector<int>{0, 256, 512, 768, 1000}));

    VelmorFtdiDevice mcu(0x0403, 0x6010, 1, "1-2");
    const json identity = mcu.identify();
    EXPECT_EQ(identity["id"]["mcu"]["fw"], "2.4.0") << identity.dump();
}

// The device as the wizard finds it: its application runs. The first 0x7F makes the application jump into the
// ROM bootloader, which missed that byte; the repeated 0x7F is the bootloader's synchronisation and is
// acknowledged.
TEST_F(Stm32OverBridge, RunningApplicationIsTakenIntoTheBootloaderAndReplaced)
{
    use_mcu({{"image", file("old.bin", app_image(2048, "1.0.0", 3))}});
    {
        VelmorFtdiDevice mcu(0x0403, 0x6010, 1, "1-2");
        ASSERT_EQ(mcu.identify()["id"]["mcu"]["fw"], "1.0.0");
    }
    ASSERT_EQ(flash(file("new.bin", app_image(2048, "1.1.0", 4))), "");
    VelmorFtdiDevice mcu(0x0403, 0x6010, 1, "1-2");
    EXPECT_EQ(mcu.identify()["id"]["mcu"]["fw"], "1.1.0");
}

TEST_F(Stm32OverBridge, BinaryImageIsWrittenAtTheFlashStart)
{
    use_mcu({{"product_id", "0x440"}});
    const std::string image = app_image(3000, "1.0.0", 5);
    ASSERT_EQ(flash(file("app.bin", image)), "");
    ASSERT_FALSE(m_reports.empty()) << "no progress was reported";
    EXPECT_EQ(m_reports.back(), (Report{IFlasher::Programming, 1000, 3000, 3000, false}));
    EXPECT_EQ(read_back(3000), image);
}

// An application linked above a resident loader: its HEX image starts at 0x08004000, and its progress counts
// the image's own bytes, not its distance from the start of the flash.
TEST_F(Stm32OverBridge, HexImageAboveTheFlashStartCountsItsOwnBytes)
{
    use_mcu({{"product_id", "0x440"}});
    const std::string image = app_image(3000, "1.0.0", 5);
    ASSERT_EQ(flash(file("app.hex", intel_hex(image, 0x08004000))), "");
    ASSERT_FALSE(m_reports.empty()) << "no progress was reported";
    EXPECT_EQ(m_reports.back(), (Report{IFlasher::Programming, 1000, 3000, 3000, false}));
    for (const Report& report : m_reports)
        EXPECT_LE(report.done, report.total);
    EXPECT_EQ(read_back(0x4000 + 3000).substr(0x4000), image);
}

// A binary larger than the flash is refused before anything is erased, not written in part and reported done.
TEST_F(Stm32OverBridge, ImageLargerThanTheFlashIsRefusedBeforeErasing)
{
    use_mcu({{"product_id", "0x440"}}); // 64 KiB of flash
    ASSERT_EQ(run_mcuflash({"-b", "115200", "-w", file("small.bin", app_image(1024, "1.0.0")), kDevice}).result, 0);
    const std::string error = flash(file("big.bin", app_image(64 * 1024 + 4, "9.9.9")));
    EXPECT_NE(error.find("Image of 65540 bytes at 0x08000000 does not fit below 0x08010000\n"), std::string::npos) << error;
    EXPECT_EQ(read_back(1024), app_image(1024, "1.0.0"));
}

// A file of 4 GiB and more keeps its whole size: cut to 32 bits, 4 GiB + 512 bytes passed as 512 and those were
// written as if they were the image. A sparse file takes no disk space; -f keeps the HEX parser from reading it.
TEST_F(Stm32OverBridge, ImageOf4GiBAndMoreIsRefusedNotCutTo32Bits)
{
    use_mcu({{"product_id", "0x440"}}); // 64 KiB of flash
    ASSERT_EQ(run_mcuflash({"-b", "115200", "-w", file("small.bin", app_image(1024, "1.0.0")), kDevice}).result, 0);
    const std::string huge = file("huge.bin", "");
    std::filesystem::resize_file(huge, (std::uintmax_t{1} << 32) + 512);
    const ToolRun run = run_mcuflash({"-b", "115200", "-f", "-w", huge, kDevice});
    EXPECT_EQ(run.result, 1);
    EXPECT_NE(run.err.find("Image of 4294967808 bytes at 0x08000000 does not fit below 0x08010000\n"), std::string::npos)
        << run.err;
    EXPECT_TRUE(read_back(1024) == app_image(1024, "1.0.0")) << "the application in the flash was overwritten";
}

TEST_F(Stm32OverBridge, WriteOfFiveBytesIsPaddedWithErasedBytes)
{
    use_mcu();
    const ToolRun run = run_mcuflash({"-b", "115200", "-w", file("five.bin", "\x01\x02\x03\x04\x05"), kDevice});
    ASSERT_EQ(run.result, 0) << run.err;
    EXPECT_EQ(read_back(8), std::string("\x01\x02\x03\x04\x05\xFF\xFF\xFF", 8));
}

TEST_F(Stm32OverBridge, SecondRunFindsTheBootloaderSynchronisedAndWarns)
{
    use_mcu();
    ASSERT_EQ(run_mcuflash({"-b", "115200", kDevice}).result, 0);
    const ToolRun run = run_mcuflash({"-b", "115200", kDevice});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "Warning: the interface was not closed properly.\n");
}

TEST_F(Stm32OverBridge, OneVerifyDifferenceIsRewritten)
{
    use_mcu({{"faults", {{"flip_read_bits", 1}}}});
    const std::string image = app_image(600, "1.0.1");
    ASSERT_EQ(flash(file("app.bin", image)), "");
    EXPECT_EQ(read_back(600), image);
}

TEST_F(Stm32OverBridge, EleventhVerifyDifferenceEndsTheRun)
{
    use_mcu({{"faults", {{"flip_read_bits", true}}}});
    const std::string error = flash(file("app.bin", app_image(600, "1.0.1")));
    EXPECT_TRUE(std::regex_search(error, std::regex("^Failed to verify at address 0x080000[0-9a-f]{2}, expected 0x[0-9a-f]{2} "
                                                    "and found 0x[0-9a-f]{2}\n")))
        << error;
    ASSERT_FALSE(m_reports.empty()) << "no progress was reported";
    EXPECT_EQ(m_reports.back().state, IFlasher::Programming);
}

TEST_F(Stm32OverBridge, SilentBootloaderFailsWithTheInitTextsAndNoReset)
{
    use_mcu({{"faults", {{"bootloader_silent", true}}}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(flash(file("app.bin", app_image(600, "1.0.1"))), "Failed to init device, timeout.\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// What support reads in the log file: the run's start and end, and every line the tool printed, its errors
// as warnings.
TEST_F(Stm32OverBridge, TheLogHoldsTheToolsLinesAndEachRunsStartAndEnd)
{
    const std::string device = "0x0403:0x6010:1/1-2";
    use_mcu();
    const std::string good = file("app.bin", app_image(1000, "1.2.0"));
    {
        CapturedLog log;
        ASSERT_EQ(flash(good), "");
        log.expect_lines({
            "[info] STM32 flash of \"" + good + "\" over " + device + " started",
            "[info] mcuflash [" + device + "]: Interface serial_ftdi: 115200 8E1",
            "[info] mcuflash [" + device + "]: Device ID    : 0x0413 (STM32F40xxx/41xxx)",
            "[info] mcuflash [" + device + "]: Wrote and verified address 0x08000100 (25.60%)",
            "[info] mcuflash [" + device + "]: Wrote and verified address 0x080003e8 (100.00%)",
        });
        EXPECT_NE(log.text().find("[info] STM32 flash of \"" + good + "\" over " + device + " done: 1000 bytes in "),
                  std::string::npos)
            << log.text();
    }

    use_mcu({{"faults", {{"bootloader_silent", true}}}});
    CapturedLog log;
    EXPECT_EQ(flash(good), "Failed to init device, timeout.\n");
    log.expect_lines({"[warning] mcuflash [" + device + "] error: Failed to init device, timeout."});
    EXPECT_NE(log.text().find("[error] STM32 flash of \"" + good + "\" over " + device + " failed after "),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("s: Failed to init device, timeout.\n"), std::string::npos) << log.text();
}

TEST_F(Stm32OverBridge, BrokenHexFileIsRefusedNotFlashedAsText)
{
    use_mcu();
    std::string hex = intel_hex(app_image(1024, "1.0.0"), 0x08000000);
    hex[20] = hex[20] == '0' ? '1' : '0'; // a data digit: the record's checksum no longer matches
    EXPECT_EQ(flash(file("bad.hex", hex)), "Intel HEX ERROR: Invalid File\n");
    EXPECT_EQ(read_back(8), std::string(8, '\xFF'));
}

std::vector<std::uint8_t> erase_commands(const std::vector<std::uint8_t>& commands)
{
    std::vector<std::uint8_t> erases;
    for (const auto command : commands)
        if (command == 0x43 || command == 0x44)
            erases.push_back(command);
    return erases;
}

// An image without a single data byte used to be taken as "the whole flash": a mass erase, nothing written,
// "Done." and success, which left a blank chip behind a flash that was reported good.
TEST_F(Stm32OverBridge, ImageWithoutDataIsRefusedAndNothingIsErased)
{
    use_mcu();
    const std::string good = app_image(1024, "1.0.0");
    ASSERT_EQ(run_mcuflash({"-b", "115200", "-w", file("good.bin", good), kDevice}).result, 0);
    const std::size_t commands_before = bootloader_commands().size();

    const struct {
        const char* name;
        std::string content;
    } empty[] = {
        {"empty.bin", ""},
        {"newlines.hex", "\n\n\n"},
        {"end.hex", ":00000001FF"},
        {"address-only.hex", ":020000040801F1\n:00000001FF\n"},
    };
    for (const auto& image : empty) {
        const std::string path = file(image.name, image.content);
        const std::string error = flash(path);
        EXPECT_EQ(error, "Image \"" + path + "\" holds no data: nothing to write\n") << image.name;
    }
    // Standard input that ends at once: the tool learns that only by reading it.
    ToolRun run = write_from_stdin("");
    EXPECT_EQ(run.result, 1);
    EXPECT_NE(run.err.find("Image \"-\" holds no data: nothing to write\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Done."), std::string::npos) << run.out;

    const auto commands = bootloader_commands();
    EXPECT_EQ(erase_commands({commands.begin() + static_cast<long>(commands_before), commands.end()}),
              std::vector<std::uint8_t>{});
    EXPECT_TRUE(read_back(1024) == good) << "the application in the flash was erased";

    // The block read from standard input before the erase is the one written first.
    const std::string next = app_image(600, "1.1.0", 2);
    run = write_from_stdin(next);
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_TRUE(read_back(600) == next);
}

// The bootloader writes whole words only. A HEX image whose data start off a word boundary used to erase the
// flash first and fail only at its first write, leaving the chip blank.
TEST_F(Stm32OverBridge, HexImageStartingOffAWordBoundaryIsRefusedBeforeErasing)
{
    use_mcu();
    const std::string good = app_image(1024, "1.0.0");
    ASSERT_EQ(run_mcuflash({"-b", "115200", "-w", file("good.bin", good), kDevice}).result, 0);
    const std::size_t commands_before = bootloader_commands().size();

    const std::string error = flash(file("odd.hex", hex_linear(0x0800) + hex_record(0, 2, {1, 2, 3, 4}) + kHexEnd));
    EXPECT_EQ(error, "ERROR: Image start address 0x08000002 must be word-aligned\n");
    const auto commands = bootloader_commands();
    EXPECT_EQ(erase_commands({commands.begin() + static_cast<long>(commands_before), commands.end()}),
              std::vector<std::uint8_t>{});
    EXPECT_TRUE(read_back(1024) == good) << "the application in the flash was erased";
}

TEST_F(Stm32OverBridge, ReadoutProtectionBlocksReadsUntilUnprotectEmptiesTheFlash)
{
    use_mcu();
    ASSERT_EQ(run_mcuflash({"-b", "115200", "-w", file("app.bin", app_image(1024, "1.0.0")), kDevice}).result, 0);

    ToolRun run = run_mcuflash({"-b", "115200", "-j", kDevice});
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_NE(run.out.find("Read-Protecting flash\n"), std::string::npos);
    EXPECT_EQ(run.out.find("Resetting device"), std::string::npos);

    run = run_mcuflash({"-b", "115200", "-r", (m_files.path() / "x.bin").string(), "-S", "0x08000000:16", kDevice});
    EXPECT_EQ(run.result, 1);
    EXPECT_NE(run.err.find("Failed to read memory at address 0x08000000, target write-protected?\n"), std::string::npos)
        << run.err;

    run = run_mcuflash({"-b", "115200", "-k", kDevice});
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_NE(run.out.find("Read-UnProtecting flash\n"), std::string::npos);
    EXPECT_EQ(read_back(16), std::string(16, '\xFF'));

    run = run_mcuflash({"-b", "115200", "-u", kDevice});
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_NE(run.out.find("Write-unprotecting flash\n"), std::string::npos);
}

TEST_F(Stm32OverBridge, EraseOnlyTakesWholePages)
{
    use_mcu({{"product_id", "0x440"}}); // 1 KiB pages
    const std::string image = app_image(3072, "1.0.0");
    ASSERT_EQ(run_mcuflash({"-b", "115200", "-w", file("app.bin", image), kDevice}).result, 0);

    ToolRun run = run_mcuflash({"-b", "115200", "-o", "-S", "0x08000400:0x200", kDevice});
    EXPECT_EQ(run.result, 1);
    EXPECT_NE(run.err.find("Specified start & length are invalid (must be page aligned)\n"), std::string::npos) << run.err;

    run = run_mcuflash({"-b", "115200", "-o", "-S", "0x08000400:0x400", kDevice});
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_NE(run.out.find("Erasing flash\n"), std::string::npos);
    EXPECT_EQ(read_back(3072), image.substr(0, 1024) + std::string(1024, '\xFF') + image.substr(2048));
}

struct UnknownProductCase {
    const char* name;
    const char* reported_id; // what the chip's Get ID answers
    const char* shown;       // how the tool names it
};

void PrintTo(const UnknownProductCase& c, std::ostream* os)
{
    *os << c.name;
}

class Stm32UnknownProduct : public Stm32OverBridge, public ::testing::WithParamInterface<UnknownProductCase> {};

// A chip whose product id the device table does not hold is refused after Get ID, before anything is erased
// or written, and without the reset (which needs the table's RAM address); the application stays as it was.
TEST_P(Stm32UnknownProduct, IsRefusedBeforeAnythingIsErasedOrWritten)
{
    const std::string old = app_image(2048, "1.0.0", 3);
    use_mcu({{"reported_product_id", GetParam().reported_id}, {"image", file("old.bin", old)}, {"boot0", true}});
    const std::string before = stored_flash();
    ASSERT_EQ(before.substr(0, old.size()), old);
    const std::string expected = fmt::format("Unknown/unsupported device (Device ID: {})\n", GetParam().shown);

    EXPECT_EQ(flash(file("new.bin", app_image(2048, "2.0.0", 4))), expected);
    for (const auto& report : m_reports)
        EXPECT_EQ(report.done, 0) << "no progress past the start";

    const ToolRun run = run_mcuflash({"-b", "115200", "-o", kDevice});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "Warning: the interface was not closed properly.\n" + expected);
    EXPECT_EQ(run.out.find("Device ID    :"), std::string::npos) << run.out;

    // Get Version, Get and Get ID of each run; nothing else reached the chip.
    EXPECT_EQ(bootloader_commands(), (std::vector<std::uint8_t>{0x01, 0x00, 0x02, 0x01, 0x00, 0x02}));
    EXPECT_EQ(stored_flash(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, Stm32UnknownProduct,
    ::testing::Values(UnknownProductCase{"PartMissingFromTheTable", "0x495", "0x495"}, // STM32WB55
                      UnknownProductCase{"ZeroLikeTheTableEnd", "0x000", "0x000"},
                      UnknownProductCase{"WiderThanTwelveBits", "0x1413", "0x1413"}),
    [](const auto& info) { return std::string(info.param.name); });

// The STM32L07x has 128-byte pages: an image one byte longer than 599 pages covers 600, which Extended Erase
// takes in two commands, of 511 and 89 pages. Only those pages are erased (to 0x00 on this part); the pages
// after them keep the old application, and the new one reads back and runs.
TEST_F(Stm32OverBridge, SixHundredPagesAreErasedAsCommandsOf511And89)
{
    constexpr std::size_t kPage = 128;
    const std::string old = app_image(602 * kPage, "1.0.0", 3);
    use_mcu({{"product_id", "0x447"}, {"image", file("old.bin", old)}});
    const std::string image = app_image(599 * kPage + 1, "2.0.0", 4);

    ASSERT_EQ(flash(file("new.bin", image)), "");
    {
        VelmorFtdiDevice mcu(0x0403, 0x6010, 1, "1-2");
        EXPECT_EQ(mcu.identify()["id"]["mcu"]["fw"], "2.0.0");
    }

    std::vector<ft2232h::Stm32CommandRecord> erases;
    for (const auto& record : bootloader_log())
        if (record.command == 0x43 || record.command == 0x44)
            erases.push_back(record);
    ASSERT_EQ(erases.size(), 2u);
    std::vector<std::size_t> first(511), second(89);
    std::iota(first.begin(), first.end(), 0);
    std::iota(second.begin(), second.end(), 511);
    EXPECT_EQ(erases[0].command, 0x44);
    EXPECT_FALSE(erases[0].refused);
    EXPECT_EQ(erases[0].erased, first);
    EXPECT_EQ(erases[1].command, 0x44);
    EXPECT_FALSE(erases[1].refused);
    EXPECT_EQ(erases[1].erased, second);

    // The last block of 129 bytes goes as 132 with three 0xFF fill bytes; the rest of page 599 stays erased.
    const std::string expected = image + std::string(3, '\xFF') + std::string(600 * kPage - image.size() - 3, '\0')
                               + old.substr(600 * kPage);
    EXPECT_EQ(read_back(602 * kPage), expected);
}

// The L0 bootloader has no mass erase: erasing the whole flash goes page by page, 1536 pages in commands of
// 511, 511, 511 and 3.
TEST_F(Stm32OverBridge, WholeFlashOfAPartWithoutMassEraseGoesPageByPage)
{
    use_mcu({{"product_id", "0x447"}, {"image", file("old.bin", app_image(192 * 1024, "1.0.0", 3))}, {"boot0", true}});
    const ToolRun run = run_mcuflash({"-b", "115200", "-o", kDevice});
    ASSERT_EQ(run.result, 0) << run.err;
    EXPECT_NE(run.out.find("Device ID    : 0x0447 (STM32L07xxx/08xxx)\n"), std::string::npos) << run.out;

    std::vector<std::size_t> counts;
    for (const auto& record : bootloader_log()) {
        if (record.command != 0x43 && record.command != 0x44)
            continue;
        EXPECT_EQ(record.command, 0x44);
        EXPECT_FALSE(record.refused);
        counts.push_back(record.erased.size());
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{511, 511, 511, 3}));
    EXPECT_EQ(stored_flash(), std::string(192 * 1024, '\0'));
}

struct ChecksumCase {
    const char* name;
    const char* protocol; // 0x33 and up offer Get Checksum; below, the tool computes the CRC itself
};

void PrintTo(const ChecksumCase& c, std::ostream* os)
{
    *os << c.name;
}

class Stm32Checksum : public Stm32OverBridge, public ::testing::WithParamInterface<ChecksumCase> {};

TEST_P(Stm32Checksum, OfOneZeroWord)
{
    use_mcu({{"protocol", GetParam().protocol}});
    ASSERT_EQ(run_mcuflash({"-b", "115200", "-w", file("zero.bin", std::string(4, '\0')), kDevice}).result, 0);
    const ToolRun run = run_mcuflash({"-b", "115200", "-C", "-S", "0x08000000:4", kDevice});
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_NE(run.out.find("CRC computation\nCRC(0x08000000-0x08000004) = 0xc704dd7b\n"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Paths, Stm32Checksum,
                         ::testing::Values(ChecksumCase{"ComputedFromMemory", "0x31"}, ChecksumCase{"GetChecksum", "0x33"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Stm32OverBridge, ObjcopyHexWithGapsAndLinearAddressesReadsBackIdentical)
{
    if (std::system("objcopy --version > /dev/null 2>&1") != 0)
        VELMOR_SKIP_OR_FAIL("objcopy (binutils) is not installed");
    use_mcu();
    const std::string first = pattern_bytes(300, 7), second = pattern_bytes(200, 8);
    const auto dir = m_files.path();
    file("one.bin", first);
    file("two.bin", second);
    const std::string commands =
        fmt::format("cd '{}' && objcopy -I binary -O elf32-i386 one.bin a.elf && "
                    "objcopy --change-section-address .data=0x08000000 --add-section .two=two.bin "
                    "--set-section-flags .two=alloc,load,contents --change-section-address .two=0x08010100 a.elf b.elf "
                    "&& objcopy -O ihex b.elf image.hex",
                    dir.string());
    ASSERT_EQ(std::system(commands.c_str()), 0);
    const std::string hex = read_file(dir / "image.hex");
    ASSERT_NE(hex.find(":020000040801F1"), std::string::npos) << "no second extended linear address record";

    const ToolRun run = run_mcuflash({"-b", "115200", "-v", "-w", (dir / "image.hex").string(), kDevice});
    ASSERT_EQ(run.result, 0) << run.err;
    std::string expected = first + std::string(0x10100 - first.size(), '\xFF') + second;
    EXPECT_EQ(read_back(expected.size()), expected);
}

TEST_F(Stm32OverBridge, UnplugMidWriteFailsClearlyAndTheNextRunAfterReplugSucceeds)
{
    use_mcu({{"faults", {{"unplug_after_writes", 3}}}});
    const std::string image = app_image(4096, "3.0.0", 9);
    const std::string path = file("app.bin", image);
    const auto started = std::chrono::steady_clock::now();
    const std::string error = flash(path);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(error.rfind("The FTDI USB device was disconnected while flashing the microcontroller; its firmware may be "
                          "incomplete. Connect the device and flash it again. (Failed to",
                          0),
              0u)
        << error;

    ft2232h::Emulator::instance().replug("unit");
    m_reports.clear();
    ASSERT_EQ(flash(path), "");
    ASSERT_FALSE(m_reports.empty()) << "no progress was reported";
    EXPECT_EQ(m_reports.back(), (Report{IFlasher::Programming, 1000, 4096, 4096, false}));
    EXPECT_EQ(read_back(image.size()), image);
}

} // namespace
