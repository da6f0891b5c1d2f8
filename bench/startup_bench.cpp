// Start-up time of velmor-updater-demo to its first page on screen, offline (the demo configuration is a
// file:// include), against the toolkit alone showing an empty wizard, measured in the same run.
// Run on demand (it starts its own Xvfb):  build/bench/bench_startup [runs]

#include "tests/app/private_display.hpp"
#include "tests/app/program_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Milliseconds from the start of `program` to its first visible window titled `title`; negative on failure.
double time_to_window(const std::string& display, const std::string& program, const std::string& title,
                      const std::string& tmpdir)
{
    const auto start = clock_type::now();
    ProgramRun run(program, {{"DISPLAY", display}, {"TMPDIR", tmpdir}});
    double elapsed = -1;
    while (clock_type::now() - start < std::chrono::seconds(60)) {
        const std::string found = run_with_display(
            display, "xdotool search --all --onlyvisible --pid " + std::to_string(run.pid()) + " --name \"" + title + "\"");
        if (!found.empty()) {
            elapsed = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
            run_with_display(display, "xdotool windowfocus --sync " + found.substr(0, found.find('\n')) +
                                          " key --clearmodifiers Escape");
            break;
        }
    }
    run.wait_for_exit(std::chrono::seconds(20));
    return elapsed;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    PrivateDisplay display;
    const auto tmpdir = std::filesystem::temp_directory_path() / "velmor-startup-bench";
    std::filesystem::create_directories(tmpdir);

    std::vector<double> demo, reference;
    for (int i = 0; i < runs; ++i) {
        reference.push_back(time_to_window(display.name(), VELMOR_REFERENCE_PROGRAM, "Reference wizard", tmpdir));
        demo.push_back(time_to_window(display.name(), VELMOR_DEMO_PROGRAM, "Velmor Updater", tmpdir));
    }
    std::filesystem::remove_all(tmpdir);
    if (std::min(*std::min_element(demo.begin(), demo.end()), *std::min_element(reference.begin(), reference.end())) < 0) {
        std::printf("startup_bench: a window did not appear\n");
        return 1;
    }
    const double demo_ms = median(demo), reference_ms = median(reference);
    std::printf("start-up to first page, median of %d runs (window polling adds a few ms to both):\n", runs);
    std::printf("  velmor-updater-demo (file:// include): %8.1f ms\n", demo_ms);
    std::printf("  reference (empty wizard, toolkit only): %7.1f ms\n", reference_ms);
    std::printf("  ratio demo / reference: %.2f\n", demo_ms / reference_ms);
    return 0;
}
