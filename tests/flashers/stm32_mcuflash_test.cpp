#include "stm32_scripted_port.hpp"
#include "stm32_tool_run.hpp"
#include "flashers/stm32/mcuflash_actions.hpp"
#include "sim/ft2232h/emulator.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>


namespace {

ToolRun run_tool(std::vector<std::string> arguments)
{
    // An empty virtual USB bus: no bridge answers, whatever the machine has.
    ft2232h::Emulator::instance().configure({{"bridges", nlohmann::json::array()}});
    return run_mcuflash(std::move(arguments));
}

struct ArgumentCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* error; // first text on standard error
};

void PrintTo(const ArgumentCase& c, std::ostream* os)
{
    *os << c.name;
}

class McuflashArguments : public ::testing::TestWithParam<ArgumentCase> {};

// Every argument error ends with result 1, its text on standard error followed by the usage text, and
// nothing on standard output (the banner comes after the arguments are checked).
TEST_P(McuflashArguments, FailWithTextAndUsage)
{
    const ToolRun run = run_tool(GetParam().arguments);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err.rfind(GetParam().error, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Usage: mcuflash"), std::string::npos);
    EXPECT_EQ(run.out, "");
}

const std::string kDev = "0x0403:0x6010:1/1-2";

INSTANTIATE_TEST_SUITE_P(
    Table, McuflashArguments,
    ::testing::Values(
        ArgumentCase{"NoDevice", {"-w", "x.bin"}, "ERROR: Device not specified\n"},
        ArgumentCase{"TwoDevices", {kDev, kDev}, "ERROR: Invalid parameter specified\n"},
        ArgumentCase{"VerifyWithoutWrite", {"-v", "-r", "x.bin", kDev}, "ERROR: Invalid usage, -v is only valid when writing\n"},
        ArgumentCase{"TwoActions", {"-r", "a", "-w", "b", kDev},
                     "ERROR: Invalid options !\n\tCan't execute \"memory read\" and \"memory write\" at the same time.\n"},
        ArgumentCase{"EraseAndCrc", {"-o", "-C", kDev},
                     "ERROR: Invalid options !\n\tCan't execute \"flash erase\" and \"memory crc\" at the same time.\n"},
        ArgumentCase{"BadBaud", {"-b", "12345", kDev}, "Invalid baud rate, valid options are:\n 1200\n 1800\n"},
        ArgumentCase{"BadMode", {"-m", "8x1", kDev}, "Invalid serial mode\n"},
        ArgumentCase{"PageCountTooLarge", {"-e", "0x10000", kDev}, "ERROR: You need to specify a page count between 0 and 0xffff\n"},
        ArgumentCase{"UnalignedGo", {"-g", "0x08000002", kDev}, "ERROR: Execution address must be word-aligned\n"},
        ArgumentCase{"UnalignedStart", {"-S", "0x08000001", kDev}, "ERROR: Start address must be word-aligned\n"},
        ArgumentCase{"ZeroLength", {"-S", "0x08000000:0", kDev}, "ERROR: Invalid options, can't specify zero length\n"},
        ArgumentCase{"NegativeFrames", {"-F", "-1", kDev}, "ERROR: Invalid negative value for option -F\n"},
        ArgumentCase{"SmallFrames", {"-F", "10:4", kDev}, "ERROR: current code cannot work with small frames.\nmin(RX) = 20, min(TX) = 6\n"},
        ArgumentCase{"PagesAndAddress", {"-s", "1", "-S", "0x08000000", kDev},
                     "ERROR: Invalid options, can't specify start page / num pages and start address/length\n"},
        ArgumentCase{"UnknownOption", {"-x", kDev}, "mcuflash: invalid option -- 'x'\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mcuflash, HelpPrintsTheUsageAndSucceeds)
{
    const ToolRun run = run_tool({"-h"});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out.rfind("Usage: mcuflash [options] device\n", 0), 0u);
}

TEST(Mcuflash, OversizedFramesAreCutBackWithWarnings)
{
    const ToolRun run = run_tool({"-F", "300:300", "-C", "0x0403:0x6010:1/9-9"});
    EXPECT_EQ(run.err.rfind("WARNING: Ignore RX length in option -F\nWARNING: Ignore TX length in option -F\n", 0), 0u);
    EXPECT_EQ(run.result, 1); // no such bridge
}

TEST(Mcuflash, OptionsStartFromDefaultsOnEveryRun)
{
    // A first run with -v -w; the second without -w must not inherit -v.
    run_tool({"-v", "-w", "x.bin", "-b", "115200", kDev, kDev});
    const ToolRun run = run_tool({"-C"});
    EXPECT_EQ(run.err.rfind("ERROR: Device not specified\n", 0), 0u) << run.err;
}

struct ParserChoiceCase {
    const char* name;
    std::string content;
    const char* expected_out; // text on standard output before the port is opened
    const char* expected_err;
};

void PrintTo(const ParserChoiceCase& c, std::ostream* os)
{
    *os << c.name;
}

class McuflashParserChoice : public ::testing::TestWithParam<ParserChoiceCase> {};

// The image is parsed before the bridge is opened, so these runs end at "Failed to open port" on a bus without
// that bridge.
TEST_P(McuflashParserChoice, PicksTheParser)
{
    TempDir dir;
    const auto path = dir.write("image", GetParam().content).string();
    const ToolRun run = run_tool({"-w", path, "0x0403:0x6010:1/99-99"});
    EXPECT_EQ(run.result, 1);
    EXPECT_NE(run.out.find(GetParam().expected_out), std::string::npos) << run.out;
    EXPECT_EQ(run.err.rfind(GetParam().expected_err, 0), 0u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, McuflashParserChoice,
    ::testing::Values(
        ParserChoiceCase{"ValidHex", ":020000040800F2\n:0400000001020304F2\n:00000001FF\n",
                         "Using Parser : Intel HEX\nLocation     : 0x8000000\nSize         : 4\n", "Error opening USB device\n"},
        ParserChoiceCase{"RawBinary", std::string("\x00\x20\x00\x20\x09\x01\x00\x08", 8),
                         "Using Parser : Raw BINARY\nSize         : 8\n", "Error opening USB device\n"},
        // A file that starts like HEX but has a bad record is refused, never flashed as text.
        ParserChoiceCase{"BrokenHexIsRefused", ":0400000001020304F3\n:00000001FF\n", "mcuflash 0.7\n",
                         "Intel HEX ERROR: Invalid File\n"},
        // HEX text after an editor's byte-order mark or indentation is not HEX to the parser, and is no image.
        ParserChoiceCase{"HexAfterByteOrderMarkIsRefused", "\xEF\xBB\xBF:020000040800F2\n:0400000001020304F2\n:00000001FF\n",
                         "mcuflash 0.7\n", "Intel HEX ERROR: Invalid File\n"},
        ParserChoiceCase{"HexIndentedBySpacesIsRefused", "  :020000040800F2\n  :0400000001020304F2\n  :00000001FF\n",
                         "mcuflash 0.7\n", "Intel HEX ERROR: Invalid File\n"},
        ParserChoiceCase{"HexIndentedByATabIsRefused", "\n\t:020000040800F2\n:0400000001020304F2\n:00000001FF\n",
                         "mcuflash 0.7\n", "Intel HEX ERROR: Invalid File\n"},
        // A stack pointer whose low bytes are " :" is still a raw image.
        ParserChoiceCase{"BinaryStartingWithSpaceAndColon", std::string("\x20\x3A\x00\x20\x09\x01\x00\x08", 8),
                         "Using Parser : Raw BINARY\nSize         : 8\n", "Error opening USB device\n"},
        ParserChoiceCase{"HexWithHugeExtendedAddressIsRefused", ":020000040800F2\n:0100000001FE\n:02000004F0000A\n:0100000001FE\n",
                         "mcuflash 0.7\n", "Intel HEX ERROR: Invalid File\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mcuflash, MissingImageIsAnInvalidFile)
{
    const ToolRun run = run_tool({"-w", "/nonexistent/image.bin", kDev});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "Intel HEX ERROR: System Error\n/nonexistent/image.bin: No such file or directory\n");
}

TEST(Mcuflash, NoPortHandlesAnUnknownDeviceName)
{
    const ToolRun run = run_tool({"-C", "/dev/ttyUSB9"});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "invalid device string\nError probing interface \"serial_ftdi\"\n"
                       "Cannot handle device \"/dev/ttyUSB9\"\nFailed to open port: /dev/ttyUSB9\n");
}

TEST(Mcuflash, I2cDeviceNameIsRefusedBySerialAndTakenByI2c)
{
    const ToolRun run = run_tool({"-C", "-a", "0x80", "/dev/i2c-1"});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "invalid device string\nError probing interface \"serial_ftdi\"\n"
                       "I2C address out of range [0x03-0x77]\nError probing interface \"i2c\"\n"
                       "Cannot handle device \"/dev/i2c-1\"\nFailed to open port: /dev/i2c-1\n");
}

TEST(Mcuflash, MissingI2cBusCannotBeOpened)
{
    const ToolRun run = run_tool({"-C", "-a", "0x39", "/dev/i2c-99"});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "invalid device string\nError probing interface \"serial_ftdi\"\n"
                       "Unable to open special file \"/dev/i2c-99\"\nError probing interface \"i2c\"\n"
                       "Cannot handle device \"/dev/i2c-99\"\nFailed to open port: /dev/i2c-99\n");
}

// The interrupt handler belongs to a run: after the run the previous handler is back.
TEST(Mcuflash, InterruptHandlerIsRestoredAfterTheRun)
{
    struct sigaction mine {};
    mine.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGINT, &mine, &before), 0);
    run_tool({"-C", "0x0403:0x6010:1/99-99"});
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    sigaction(SIGINT, &before, nullptr);
}

} // namespace

