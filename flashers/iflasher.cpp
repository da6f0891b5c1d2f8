#include "flashers/iflasher.hpp"

#include "config/log.hpp"

#include <memory>
#include <mutex>

namespace {

const char* state_name(IFlasher::State state)
{
    static const char* const names[] = {"initializing", "waiting", "downloading", "checking", "programming",
                                        "erasing", "verifying", "reading", "done", "cancelled"};
    const auto index = static_cast<std::size_t>(state);
    return index < std::size(names) ? names[index] : "unknown state";
}

// Picks the reports worth a line in the log file: a new state and each quarter of the progress. Reports may
// come from more than one thread of a flasher.
class ProgressMilestones {
public:
    void operator()(IFlasher::State state, int progress, int done, int total)
    {
        std::lock_guard lock(m_mutex);
        // While waiting, progress counts seconds left, not thousandths.
        const int quarter = state == IFlasher::Waiting ? 0 : progress / 250;
        if (m_reported && state == m_state && quarter <= m_quarter)
            return;
        m_reported = true;
        m_state = state;
        m_quarter = quarter;
        VELMOR_LOG_INFO("flasher progress: {}, {}, step {} of {}", state_name(state),
                        state == IFlasher::Waiting ? fmt::format("{} s left", progress)
                                                   : fmt::format("{:.1f} %", progress / 10.0),
                        done, total);
    }

private:
    std::mutex m_mutex;
    bool m_reported = false;
    IFlasher::State m_state = IFlasher::Initializing;
    int m_quarter = 0;
};

} // namespace

void IFlasher::cancel()
{
    VELMOR_LOG_INFO("flasher asked to cancel");
    m_cancel.store(true);
}

void IFlasher::set_progress_callback(ProgressCallback callback)
{
    auto milestones = std::make_shared<ProgressMilestones>();
    m_progress_callback = [milestones, callback = std::move(callback)](IFlasher::State state, int progress, int done,
                                                                         int total, bool cancellable) {
        (*milestones)(state, progress, done, total);
        callback(state, progress, done, total, cancellable);
    };
}
