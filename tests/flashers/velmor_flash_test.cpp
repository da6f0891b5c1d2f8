// velmor-flash: its command line, and the program itself (linked with the system's shared libftdi) running
// with the virtual bridge preloaded.
#include "discovery/velmor_ftdi_device.hpp"
#include "flashers/dante_flasher.hpp"
#include "flashers/dummy_flasher.hpp"
#include "flashers/flasher_factory.hpp"
#include "flashers/fpga_flasher.hpp"
#include "flashers/stm32_flasher.hpp"
#include "flashers/velmor_flash_cli.hpp"
#include "fpga_test_board.hpp"
#include "tests/support/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

// The name becomes part of the test's name, so it holds only letters and digits.
struct ArgumentCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* error; // empty: accepted
};

void PrintTo(const ArgumentCase& c, std::ostream* os)
{
    *os << c.name;
}

class VelmorFlashArguments : public ::testing::TestWithParam<ArgumentCase> {};

// Both outcomes end in a comparison. Arguments accepted against expectation fail against the
// expected error text, and an unexpected refusal fails against the empty string, so neither passes
// unnoticed.
TEST_P(VelmorFlashArguments, AreCheckedBeforeAnythingRuns)
{
    const auto& c = GetParam();
    try {
        velmor_flash::parse_arguments(c.arguments);
        EXPECT_STREQ("", c.error);
    } catch (const velmor_flash::UsageError& error) {
        EXPECT_STREQ(error.what(), c.error);
    }
}