namespace {

struct WriteRun {
    int result;
    std::string out, err;
};

// write_action of `parser`'s image (named `filename`) to the flash start of an F4 on `port`, without erasing;
// the port acknowledges two blocks.
WriteRun write_through(stm32::ImageParser& parser, const std::string& filename, ScriptedPort& port)
{
    port.answer(f4_init_answers());
    auto bl = stm32::Bootloader::init(port, true);
    if (!bl) {
        ADD_FAILURE() << "the scripted bootloader did not start";
        return {1, {}, {}};
    }
    port.writes.clear();
    port.answer(std::vector<std::uint8_t>(6, 0x79)); // command, address and data of each block
    stm32::McuflashOptions o;
    o.filename = filename;
    stm32::Range range;
    range.start = 0x08000000;
    range.end = 0x08100000;
    range.no_erase = true;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = stm32::write_action(o, *bl, parser, range, stdout);
    std::string out = testing::internal::GetCapturedStdout();
    return {result, out, testing::internal::GetCapturedStderr()};
}

// An image of 256 good bytes after which reading fails, as a pipe or terminal on standard input can.
class FailsAfterOneBlock final : public stm32::ImageParser {
public:
    const char* name() const override { return "Raw BINARY"; }
    int open(const std::string&, bool) override { return stm32::kParserOk; }
    void close() override {}
    std::uint32_t base() const override { return 0; }
    std::uint64_t size() const override { return 0; }
    int read(std::uint8_t* buffer, std::uint32_t& length) override
    {
        if (m_delivered >= 256)
            return stm32::kParserSystemError;
        length = std::min<std::uint32_t>(length, 256 - m_delivered);
        std::fill_n(buffer, length, std::uint8_t{0x5A});
        m_delivered += length;
        return stm32::kParserOk;
    }
    int write(const std::uint8_t*, std::uint32_t) override { return stm32::kParserCanOnlyRead; }

private:
    std::uint32_t m_delivered = 0;
};

} // namespace

