// velmor-flash: programs one image with the flasher that a method and its parameters name, as the wizard's
// update run does for one file. Exits 0 on success, 1 with the error text on standard error otherwise.
#include "flashers/flasher_factory.hpp"
#include "flashers/velmor_flash_cli.hpp"

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Turns Ctrl-C (and SIGTERM) into the flasher's cancel, for as long as it lives. The signals are blocked in
// every thread and taken here with sigtimedwait, so no work happens in a signal handler.
class CancelOnSignal {
public:
    explicit CancelOnSignal(IFlasher& flasher) : m_thread([this, &flasher] { watch(flasher); }) {}
    ~CancelOnSignal()
    {
        m_stop = true;
        m_thread.join();
    }
    CancelOnSignal(const CancelOnSignal&) = delete;
    CancelOnSignal& operator=(const CancelOnSignal&) = delete;

    static sigset_t signals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        return set;
    }

private:
    void watch(IFlasher& flasher)
    {
        const sigset_t set = signals();
        const timespec poll{0, 100'000'000};
        bool told = false;
        while (!m_stop) {
            if (sigtimedwait(&set, nullptr, &poll) < 0)
                continue;
            flasher.cancel();
            if (!told)
                std::fputs("velmor-flash: cancel requested\n", stderr);
            told = true;
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

int fail(const std::string& text)
{
    std::fputs(("velmor-flash: " + text + "\n").c_str(), stderr);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    velmor_flash::Options options;
    try {
        options = velmor_flash::parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const velmor_flash::UsageError& error) {
        std::fputs(velmor_flash::usage_text().c_str(), stderr);
        return fail(error.what());
    }
    if (options.help) {
        std::fputs(velmor_flash::usage_text().c_str(), stdout);
        return 0;
    }

    // Before any thread starts, so that every thread inherits the blocked set. A signal ignored by the parent
    // (nohup, a background job) would be discarded even while blocked: take it back to its default first.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    const sigset_t signals = CancelOnSignal::signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        const std::unique_ptr<IFlasher> flasher =
            create_flasher(velmor_flash::connection_entry(options), velmor_flash::file_entry(options));
        std::mutex output;
        flasher->set_progress_callback([&output](IFlasher::State state, int progress, int done, int total, bool) {
            const std::lock_guard lock(output);
            std::fputs((velmor_flash::progress_line(state, progress, done, total) + "\n").c_str(), stdout);
            std::fflush(stdout);
        });
        bool completed = false;
        {
            CancelOnSignal cancel_on_signal(*flasher);
            completed = flasher->flash(options.image);
        }
        flasher->set_progress_callback();
        if (!completed)
            return fail("cancelled");
    } catch (const std::exception& error) {
        std::fflush(stdout);
        return fail(error.what());
    }
    return 0;
}