// Where several things are wrong, the expected text also fixes which one is reported. With no
// arguments the missing method comes before the missing image, and a trailing "--param" is
// reported although the image is missing as well.
INSTANTIATE_TEST_SUITE_P(
    VelmorFlash, VelmorFlashArguments,
    ::testing::Values(
        ArgumentCase{"Complete", {"--method", "fpgaflasher", "--param", "vid=0x0403", "image.bin"}, ""},
        ArgumentCase{"ImageAfterDoubleDash", {"--method", "dummy", "--", "--odd-name.bin"}, ""},
        ArgumentCase{"Nothing", {}, "--method is missing"},
        ArgumentCase{"NoMethod", {"image.bin"}, "--method is missing"},
        ArgumentCase{"MethodWithoutValue", {"image.bin", "--method"}, "--method needs a value"},
        ArgumentCase{"MethodTwice", {"--method", "dummy", "--method", "fpgaflasher", "x"}, "--method given twice"},
        ArgumentCase{"UnknownMethod", {"--method", "fpgaflash", "image.bin"}, "unknown method \"fpgaflash\""},
        ArgumentCase{"NoImage", {"--method", "dummy"}, "the image file is missing"},
        ArgumentCase{"TwoImages", {"--method", "dummy", "a.bin", "b.bin"}, "more than one image: a.bin and b.bin"},
        ArgumentCase{"ParamWithoutEquals", {"--method", "dummy", "--param", "vid", "x"},
                     "--param needs KEY=VALUE, got \"vid\""},
        ArgumentCase{"ParamWithoutKey", {"--method", "dummy", "--param", "=1", "x"}, "--param needs KEY=VALUE, got \"=1\""},
        ArgumentCase{"ParamWithoutValue", {"--method", "dummy", "--param"}, "--param needs a value"},
        ArgumentCase{"ParamTwice", {"--method", "dummy", "--param", "pid=1", "--param", "pid=2", "x"},
                     "--param pid given twice"},
        ArgumentCase{"UnknownOption", {"--method", "dummy", "--force", "x"}, "unknown option --force"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VelmorFlash, BuildsTheEntriesTheFactoryTakes)
{
    const auto options = velmor_flash::parse_arguments({"--method", "fpgaflasher", "--param", "vid=0x0403", "--param",
                                                        "location=1-5", "--param", "empty=", "fw.bin"});
    // Parameter values stay texts, without conversion to numbers, and "empty=" keeps its key with
    // an empty text instead of being dropped.
    EXPECT_EQ(velmor_flash::connection_entry(options),
              nlohmann::json({{"id", "velmor-flash"},
                              {"method", "fpgaflasher"},
                              {"params", {{"vid", "0x0403"}, {"location", "1-5"}, {"empty", ""}}}}));
    EXPECT_EQ(velmor_flash::file_entry(options), nlohmann::json({{"file", "fw.bin"}, {"method", "fpgaflasher"}}));
    // The three numbers are printed as passed: 4096 of 65536 would be about 62 in a thousand, yet
    // the line says 412.
    EXPECT_EQ(velmor_flash::progress_line(IFlasher::Programming, 412, 4096, 65536), "Programming 412 4096 65536");
}

// Every parameter arrives as a text; the factory's conversions take texts for all of them, so each method's
// command line builds its flasher.
TEST(VelmorFlash, CommandLinesBuildTheFlasherOfEachMethod)
{
    // Takes the arguments by value so that it can append the image name, without which
    // parse_arguments would refuse them.
    const auto build = [](std::vector<std::string> arguments) {
        arguments.push_back("image.bin");
        const auto options = velmor_flash::parse_arguments(arguments);
        return create_flasher(velmor_flash::connection_entry(options), velmor_flash::file_entry(options));
    };
    const auto fpga = build({"--method", "fpgaflasher", "--param", "vid=0x0403", "--param", "pid=0x6010", "--param",
                             "interface=2", "--param", "location=1-5", "--param", "delay_before=250"});
    // Only borrowed from `fpga`, which has to stay alive while the pointer is used.
    const auto* fpga_flasher = dynamic_cast<const FpgaFlasher*>(fpga.get());
    ASSERT_NE(fpga_flasher, nullptr);
    EXPECT_EQ(fpga_flasher->interface(), 2);
    EXPECT_EQ(fpga_flasher->location(), "1-5");
    EXPECT_EQ(fpga->m_delay_before, 250);
    EXPECT_NE(dynamic_cast<const DanteFlasher*>(
                  build({"--method", "danteflasher", "--param", "hostname=dante.local.", "--param", "port=23",
                         "--param", "username=root", "--param", "password=x", "--param", "tftp_port=69", "--param",
                         "timeout=30000"})
                      .get()),
              nullptr);
    const auto stm32 = build({"--method", "stm32flasher", "--param", "vid=0x0403", "--param", "pid=0x6010", "--param",
                              "interface=1", "--param", "location=1-2"});
    const auto* stm32_flasher = dynamic_cast<const Stm32Flasher*>(stm32.get());
    ASSERT_NE(stm32_flasher, nullptr);
    // The text is put together from the parameters as vid:pid:interface/location, with the ids
    // spelled as they were given.
    EXPECT_EQ(stm32_flasher->device_string(), "0x0403:0x6010:1/1-2");
    EXPECT_NE(dynamic_cast<const DummyFlasher*>(build({"--method", "dummy"}).get()), nullptr);
}

namespace {

// An empty status equals no number, so a run that yields no exit status fails the comparisons with
// 0 and 1.
struct Outcome {
    std::optional<int> status;
    std::vector<std::string> lines;
    std::string errors;
};

// Runs velmor-flash with the virtual bridge of `board` preloaded; standard error goes to a file.
class CliRun {
public:
    CliRun(const FpgaTestBoard& board, const std::vector<std::string>& arguments)
        : m_errors((board.dir().path() / "stderr.txt").string())
    {
        const std::string bus = board.dir().write("bus.json", board.bus().dump()).string();
        // The shell takes the first argument after the script as $0, the error file, and the rest
        // as $@, the program with its arguments. Paths thus never become part of the script and
        // need no quoting. exec replaces the shell, so the child's process id is that of
        // velmor-flash itself and a signal sent to it reaches the program.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec 2>\"$0\" \"$@\"", m_errors, VELMOR_FLASH_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The bridge's configuration is already on disk when the process starts. AddressSanitizer
        // normally refuses to start if another library is loaded ahead of its runtime, as a
        // preloaded one is, hence the option that turns this check off.
        m_process = std::make_unique<ChildProcess>(
            argv, std::vector<std::string>{"VELMOR_FT2232H_CONFIG=" + bus,
                                           "VELMOR_FT2232H_STATE_DIR=" + (board.dir().path() / "state").string(),
                                           std::string("LD_PRELOAD=") + VELMOR_FT2232H_LIBRARY,
                                           "ASAN_OPTIONS=verify_asan_link_order=0"});
    }

    ChildProcess& process() { return *m_process; }

    // Collects the remaining lines first, then the exit status, and reads the error file last,
    // when the program can add nothing more to it. Lines a test has already taken through
    // process() are not in the outcome.
    Outcome finish()
    {
        Outcome outcome;
        while (auto line = m_process->read_line(120s))
            outcome.lines.push_back(*line);
        outcome.status = m_process->wait(30s);
        const Bytes errors = read_bytes(m_errors);
        outcome.errors.assign(errors.begin(), errors.end());
        return outcome;
    }

private:
    std::string m_errors;
    std::unique_ptr<ChildProcess> m_process;
};

// Interface and location have to match the bridge that the board's bus describes, or the program
// finds no device to flash.
std::vector<std::string> usb_arguments(const std::string& image)
{
    return {"--method", "fpgaflasher", "--param", "vid=0x0403", "--param", "pid=0x6010",
            "--param",  "interface=2", "--param", "location=1-5", image};
}

} // namespace

// A production-line run: the flash holds the new image, the FPGA booted it, and the device's command interface
// reports the new version.
TEST(VelmorFlash, FlashesTheFpgaAndExitsZero)
{
    FpgaTestBoard board;
    // 0x11000 is 69632, the total that the progress lines below have to show.
    const Bytes image = fpga_image("5.0.2", 0x11000, 31);
    const std::string path = board.write_image("fpga-5.0.2.bin", image);
    CliRun run(board, usb_arguments(path));
    const Outcome outcome = run.finish();
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(outcome.errors, "");
    // Guards the indexing below: first line, second line and a separate last one.
    ASSERT_GE(outcome.lines.size(), 3u);
    EXPECT_EQ(outcome.lines[0], "Erasing 0 0 69632");
    EXPECT_EQ(outcome.lines[1], "flash ID: 0xEF 0x40 0x16");
    EXPECT_EQ(outcome.lines.back(), "Verifying 1000 69632 69632");

    // The same board, powered again from the state the program left: the FPGA boots the new image.
    ft2232h::Emulator::instance().configure(board.bus(), board.dir().path() / "state");
    // The program ran in another process, so its result is picked up through the state directory
    // that CliRun gave it. Only the first 0x11000 bytes are compared; what follows the image is
    // not checked.
    const Bytes contents = board.flash();
    EXPECT_EQ(Bytes(contents.begin(), contents.begin() + 0x11000), reversed(image));
    // The command interface is number 1, while the flashing went through number 2 of the same
    // bridge.
    VelmorFtdiDevice device(kVid, kPid, 1, "1-5");
    EXPECT_EQ(device.identify().at("id").at("fpga").at("fw"), "5.0.2");
}

TEST(VelmorFlash, FailureExitsOneWithTheErrorText)
{
    FpgaTestBoard board;
    const std::string missing = (board.dir().path() / "missing.bin").string();
    CliRun run(board, usb_arguments(missing));
    const Outcome outcome = run.finish();
    EXPECT_EQ(outcome.status, 1);
    // Standard error is compared as a whole, so this also shows that a failure while flashing
    // prints no usage text, unlike an argument error.
    EXPECT_EQ(outcome.errors, "velmor-flash: Can't open " + missing + " for reading: No such file or directory\n");
}

TEST(VelmorFlash, ArgumentErrorExitsOneWithUsage)
{
    FpgaTestBoard board;
    CliRun run(board, {"--method", "fpgaflasher"});
    const Outcome outcome = run.finish();
    EXPECT_EQ(outcome.status, 1);
    // The arguments are refused before the flasher starts, so not one progress line may appear.
    EXPECT_TRUE(outcome.lines.empty());
    EXPECT_EQ(outcome.errors, velmor_flash::usage_text() + "velmor-flash: the image file is missing\n");
}

// Ctrl-C reaches the flasher's cancel: the dummy flasher honours it in its first phase.
TEST(VelmorFlash, InterruptCancelsTheFlasher)
{
    FpgaTestBoard board;
    const std::string path = board.write_image("any.bin", Bytes(16, 1));
    CliRun run(board, {"--method", "dummy", path});
    // Waiting for the first progress line makes sure the flasher is at work before the signal is
    // sent. A signal during start-up could end the process by default action, with no cancel to
    // observe.
    const auto first = run.process().read_line(60s);
    ASSERT_EQ(first, "Downloading 0 0 30");
    kill(run.process().pid(), SIGINT);
    const Outcome outcome = run.finish();
    // An ordinary exit with 1 shows that the program handled the signal and was not killed by it.
    EXPECT_EQ(outcome.status, 1);
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ(outcome.lines.back(), "Cancelled 1000 30 30");
    // Two separate messages: one for the request and one for the flasher's end as cancelled.
    EXPECT_EQ(outcome.errors, "velmor-flash: cancel requested\nvelmor-flash: cancelled\n");
}
