// Start-up time of velmor-updater-demo to its first page on screen, offline (the demo configuration is a
// file:// include), and its resident memory then, against the toolkit alone showing an empty wizard, measured
// in the same run.
// Run on demand (it starts its own Xvfb):  build/bench/bench_startup [runs, default 21]. Single start-up
// times on a shared two-core machine swing by a third or more, so a median of fewer runs moves too much.

#include "bench/bench_result.hpp"
#include "tests/app/private_display.hpp"
#include "tests/app/program_runner.hpp"

#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct FirstPage {
    double milliseconds = -1; // from the start of the program to its first visible window; negative on failure
    double resident_mib = 0;  // the program's resident memory at that moment
};

double resident_mib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0; // the line gives kB
    return 0;
}

// Top-level windows being mapped on a display, as X events. Watching instead of asking the server again and
// again (a child process per question) keeps the measurement from taking the processor from the program
// it measures, and times the map to the moment it happens.
class MapWatch {
public:
    explicit MapWatch(const std::string& display) : m_display(XOpenDisplay(display.c_str()))
    {
        if (m_display == nullptr)
            throw std::runtime_error("cannot open display " + display);
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); // a window gone before it is asked about
        XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
        XSync(m_display, False);
    }
    ~MapWatch() { XCloseDisplay(m_display); }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    // The moment a window whose name begins with `title` was mapped, or nothing within `limit`.
    std::optional<clock_type::time_point> wait_for(const std::string& title, std::chrono::seconds limit)
    {
        const auto deadline = clock_type::now() + limit;
        while (clock_type::now() < deadline) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                const auto mapped = clock_type::now();
                if (event.type == MapNotify && name_of(event.xmap.window).rfind(title, 0) == 0)
                    return mapped;
            }
            pollfd connection{ConnectionNumber(m_display), POLLIN, 0};
            poll(&connection, 1, 50);
        }
        return std::nullopt;
    }

private:
    std::string name_of(Window window)
    {
        char* name = nullptr;
        if (XFetchName(m_display, window, &name) == 0 || name == nullptr)
            return {};
        std::string text(name);
        XFree(name);
        return text;
    }

    Display* m_display;
};

FirstPage time_to_window(const std::string& display, const std::string& program, const std::string& title,
                      const std::string& tmpdir)
{
    MapWatch watch(display);
    const auto start = clock_type::now();
    ProgramRun run(program, {{"DISPLAY", display}, {"TMPDIR", tmpdir}});
    FirstPage first;
    if (const auto mapped = watch.wait_for(title, std::chrono::seconds(60))) {
        first.milliseconds = std::chrono::duration<double, std::milli>(*mapped - start).count();
        first.resident_mib = resident_mib(run.pid());
        const std::string found = run_with_display(
            display, "xdotool search --sync --all --onlyvisible --pid " + std::to_string(run.pid()) + " --name \"" +
                         title + "\"");
        run_with_display(display, "xdotool windowfocus --sync " + found.substr(0, found.find('\n')) +
                                      " key --clearmodifiers Escape");
    }
    run.wait_for_exit(std::chrono::seconds(20));
    return first;
}

double quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

double median(const std::vector<double>& values)
{
    return quantile(values, 0.5);
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    PrivateDisplay display;
    const auto tmpdir = std::filesystem::temp_directory_path() / "velmor-startup-bench";
    std::filesystem::create_directories(tmpdir);

    std::vector<double> demo, reference, demo_memory, reference_memory;
    for (int i = 0; i < runs; ++i) {
        const auto bare = time_to_window(display.name(), VELMOR_REFERENCE_PROGRAM, "Reference wizard", tmpdir);
        const auto ours = time_to_window(display.name(), VELMOR_DEMO_PROGRAM, "Velmor Updater", tmpdir);
        reference.push_back(bare.milliseconds);
        reference_memory.push_back(bare.resident_mib);
        demo.push_back(ours.milliseconds);
        demo_memory.push_back(ours.resident_mib);
    }
    std::filesystem::remove_all(tmpdir);
    if (std::min(*std::min_element(demo.begin(), demo.end()), *std::min_element(reference.begin(), reference.end())) < 0) {
        std::printf("startup_bench: a window did not appear\n");
        return 1;
    }
    const double demo_ms = median(demo), reference_ms = median(reference);
    std::printf("start-up to the first window on screen, median of %d runs:\n", runs);
    std::printf("  velmor-updater-demo (file:// include): %8.1f ms\n", demo_ms);
    std::printf("  reference (empty wizard, toolkit only): %7.1f ms\n", reference_ms);
    std::printf("  ratio demo / reference: %.2f\n", demo_ms / reference_ms);
    // Start-up times on a shared machine swing by tens of milliseconds from run to run; the spread of the
    // ratios of runs taken back to back shows how far one median can be trusted.
    std::vector<double> pair_ratios;
    for (std::size_t i = 0; i < demo.size(); ++i)
        pair_ratios.push_back(demo[i] / reference[i]);
    std::printf("  ratio of back-to-back runs: lower quartile %.2f, median %.2f, upper quartile %.2f\n",
                quantile(pair_ratios, 0.25), median(pair_ratios), quantile(pair_ratios, 0.75));
    const double demo_mib = median(demo_memory), reference_mib = median(reference_memory);
    std::printf("resident memory at the first page: demo %.1f MiB, reference %.1f MiB\n", demo_mib, reference_mib);
    print_bench_result("wizard start-up to first page vs bare toolkit wizard", demo_ms, reference_ms, "ms", 1.15);
    print_bench_result("resident memory at first page vs bare toolkit wizard", demo_mib, reference_mib, "MiB", 0);
    return 0;
}
