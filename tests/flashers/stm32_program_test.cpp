// The mcuflash program as a technician runs it: linked against the system's shared libftdi, with the virtual
// bridge preloaded under it.
#include "stm32_test_images.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;

namespace {

struct Output {
    // An empty status compares unequal to every number, so a run that yields no exit status fails
    // `EXPECT_EQ(status, 0)` without a separate check.
    std::optional<int> status;
    std::vector<std::string> lines;
};

class McuflashProgram : public ::testing::Test {
protected:
    std::vector<std::string> environment(bool wire_timing)
    {
        // nlohmann/json turns a braced list into an object when every element is a pair starting
        // with a string, and into an array otherwise. So `{2}` is a list of one port, and the
        // extra braces around the bridge make a list of one bridge.
        const nlohmann::json bus = {
            {"wire_timing", wire_timing},
            {"bridges", {{{"name", "unit"}, {"bus", 1}, {"ports", {2}},
                          {"channel_a", {{"device", "stm32"}, {"identity", {{"model", "RVT-NET"}}}, {"boot0", true}}}}}}};
        const auto config = m_dir.write("bus.json", bus.dump());
        // The address sanitizer stops a program when its runtime is not the first library loaded,
        // which the preload brings about; the option turns that check off.
        return {"VELMOR_FT2232H_CONFIG=" + config.string(), "VELMOR_FT2232H_STATE_DIR=" + (m_dir.path() / "state").string(),
                std::string("LD_PRELOAD=") + VELMOR_FT2232H_LIBRARY, "ASAN_OPTIONS=verify_asan_link_order=0"};
    }

    Output run(std::vector<std::string> arguments, bool wire_timing = false)
    {
        arguments.insert(arguments.begin(), MCUFLASH_PATH);
        ChildProcess program(arguments, environment(wire_timing));
        Output output;
        while (auto line = program.read_line(60s))
            output.lines.push_back(*line);
        output.status = program.wait(60s);
        return output;
    }

    static bool has(const Output& output, const std::string& line)
    {
        return std::find(output.lines.begin(), output.lines.end(), line) != output.lines.end();
    }

    // GoogleTest builds a new fixture for each test, so tests share no flash state. Runs within
    // one test do: the read-back finds what the writing process left in the state folder.
    TempDir m_dir;
};

TEST_F(McuflashProgram, HelpPrintsTheUsage)
{
    ChildProcess program({MCUFLASH_PATH, "-h"});
    const auto first = program.read_line(30s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rfind("Usage: ", 0), 0u);
    EXPECT_EQ(program.wait(30s), 0);
}

TEST_F(McuflashProgram, WritesAndReadsBackThroughTheBridge)
{
    const std::string image = app_image(1500, "5.1.0");
    const auto path = m_dir.write("app.hex", intel_hex(image, 0x08000000));
    const Output write = run({"-b", "115200", "-v", "-w", path.string(), "0x0403:0x6010:1/1-2"});
    EXPECT_EQ(write.status, 0);
    // 1500 is 0x5dc, so the address reached is 0x08000000 + 0x5dc, one past the final byte.
    EXPECT_TRUE(has(write, "Wrote and verified address 0x080005dc (100.00%)"));
    EXPECT_TRUE(has(write, "Done."));

    const auto back = m_dir.path() / "back.bin";
    const Output read = run({"-b", "115200", "-r", back.string(), "-S", "0x08000000:1500", "0x0403:0x6010:1/1-2"});
    EXPECT_EQ(read.status, 0);
    std::ifstream in(back, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), image);
}

// Ctrl-C in the middle of a write ends the program at once with status 1.
TEST_F(McuflashProgram, InterruptEndsTheRunWithStatusOne)
{
    const auto path = m_dir.write("big.bin", app_image(32 * 1024, "5.2.0"));
    // 32 KiB at 115200 baud take about three seconds on a real wire, so with wire timing on the
    // signal lands while the write is still going.
    ChildProcess program({MCUFLASH_PATH, "-b", "115200", "-w", path.string(), "0x0403:0x6010:1/1-2"}, environment(true));
    std::optional<std::string> line;
    // Ends at the first progress line or when no more lines come; only in the second case is
    // `line` empty, which the assertion below catches.
    while ((line = program.read_line(60s)) && line->rfind("Wrote address", 0) != 0) {
    }
    ASSERT_TRUE(line) << "the write never started";
    ::kill(program.pid(), SIGINT);
    EXPECT_EQ(program.wait(30s), 1);
}

} // namespace
