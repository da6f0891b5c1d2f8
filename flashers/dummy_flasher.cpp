/*
 * Reports a scripted run of progress and sleeps between reports, never opening the image. The
 * script runs on the calling thread, so flash blocks until it ends or a cancel is noticed.
 */
#include "flashers/dummy_flasher.hpp"

#include <chrono>
#include <thread>

namespace {
constexpr int steps_per_phase = 30;
constexpr auto step_time = std::chrono::milliseconds(100);
} // namespace

bool DummyFlasher::flash(const std::string& /*image_path*/)
{
    // Clears a cancel left from an earlier run, which would otherwise end this one after its first
    // step.
    m_cancel.store(false);

    struct Phase {
        State state;
        int start;
        bool cancellable;
    };
    static constexpr Phase phases[] = {{Downloading, 0, true}, {Checking, 333, true}, {Programming, 666, false}};

    for (const Phase& phase : phases) {
        for (int step = 0; step < steps_per_phase; ++step) {
            // The last step, 29, adds 319, so Checking stops at 652, below Programming's start at
            // 666.
            m_progress_callback(phase.state, phase.start + 11 * step, step, steps_per_phase, phase.cancellable);
            std::this_thread::sleep_for(step_time);
            if (phase.cancellable && m_cancel.load()) {
                m_progress_callback(Cancelled, 1000, steps_per_phase, steps_per_phase, false);
                return false;
            }
        }
        if (phase.state != Programming)
            m_progress_callback(phase.state, phase.start + 333, steps_per_phase, steps_per_phase, true);
    }
    m_progress_callback(Done, 1000, steps_per_phase, steps_per_phase, false);
    return true;
}
