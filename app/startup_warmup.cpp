#include "app/startup_warmup.hpp"

#include "config/curl_library.hpp"

#include <fontconfig/fontconfig.h>
#include <pthread.h>
#include <sched.h>
#include <wx/uilocale.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

struct WarmupState {
    std::mutex mutex;
    std::condition_variable table_filled;
    bool filling = false; // the language table is being filled
};

// Never destroyed: the detached thread may still be at work when a program that failed early exits.
WarmupState& warmup = *new WarmupState;

// A new thread starts on the core of the thread that made it, and the scheduler can take milliseconds to move
// one of the two; until then they take turns, and the warm-up takes its time from the toolkit's start instead
// of running beside it. So it keeps off that core wherever the machine gives it another.
void keep_off_core(int core)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (core < 0 || pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0)
        return;
    if (!CPU_ISSET(core, &allowed) || CPU_COUNT(&allowed) < 2)
        return;
    CPU_CLR(core, &allowed);
    pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
}

} // namespace

void start_warmup_beside_gui()
{
    const int gui_core = sched_getcpu();
    std::lock_guard lock(warmup.mutex);
    try {
        std::thread([gui_core] {
            keep_off_core(gui_core);
            // First what needs no loader: the toolkit checks the program's own symbols at its very start, which
            // takes the loader's lock, and would wait for the whole load of the download library if that came
            // first. The first lookup fills the toolkit's table of some nine hundred languages.
            wxUILocale::FindLanguageInfo("en");
            {
                std::lock_guard filled(warmup.mutex);
                warmup.filling = false;
                warmup.table_filled.notify_all();
            }
            try {
                CurlLibrary::get();
            } catch (const std::runtime_error&) {
                // Kept by the library: the download client that needs it reports the failure.
            }
            // The toolkit's text layout reads the font configuration at its first text measurement and waits
            // for it there; read here, it is ready by then. Fontconfig makes its default configuration once,
            // whichever thread asks first.
            FcInit();
        }).detach();
        warmup.filling = true;
    } catch (const std::system_error&) {
        // No thread to spare: each piece is done where it is first needed.
    }
}

void wait_for_language_table()
{
    std::unique_lock lock(warmup.mutex);
    warmup.table_filled.wait(lock, [] { return !warmup.filling; });
}
