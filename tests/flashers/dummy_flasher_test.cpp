/*
 * Runs DummyFlasher through one complete flash and two cancelled ones and checks the progress
 * reports it delivers. RecordingFlasher installs a callback that stores each report and passes it
 * to a hook, so a test can call cancel at a chosen point in the sequence. The hook has to be set
 * before flash starts, since the reports arrive while flash runs.
 */
#include "flashers/dummy_flasher.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Report {
    IFlasher::State state;
    int progress;
    int done;
    int total;
    bool cancellable;
};

// Records every report; calls `on_report` (from the flashing thread) after recording it.
class RecordingFlasher {
public:
    DummyFlasher flasher;
    std::vector<Report> reports;
    std::function<void(const Report&)> on_report = [](const Report&) {};

    // The callback keeps this object's address, so the object must not be copied or moved once
    // built.
    RecordingFlasher()
    {
        flasher.set_progress_callback([this](IFlasher::State s, int p, int d, int t, bool c) {
            reports.push_back({s, p, d, t, c});
            on_report(reports.back());
        });
    }
};

TEST(DummyFlasher, FullRunWithCancelBeforeStartAndDuringProgramming)
{
    RecordingFlasher run;
    // A cancel before flash is cleared by flash; one during programming is not looked at.
    run.flasher.cancel();
    run.on_report = [&](const Report& r) {
        if (r.state == IFlasher::Programming && r.done == 5)
            run.flasher.cancel();
    };
    EXPECT_TRUE(run.flasher.flash("/no/such/file"));

    ASSERT_EQ(run.reports.size(), 93u);
    int last = -1;
    for (const auto& r : run.reports) {
        EXPECT_GE(r.progress, last);
        last = r.progress;
        EXPECT_EQ(r.cancellable, r.state == IFlasher::Downloading || r.state == IFlasher::Checking);
        EXPECT_EQ(r.total, 30);
    }
    // The values fit 11 per step within a phase: 29 * 11 = 319, then 333 on completion. The later
    // phases start from 333 and 666, hence 333 + 319 = 652 and 666 + 319 = 985.
    const std::vector<std::pair<std::size_t, int>> landmarks = {{0, 0}, {29, 319}, {30, 333}, {31, 333},
                                                                {60, 652}, {61, 666}, {62, 666}, {91, 985}};
    for (const auto& [index, progress] : landmarks)
        EXPECT_EQ(run.reports[index].progress, progress) << "report " << index;
    EXPECT_EQ(run.reports[30].state, IFlasher::Downloading);
    EXPECT_EQ(run.reports[61].state, IFlasher::Checking);
    EXPECT_EQ(run.reports[62].state, IFlasher::Programming);
    EXPECT_EQ(run.reports.back().state, IFlasher::Done);
    EXPECT_EQ(run.reports.back().progress, 1000);
}

TEST(DummyFlasher, CancelInCancellablePhasesEndsWithOneCancelledReport)
{
    const struct {
        IFlasher::State phase;
        // Includes the report that triggers the cancel: 34 is the third one after the 31 of the
        // download.
        std::size_t reports_before_cancel;
    } cases[] = {{IFlasher::Downloading, 3}, {IFlasher::Checking, 34}};
    for (const auto& c : cases) {
        RecordingFlasher run;
        std::thread canceller;
        run.on_report = [&](const Report& r) {
            // Cancel from another thread, as the GUI does.
            if (r.state == c.phase && run.reports.size() == c.reports_before_cancel)
                canceller = std::thread([&] { run.flasher.cancel(); });
        };
        EXPECT_FALSE(run.flasher.flash(""));
        // Must come before the end of the loop body: the thread uses run, and destroying a
        // joinable thread ends the program.
        canceller.join();
        int cancelled = 0;
        for (const auto& r : run.reports)
            cancelled += r.state == IFlasher::Cancelled;
        EXPECT_EQ(cancelled, 1);
        // How many reports precede the cancelled one depends on thread timing, so no exact count
        // is expected.
        ASSERT_GE(run.reports.size(), 2u);
        const Report& last = run.reports.back();
        EXPECT_EQ(last.state, IFlasher::Cancelled);
        EXPECT_EQ(last.progress, 1000);
        EXPECT_FALSE(last.cancellable);
        EXPECT_EQ(run.reports[run.reports.size() - 2].state, c.phase);
    }
}

} // namespace