// The image file shrank after its size was taken: the bytes it no longer holds must not be reported as written.
TEST(McuflashWrite, FileThatShrankAfterItsSizeWasTakenFailsAtTheShortRead)
{
    TempDir dir;
    const std::filesystem::path path = dir.write("image.bin", std::string(600, '\x5A'));
    auto parser = stm32::make_binary_parser();
    ASSERT_EQ(parser->open(path.string(), false), stm32::kParserOk);
    ASSERT_EQ(parser->size(), 600u);
    std::filesystem::resize_file(path, 356);

    ScriptedPort port;
    const WriteRun run = write_through(*parser, path.string(), port);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "Short read of \"" + path.string() + "\" at offset 256: 100 of 256 bytes\n"
                       "Failed to read input file\n");
    EXPECT_EQ(run.out.find("Done."), std::string::npos) << run.out;
    EXPECT_EQ(port.writes.size(), 3u); // the first block only
}

// Standard input ends the image where it ends, but a failing read is no end: it used to stop the writing
// with "Done." and success after the blocks that had arrived.
TEST(McuflashWrite, ReadErrorOnStandardInputFails)
{
    FailsAfterOneBlock parser;
    ScriptedPort port;
    const WriteRun run = write_through(parser, "-", port);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "Error reading \"-\" at offset 256: System Error\nFailed to read input file\n");
    EXPECT_EQ(run.out.find("Done."), std::string::npos) << run.out;
    EXPECT_EQ(port.writes.size(), 3u); // the first block only
}
