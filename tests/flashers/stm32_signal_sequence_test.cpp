/*
 * Checks how a text sequence drives GPIO pins and port signals, and what it reports when it fails.
 * The GPIO tests point the sequence at a temporary folder instead of the kernel's and read the
 * files there afterwards, while the scripted port records the port signals. The local
 * `run_entry()` gathers the result, the diagnostics and standard error of one run for the tests to
 * inspect.
 */
#include "flashers/stm32/signal_sequence.hpp"
#include "stm32_scripted_port.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace stm32;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A file that cannot be opened reads as an empty text, not as an error.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A sysfs GPIO folder with pins already exported, their directions as given.
class FakeGpio {
public:
    void pin(int number, const std::string& direction)
    {
        m_dir.write("gpio" + std::to_string(number) + "/value", "0\n");
        m_dir.write("gpio" + std::to_string(number) + "/direction", direction + "\n");
    }
    std::string direction(int number) const
    {
        return read_file(m_dir.path() / ("gpio" + std::to_string(number)) / "direction");
    }
    std::string root() const { return m_dir.path().string(); }
    std::filesystem::path path() const { return m_dir.path(); }

private:
    TempDir m_dir;
};

struct SequenceRun {
    bool ok;
    std::string diag, err;
};

SequenceRun run_entry(const SignalSequence& sequence, ScriptedPort& port)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* diag = open_memstream(&text, &size);
    CaptureStderr();
    const bool ok = sequence.run_entry(port, diag);
    // The memory stream makes `text` and `size` valid only when it is flushed or closed, so the
    // string is built after this. The buffer then belongs to the caller, hence the `free`.
    std::fclose(diag);
    SequenceRun run{ok, std::string(text, size), GetCapturedStderr()};
    std::free(text);
    return run;
}

} // namespace

TEST(SignalSequence, GpiosLowAndHighWithOneWait)
{
    FakeGpio gpio;
    gpio.pin(2, "out");
    gpio.pin(3, "out");
    ScriptedPort port;
    // A minus drives the signal low, `&` goes on at once and a comma waits 100000 us first: pins 3
    // and 2 go low, then pin 2 goes high.
    const auto run = run_entry(SignalSequence("-3&-2,2", gpio.root()), port);
    EXPECT_TRUE(run.ok) << run.err;
    EXPECT_EQ(run.diag, "\nGPIO sequence start\n"
                        " setting gpio 3 to 0... OK\n"
                        " setting gpio 2 to 0... OK\n"
                        " delay 100000 us\n"
                        " setting gpio 2 to 1... OK\n"
                        "GPIO sequence end\n\n");
    EXPECT_EQ(gpio.direction(3), "low");
    EXPECT_EQ(gpio.direction(2), "high");
}

TEST(SignalSequence, InputPinsAreTurnedBackToInputAtTheEnd)
{
    FakeGpio gpio;
    gpio.pin(5, "in");
    ScriptedPort port;
    EXPECT_TRUE(run_entry(SignalSequence("5", gpio.root()), port).ok);
    // `pin()` wrote "in" with a line end. The bare "in" proves that the sequence wrote the
    // direction again, as an untouched file would not match.
    EXPECT_EQ(gpio.direction(5), "in");
}

TEST(SignalSequence, PortSignalsGoThroughThePort)
{
    ScriptedPort port;
    // The colon parts entry from exit: the two signals before it belong to `run_entry()`, the two
    // after it to `run_exit()`.
    const SignalSequence sequence("-rts&dtr:rts&-dtr");
    const auto run = run_entry(sequence, port);
    EXPECT_TRUE(run.ok);
    EXPECT_NE(run.diag.find(" setting port signal rts to 0... OK\n setting port signal dtr to 1... OK\n"), std::string::npos);
    EXPECT_TRUE(sequence.has_exit());
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* diag = open_memstream(&text, &size);
    EXPECT_TRUE(sequence.run_exit(port, diag));
    std::fclose(diag);
    std::free(text);
    EXPECT_EQ(port.signals, (std::vector<std::pair<int, bool>>{{kSignalRts, false}, {kSignalDtr, true},
                                                                {kSignalRts, true}, {kSignalDtr, false}}));
}

TEST(SignalSequence, Failures)
{
    FakeGpio gpio;
    const struct {
        const char* text;
        // Compared as a whole, so an empty text demands silence on standard error. An invalid
        // sequence is quoted from where reading stopped: `dtr,-` names only `-`.
        const char* err;
    } cases[] = {
        {"rts&x", "Character 'x' is not a valid signal or separator\n"},
        {"rts;dtr", "Character ';' is not a valid signal or separator\n"},
        {"rt", "Invalid sequence rt\n"},
        {"dtr,-", "Invalid sequence -\n"},
        {"2147483647", "GPIO 2147483647 not available\n"}, // the largest number a GPIO can have
        {"7", "GPIO 7 not available\n"},
        {":rts", ""}, // an empty entry part
        // Numbers past that are refused before anything is offered to the kernel.
        {"2147483648", "GPIO 2147483648 out of range\n"},
        {"rts,-99999999999999999999&dtr", "GPIO 99999999999999999999 out of range\n"},
    };
    for (const auto& c : cases) {
        ScriptedPort port;
        const auto run = run_entry(SignalSequence(c.text, gpio.root()), port);
        EXPECT_FALSE(run.ok) << c.text;
        EXPECT_EQ(run.err, c.err) << c.text;
    }
    // GPIO 7 was the last one offered to the kernel for export.
    EXPECT_EQ(read_file(gpio.path() / "export"), "7");
}

TEST(SignalSequence, NoTextRunsNothing)
{
    ScriptedPort port;
    const SignalSequence none("");
    EXPECT_TRUE(none.empty());
    // No text at all succeeds, unlike `:rts`, whose empty entry part fails.
    EXPECT_TRUE(none.run_entry(port, stdout));
    EXPECT_FALSE(none.has_exit());
    EXPECT_TRUE(port.signals.empty());
}
