#include "app/startup_warmup.hpp"

#include "config/curl_library.hpp"

#include <fontconfig/fontconfig.h>
#include <pthread.h>
#include <sched.h>

#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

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
    try {
        std::thread([gui_core] {
            keep_off_core(gui_core);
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
    } catch (const std::system_error&) {
        // No thread to spare: the download library loads when the client is made, the fonts when first used.
    }
}
