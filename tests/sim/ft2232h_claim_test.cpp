// Two programs on the same virtual bus: a channel has one owner at a time across processes, as on a real
// bridge, and the claim goes when its holder releases it or dies.

#include "sim/ft2232h/emulator.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/ftdi_test_channel.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>

using namespace std::chrono_literals;

namespace {

constexpr int kClaimRefused = -5; // libftdi: "unable to claim usb device"

// This process and other programs share one bus description and one state directory.
class Ft2232hAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        const nlohmann::json bus = {{"bridges", {{{"name", "shared"}, {"ports", {2}}}}}};
        m_config = m_dir.write("bus.json", bus.dump());
        ft2232h::Emulator::instance().configure(bus, m_dir.path() / "state");
    }

    // Starts the holder program on `channel` and returns it with its open result.
    std::pair<std::unique_ptr<ChildProcess>, int> start_holder(const char* channel)
    {
        auto holder = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELMOR_HOLD_CHANNEL_PATH, channel},
            std::vector<std::string>{"VELMOR_FT2232H_CONFIG=" + m_config.string(),
                                     "VELMOR_FT2232H_STATE_DIR=" + (m_dir.path() / "state").string()});
        const auto line = holder->read_line(10s);
        if (!line || line->rfind("open ", 0) != 0)
            throw std::runtime_error("the holder program did not start");
        return {std::move(holder), std::stoi(line->substr(5))};
    }

    TempDir m_dir;
    std::filesystem::path m_config;
};

} // namespace

TEST_F(Ft2232hAcrossProcesses, SecondProgramIsRefusedUntilTheFirstReleases)
{
    auto [holder, result] = start_holder("A");
    ASSERT_EQ(result, 0);
    {
        FtdiTestChannel same(INTERFACE_A);
        EXPECT_EQ(same.open_result(), kClaimRefused);
        FtdiTestChannel other(INTERFACE_B);
        EXPECT_EQ(other.open_result(), 0);
    }
    ::kill(holder->pid(), SIGTERM);
    EXPECT_EQ(holder->read_line(10s), "closed");
    EXPECT_EQ(holder->wait(10s), 0);
    FtdiTestChannel after(INTERFACE_A);
    EXPECT_EQ(after.open_result(), 0);
}

TEST_F(Ft2232hAcrossProcesses, ClaimDiesWithItsHolder)
{
    auto [holder, result] = start_holder("B");
    ASSERT_EQ(result, 0);
    {
        FtdiTestChannel refused(INTERFACE_B);
        EXPECT_EQ(refused.open_result(), kClaimRefused);
    }
    ::kill(holder->pid(), SIGKILL);
    ASSERT_TRUE(holder->wait(10s).has_value());
    FtdiTestChannel after(INTERFACE_B);
    EXPECT_EQ(after.open_result(), 0);
}

TEST_F(Ft2232hAcrossProcesses, OtherProgramWaitsForThisOne)
{
    {
        FtdiTestChannel mine(INTERFACE_A);
        ASSERT_EQ(mine.open_result(), 0);
        EXPECT_EQ(start_holder("A").second, kClaimRefused);
        EXPECT_EQ(start_holder("B").second, 0);
    }
    EXPECT_EQ(start_holder("A").second, 0);
}
