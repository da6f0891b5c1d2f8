// The exchange between the flashing worker and the GUI thread: progress reports and the end of a flash.

#include "tests/app/app_fixture.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Stands in for the real flasher: the script decides whether a flash returns true, returns false
// or throws, so no device is needed.
class ScriptedFlasher : public IFlasher {
public:
    explicit ScriptedFlasher(std::function<bool()> script) : m_script(std::move(script)) {}
    bool flash(const std::string&) override { return m_script(); }

private:
    std::function<bool()> m_script;
};

class ProgressExchangeTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        // Both flags start false under their mutex, so a later wait is met only by what the test
        // itself sets off.
        std::lock_guard<std::mutex> lock(app.m_progress_mutex);
        app.m_progress_changed = false;
        app.m_flash_finished = false;
    }

    // Waits on the condition variable as the GUI thread does; false when nothing arrived in time.
    bool wait_for(const std::function<bool()>& condition)
    {
        std::unique_lock<std::mutex> lock(app.m_progress_mutex);
        // The condition is evaluated with the mutex held, so the lambdas may read the shared flags
        // directly. A missing signal fails after 5 s instead of hanging.
        return app.m_progress_cv.wait_for(lock, 5s, condition);
    }
};

TEST_F(ProgressExchangeTest, AReportFromTheWorkerWakesTheGuiWithItsValues)
{
    // The values all differ from each other, so two swapped arguments would show up below.
    std::thread worker([this] { app.OnProgress(IFlasher::Programming, 500, 5000, 10000, false); });
    EXPECT_TRUE(wait_for([this] { return app.m_progress_changed; }));
    worker.join();
    std::lock_guard<std::mutex> lock(app.m_progress_mutex);
    EXPECT_EQ(app.m_state, IFlasher::Programming);
    EXPECT_EQ(app.m_progress, 500u);
    EXPECT_EQ(app.m_done, 5000u);
    EXPECT_EQ(app.m_total, 10000u);
    EXPECT_FALSE(app.m_cancellable);
}

TEST_F(ProgressExchangeTest, TheEndOfAFlashIsSignalledWhetherItSucceedsOrThrows)
{
    app.m_flasher = std::make_unique<ScriptedFlasher>([] { return true; });
    auto done = std::async(std::launch::async, [this] { return app.RunFlasher("image.bin"); });
    EXPECT_TRUE(wait_for([this] { return app.m_flash_finished; }));
    EXPECT_TRUE(done.get());

    {
        // Otherwise the flag left by the first flash would satisfy the second wait at once.
        std::lock_guard<std::mutex> lock(app.m_progress_mutex);
        app.m_flash_finished = false;
    }
    app.m_flasher = std::make_unique<ScriptedFlasher>([]() -> bool { throw IFlasher::Error("bootloader silent"); });
    auto failed = std::async(std::launch::async, [this] { return app.RunFlasher("image.bin"); });
    EXPECT_TRUE(wait_for([this] { return app.m_flash_finished; }));
    // The future carries the exception over from the worker thread, and get() rethrows it here,
    // after the end was already signalled.
    EXPECT_THROW(failed.get(), IFlasher::Error);
}

} // namespace
