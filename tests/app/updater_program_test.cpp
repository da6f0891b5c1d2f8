// The real programs under a private X server: the demo wizard from start to Cancel, and a start-up error.

#include "tests/app/private_display.hpp"
#include "tests/app/program_runner.hpp"
#include "tests/support/dante_module_store.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <cstdio>
#include <sys/wait.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the sanitizer build starts several times slower.
constexpr auto window_timeout = 60s;
constexpr auto exit_timeout = 20s;

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

class UpdaterProgramTest : public testing::Test {
protected:
    PrivateDisplay display;
    TempDir temp;

    fs::path runtime_dir = temp.path() / "runtime";

    void SetUp() override
    {
        fs::create_directory(runtime_dir);
        fs::permissions(runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    }

    // The user's private runtime and cache directories are folders of the test too.
    std::map<std::string, std::string> environment() const
    {
        return {{"DISPLAY", display.name()},
                {"TMPDIR", temp.path().string()},
                {"XDG_RUNTIME_DIR", runtime_dir.string()},
                {"XDG_CACHE_HOME", (temp.path() / "cache").string()}};
    }

    std::string xdo(const std::string& arguments) const { return run_with_display(display.name(), "xdotool " + arguments); }

    // The first visible top-level window of `run` whose title matches `title`, or empty after the timeout.
    std::string wait_for_window(const ProgramRun& run, const std::string& title) const
    {
        const auto deadline = std::chrono::steady_clock::now() + window_timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string found = first_line(
                xdo("search --all --onlyvisible --pid " + std::to_string(run.pid()) + " --name \"" + title + "\""));
            if (!found.empty())
                return found;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    std::string window_title(const std::string& window) const { return first_line(xdo("getwindowname " + window)); }

    // Gives the toolkit a moment to paint the window after it was mapped.
    static void let_it_paint() { std::this_thread::sleep_for(700ms); }

    // A click on Next (labelled "Update >" or "Finish" on some pages): the second button from the right in the
    // wizard's bottom row. The keyboard would press whichever button has the focus.
    void click_next(const std::string& wizard) const
    {
        int width = 0, height = 0;
        const std::string geometry = xdo("getwindowgeometry --shell " + wizard);
        std::sscanf(geometry.substr(geometry.find("WIDTH=")).c_str(), "WIDTH=%d\nHEIGHT=%d", &width, &height);
        xdo("mousemove --window " + wizard + " " + std::to_string(width - 148) + " " + std::to_string(height - 28) +
            " click 1");
    }

    // Escape is the keyboard form of the dialog's Cancel (or, without one, its OK) button.
    void press_escape(const std::string& window) const { xdo("windowfocus --sync " + window + " key --clearmodifiers Escape"); }

    static void expect_ended_by_closing(ProgramRun& run)
    {
        const std::optional<int> status = run.wait_for_exit(exit_timeout);
        ASSERT_TRUE(status.has_value()) << "the program still runs after its window was closed";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        // The toolkit's status for an initialisation that returned false.
        EXPECT_EQ(WEXITSTATUS(*status), 255);
    }

    // A file named like a library that is not one, and the program's environment with it first on the
    // loader's search path.
    struct BrokenLibrary {
        fs::path file;
        std::map<std::string, std::string> environment;
    };
    BrokenLibrary broken_library(const std::string& soname) const
    {
        BrokenLibrary broken{temp.write("libraries/" + soname, "not a shared library\n"), environment()};
        broken.environment["LD_LIBRARY_PATH"] = broken.file.parent_path().string();
        return broken;
    }

    // A start-up that fails: the runtime error dialog, without a parent and with no wizard beside it (none
    // of the program's windows is titled `wizard_title`), and the error it shows, `error`, in the log file it
    // links to. Returns the dialog's window, or empty after a failure.
    std::string expect_start_up_error(const ProgramRun& run, const std::string& wizard_title,
                                      const std::string& error) const
    {
        const std::string dialog = wait_for_window(run, "Runtime error");
        if (dialog.empty()) {
            ADD_FAILURE() << "no runtime error dialog appeared";
            return {};
        }
        EXPECT_EQ(first_line(run_with_display(display.name(), "xprop -id " + dialog + " WM_TRANSIENT_FOR")),
                  "WM_TRANSIENT_FOR:  not found.");
        EXPECT_EQ(xdo("search --all --onlyvisible --pid " + std::to_string(run.pid()) + " --name \"" +
                      wizard_title + "\""),
                  "")
            << "the wizard was created although start-up failed";
        const std::string written = read_file(temp.path() / "VelmorUpdater.log");
        EXPECT_NE(written.find("] [error] [runtime_error_dialog.cpp:"), std::string::npos) << written;
        EXPECT_NE(written.find("] runtime error: " + error), std::string::npos) << written;
        return dialog;
    }
};

TEST_F(UpdaterProgramTest, DemoShowsTheGreetingLogsWhereTmpdirSaysAndEndsOnCancel)
{
    const fs::path log = temp.path() / "VelmorUpdater.log";
    for (const char* start : {"first", "second"}) {
        SCOPED_TRACE(start);
        {
            std::ofstream stale(log, std::ios::binary | std::ios::trunc);
            stale << "lines of the run before\n";
        }
        ProgramRun run(VELMOR_DEMO_PROGRAM, environment());
        const std::string window = wait_for_window(run, "Velmor Updater");
        ASSERT_FALSE(window.empty()) << "no wizard window appeared";
        EXPECT_EQ(window_title(window), "Velmor Updater (demo)");
        ASSERT_TRUE(fs::is_regular_file(log));
        const std::string written = read_file(log);
        EXPECT_EQ(written.find("lines of the run before"), std::string::npos) << "the log file of the run before was not emptied";
        // The configuration's include, as support needs it: what was fetched and what it brought.
        const std::string include = "file://" + std::string(VELMOR_SOURCE_DIR) + "/demo/updater.json";
        EXPECT_NE(written.find("] download " + include + ": "), std::string::npos) << written;
        EXPECT_NE(written.find("] include " + include + ": members "), std::string::npos) << written;
        EXPECT_NE(written.find("] configuration loaded: members "), std::string::npos) << written;

        let_it_paint();
        if (std::string(start) == "first") {
            EXPECT_TRUE(display.screenshot(screenshot_path("velmor-updater-demo-greeting")));
        }
        press_escape(window);
        expect_ended_by_closing(run);
    }
}

TEST_F(UpdaterProgramTest, StartUpErrorShowsTheRuntimeErrorWithoutParentAndEnds)
{
    ProgramRun run(VELMOR_BAD_INCLUDE_PROGRAM, environment());
    const std::string dialog = expect_start_up_error(run, "Broken", "[json.exception.type_error.302]");
    ASSERT_FALSE(dialog.empty());
    let_it_paint();
    EXPECT_TRUE(display.screenshot(screenshot_path("velmor-updater-startup-error")));
    press_escape(dialog);
    expect_ended_by_closing(run);
}

// libcurl is loaded at run time, on a thread started before the toolkit: a library that cannot be loaded
// ends the start-up with the loader's reason, instead of a crash or a wizard that cannot download.
TEST_F(UpdaterProgramTest, ADownloadLibraryThatCannotBeLoadedEndsTheStartUpNamingIt)
{
    const auto broken = broken_library("libcurl.so.4");
    ProgramRun run(VELMOR_DEMO_PROGRAM, broken.environment);
    const std::string dialog =
        expect_start_up_error(run, "Velmor Updater", "Failed to initialize libcurl: " + broken.file.string() + ": ");
    ASSERT_FALSE(dialog.empty());
    press_escape(dialog);
    expect_ended_by_closing(run);
}

// The wizard loads libftdi, libusb and libtelnet when the device search first needs them: a libftdi that
// cannot be loaded leaves the search without the USB bridge, and the log says why, instead of the program
// failing to start or crashing in the search.
TEST_F(UpdaterProgramTest, ADeviceLibraryThatCannotBeLoadedLeavesTheSearchWithoutUsbAndSaysWhy)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    // The search's mDNS query goes out on a link between two namespaces of the test, where nothing answers.
    TestNetwork network(2);
    network.link(0, 1);
    const auto broken = broken_library("libftdi1.so.2");
    ProgramRun run(VELMOR_DEMO_PROGRAM, broken.environment, network.exec_prefix(0));
    const std::string window = wait_for_window(run, "Velmor Updater");
    ASSERT_FALSE(window.empty()) << "no wizard window appeared";
    let_it_paint();
    click_next(window);
    const std::string nothing = wait_for_window(run, "No device found");
    const std::string written = read_file(temp.path() / "VelmorUpdater.log");
    ASSERT_FALSE(nothing.empty()) << "the search did not end with no device found:\n" << written;
    EXPECT_NE(written.find("cannot load libftdi1.so.2: " + broken.file.string() + ": "), std::string::npos) << written;
    let_it_paint();
    press_escape(nothing); // Cancel: back on the greeting, where the keyboard works the wizard again
    let_it_paint();
    press_escape(window);
    expect_ended_by_closing(run);
}

TEST_F(UpdaterProgramTest, PlantedLogLinkMovesTheLogToAPrivatePlaceAndTheProgramStillStarts)
{
    const fs::path victim = temp.write("victim.txt", "precious\n");
    fs::create_symlink(victim, temp.path() / "VelmorUpdater.log");
    ProgramRun run(VELMOR_DEMO_PROGRAM, environment());
    const std::string window = wait_for_window(run, "Velmor Updater");
    ASSERT_FALSE(window.empty()) << "no wizard window appeared";

    const std::string written = read_file(runtime_dir / "VelmorUpdater.log");
    EXPECT_NE(written.find("] [warning] [log_file.cpp:"), std::string::npos) << written;
    EXPECT_NE(written.find("Cannot create log file " + (temp.path() / "VelmorUpdater.log").string() +
                           ": it is a symbolic link; this log file is used instead"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("] include file://"), std::string::npos) << written;
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_TRUE(fs::is_symlink(temp.path() / "VelmorUpdater.log"));

    press_escape(window);
    expect_ended_by_closing(run);
}

// The demo program through every page: the virtual FT2232H bridge plays its VELMOR-DEMO device (LD_PRELOAD
// under the real libftdi) with its virtual STM32 and FPGA flash, the virtual Dante module in a linked
// network namespace plays the device's module (found by mDNS, logged in to by telnet), the demo catalogue's
// files are local, and the real flashers program them. The log file tells which step the wizard has reached;
// afterwards the device and the module report the release they got.
TEST_F(UpdaterProgramTest, DemoRunsFromGreetingToResultWithTheKeyboard)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    using json = nlohmann::json;
    TestNetwork network(2);
    const std::string module_address = network.link(0, 1).second;
    TempDir state;

    // The module as the demo configuration describes it, on the older release, with the configuration's
    // password (from a private file: it never shows on a command line).
    const json demo = json::parse(read_file(VELMOR_SOURCE_DIR "/demo/updater.json"), nullptr, true, true);
    const json& model = demo.at("devices").at("VELMOR-DEMO");
    json telnet;
    for (const json& connection : model.at("connections"))
        if (connection.at("id") == "telnet-danteflash")
            telnet = connection.at("params");
    ASSERT_TRUE(telnet.is_object()) << "the demo model has no Dante module connection";
    const std::string password = telnet.at("password").get<std::string>();
    const json& old_dante = model.at("firmware").at("1.0.0").at("components").at("dante").at(0);
    const json& new_dante = model.at("firmware").at("1.1.0").at("components").at("dante").at(0);
    const fs::path password_file = temp.write("module-password", password + "\n");
    fs::permissions(password_file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    std::vector<std::string> module_argv = network.exec_prefix(1);
    for (const std::string& argument :
         {std::string(VELMOR_DANTE_MODULE_PROGRAM), std::string("--listen"), module_address, std::string("--port"),
          std::to_string(telnet.at("port").get<int>()), std::string("--platform"), std::string("bkn3"),
          std::string("--password-file"), password_file.string(), std::string("--web-version"),
          old_dante.at("version").get<std::string>(), std::string("--store-dir"), (state.path() / "dante").string(),
          std::string("--mdns-address"), module_address, std::string("--mdns-mf"), std::string("Velmor"),
          std::string("--mdns-model"), std::string("VELMOR-DEMO"), std::string("--coalesce")})
        module_argv.push_back(argument);
    fs::create_directory(state.path() / "dante");
    ChildProcess module(module_argv);
    const auto ready = module.read_line(10s);
    ASSERT_TRUE(ready && ready->rfind("READY", 0) == 0) << "the virtual Dante module did not start";

    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    auto env = environment();
    env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    env["LD_PRELOAD"] = VELMOR_FT2232H_LIBRARY;
    env["VELMOR_FT2232H_CONFIG"] = VELMOR_SOURCE_DIR "/demo/virtual-bus.json";
    env["VELMOR_FT2232H_STATE_DIR"] = state.path().string();
    const fs::path log = temp.path() / "VelmorUpdater.log";
    const auto wait_for_log = [&](const std::string& text, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_file(log).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(200ms);
        }
        ADD_FAILURE() << "the log never said \"" << text << "\":\n" << read_file(log);
        return false;
    };

    ProgramRun run(VELMOR_DEMO_PROGRAM, env, network.exec_prefix(0));
    const std::string window = wait_for_window(run, "Velmor Updater");
    ASSERT_FALSE(window.empty()) << "no wizard window appeared";
    let_it_paint();
    const auto next = [&] { click_next(window); };

    next(); // greeting: search
    ASSERT_TRUE(wait_for_log("search found 1 model(s); chosen: \"VELMOR-DEMO\"", 60s));
    ASSERT_TRUE(wait_for_log("telnet login on the Dante module " + module_address, 60s));
    ASSERT_TRUE(wait_for_log("release(s) fit the device", 30s));
    let_it_paint();
    EXPECT_TRUE(display.screenshot(screenshot_path("velmor-updater-demo-versions")));
    next(); // versions: prepare the files, then the programming page starts the run
    ASSERT_TRUE(wait_for_log("3 file(s) ready for the update", 30s));
    ASSERT_TRUE(wait_for_log("programming Dante module firmware", 30s));
    let_it_paint();
    EXPECT_TRUE(display.screenshot(screenshot_path("velmor-updater-demo-programming")));
    ASSERT_TRUE(wait_for_log("update run finished successfully", 180s));
    // Everything starts on the older release and the wizard offers the newer one: read back after the
    // update (the module after its restart), every component reports it.
    ASSERT_TRUE(wait_for_log("installed versions confirmed", 60s));
    let_it_paint();
    EXPECT_TRUE(display.screenshot(screenshot_path("velmor-updater-demo-result")));
    next(); // Finish
    expect_ended_by_closing(run);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("programmed Microcontroller firmware"), std::string::npos);
    EXPECT_NE(text.find("programmed Dante module firmware"), std::string::npos);
    const std::string reported_line = "after the update the device reports ";
    const std::size_t reported_at = text.rfind(reported_line);
    ASSERT_NE(reported_at, std::string::npos) << text;
    const std::size_t record_at = reported_at + reported_line.size();
    const json reported = json::parse(text.substr(record_at, text.find('\n', record_at) - record_at));
    EXPECT_EQ(reported.at("fpga").at("fw"), "1.1.0") << reported;
    EXPECT_EQ(reported.at("mcu").at("fw"), "1.1.0") << reported;
    EXPECT_EQ(reported.at("dante").at("fw"), new_dante.at("version")) << reported;
    EXPECT_EQ(text.find(password), std::string::npos) << "the module's password reached the log";

    // The module holds the new image and said so on its restart.
    EXPECT_EQ(dante_module_stored_digest(state.path() / "dante"), new_dante.at("md5"));
    bool restarted = false;
    for (auto line = module.read_line(5s); line && !restarted; line = module.read_line(5s))
        restarted = *line == "RESTARTED web version " + new_dante.at("version").get<std::string>();
    EXPECT_TRUE(restarted) << "the module did not restart into the new image";
}

} // namespace
