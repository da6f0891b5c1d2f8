// What the flasher factory and the flashers' progress reports write to the program's log file.

#include "flashers/dummy_flasher.hpp"
#include "flashers/flasher_factory.hpp"
#include "tests/support/captured_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

// One creation that succeeds and one that throws share a single capture, so the info line, the
// error line and the search for secrets are all checked against the same text.
TEST(FlasherLog, FactoryNamesMethodFileConnectionAndParametersButNoSecret)
{
    CapturedLog log;
    // The secret keys differ in form on purpose: a capital letter in one, a prefix in another. The
    // expected line lists "Passphrase" first because the JSON object sorts its keys by byte value,
    // where capitals precede small letters.
    const json connection = {{"id", "uart-dummy"},
                             {"params", {{"delay_before", "1"}, {"password", "hunter2"}, {"Passphrase", "x y z"},
                                         {"api_token", "t0k3n"}, {"hostname", "dev.local."}}}};
    // The password sits inside the URL here, so it has to be masked apart from the parameters; the
    // user name "maker" stays readable.
    create_flasher(connection, {{"method", "copy"}, {"file", "https://maker:s3cret@h/fw/a.bin"}});
    // A connection whose interface is not a number: the failure is logged with its context.
    EXPECT_THROW(create_flasher({{"id", "uart-stm32"},
                                 {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", {1, 2}}}}},
                                {{"method", "stm32flasher"}, {"file", "file:///fw/m.hex"}}),
                 std::exception);
    const std::string text = log.text();
    log.expect_lines({
        "[info] flasher \"copy\" for https://maker:***@h/fw/a.bin through connection \"uart-dummy\", parameters "
        "{\"Passphrase\":\"***\",\"api_token\":\"***\",\"delay_before\":\"1\",\"hostname\":\"dev.local.\",\"password\":\"***\"}",
        "[error] flasher \"stm32flasher\" for file:///fw/m.hex through connection \"uart-stm32\" could not be created: "
        "json_utils::to<int>: unsupported JSON type",
    });
    for (const char* secret : {"hunter2", "x y z", "t0k3n", "s3cret"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// A host name from an mDNS answer may hold bytes that are not UTF-8. Logging it must not keep the flasher
// from being made.
TEST(FlasherLog, AHostNameThatIsNotUtf8IsLoggedReplacedAndTheFlasherIsMade)
{
    CapturedLog log;
    // 0xE9 opens a multi-byte UTF-8 sequence, but a dot follows it, so the byte is invalid and is
    // logged as U+FFFD, the bytes EF BF BD.
    const json connection = {{"id", "uart-dummy"}, {"params", {{"hostname", "dev\xE9.local."}}}};
    EXPECT_NE(create_flasher(connection, {{"method", "copy"}, {"file", "https://h/fw/a.bin"}}), nullptr);
    log.expect_lines({"[info] flasher \"copy\" for https://h/fw/a.bin through connection \"uart-dummy\", parameters "
                      "{\"hostname\":\"dev\xEF\xBF\xBD.local.\"}"});
}

TEST(FlasherLog, ProgressMilestonesNotEveryReport)
{
    DummyFlasher flasher;
    int reports = 0;
    flasher.set_progress_callback([&](IFlasher::State, int, int, int, bool) { ++reports; });
    CapturedLog log;
    ASSERT_TRUE(flasher.flash("image.bin"));
    const std::string text = log.text();

    // Every report still reaches the caller's callback.
    EXPECT_EQ(reports, 3 * 30 + 2 + 1);
    // The percentages are whole thousandths with each phase counting 333: step 8 of programming
    // gives 666 + 8 * 333 / 30 = 754, hence 75.4 and not the 75.5 of 68 steps out of 90.
    log.expect_lines({
        "[info] flasher progress: downloading, 0.0 %, step 0 of 30",
        "[info] flasher progress: checking, 33.3 %, step 0 of 30",
        "[info] flasher progress: programming, 66.6 %, step 0 of 30",
        "[info] flasher progress: programming, 75.4 %, step 8 of 30",
        "[info] flasher progress: done, 100.0 %, step 30 of 30",
    });
    int lines = 0;
    for (auto at = text.find("flasher progress:"); at != std::string::npos; at = text.find("flasher progress:", at + 1))
        ++lines;
    // With 93 reports the two bounds accept 5 to 45 progress lines.
    EXPECT_GT(lines, 4);
    EXPECT_LT(lines, reports / 2) << text;
}

TEST(FlasherLog, WaitingCountsSecondsAndCancelIsLogged)
{
    struct WaitingFlasher : IFlasher {
        bool flash(const std::string&) override
        {
            // While waiting, the second argument carries the seconds left instead of thousandths,
            // so 3 is logged as "3 s left" and not as 0.3 %.
            for (int left = 3; left >= 0; --left)
                m_progress_callback(Waiting, left, 0, 1, true);
            return false;
        }
    } flasher;
    // Called without a callback, this must still leave m_progress_callback callable and logging,
    // since flash() calls it unchecked.
    flasher.set_progress_callback();
    CapturedLog log;
    flasher.flash("x");
    flasher.cancel();
    log.expect_lines({"[info] flasher progress: waiting, 3 s left, step 0 of 1", "[info] flasher asked to cancel"});
}

} // namespace
