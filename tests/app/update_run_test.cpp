// The update run on the programming page, and the whole wizard from the greeting to the result: downloads
// from a real HTTP server on loopback, the virtual FT2232H bridge as the device, real flashers (the dummy
// flasher, and the Dante flasher against a silent peer on loopback).

#include "app/log_file.hpp"
#include "tests/app/modal_expectations.hpp"
#include "tests/app/private_display.hpp"
#include "tests/app/wizard_flow_fixture.hpp"

#include <wx/gauge.h>
#include <wx/timer.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <thread>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

void let_it_paint()
{
    const auto deadline = std::chrono::steady_clock::now() + 700ms;
    while (std::chrono::steady_clock::now() < deadline) {
        wxTheApp->Yield(true);
        wxMilliSleep(20);
    }
}

// Runs `action` once after `delay`, from the toolkit's timer: it fires only while events are processed.
class Later {
public:
    Later(std::chrono::milliseconds delay, std::function<void()> action) : m_action(std::move(action))
    {
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            fired = true;
            m_action();
        });
        m_timer.StartOnce(static_cast<int>(delay.count()));
    }
    bool fired = false;

private:
    wxTimer m_timer;
    std::function<void()> m_action;
};

// A TCP port on loopback that accepts connections (the kernel completes them) and never says a word.
class SilentPeer {
public:
    SilentPeer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no silent peer";
        m_port = ntohs(address.sin_port);
    }
    ~SilentPeer() { ::close(m_fd); }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

class UpdateRunTest : public WizardFlowTest {
protected:
    // Greeting to programming page for an RVT-A running 1.2.0, with the plan of release 1.3.0; the run is
    // queued, not started.
    void reach_programming_page(const json& config)
    {
        use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.2.0"))}));
        start(config);
        press(wxID_FORWARD);
        ASSERT_TRUE(on_page("versions"));
        press(wxID_FORWARD);
        ASSERT_TRUE(on_page("programming"));
    }
    void reach_programming_page() { reach_programming_page(configuration()); }

    // The queued update run, to its end.
    void run_update()
    {
        EXPECT_TRUE(app.HasPendingEvents()) << "no update run was queued";
        app.ProcessPendingEvents();
    }

    void expect_failure_page() const
    {
        EXPECT_EQ(label(app.m_state_text), "❌️ Update failed.");
        EXPECT_EQ(app.m_state_text->GetForegroundColour(), wxColour(185, 28, 28));
        EXPECT_FALSE(app.m_warning_text->IsShown());
        EXPECT_TRUE(app.m_log_link->IsShown()) << "the log file link is not shown";
        EXPECT_FALSE(app.m_gauge->IsShown());
        EXPECT_TRUE(button(wxID_FORWARD)->IsEnabled());
        EXPECT_TRUE(button(wxID_BACKWARD)->IsEnabled());
    }
};

TEST_F(UpdateRunTest, WholeWizardWithTheDummyFlasherEndsWithConfirmedVersions)
{
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.2.0"))}));
    start();
    let_it_paint();
    EXPECT_TRUE(take_screenshot(std::getenv("DISPLAY"), screenshot_path("flow-1-greeting")));
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));
    app.m_details_pane->Collapse(false);
    app.RefreshVersionsPage();
    EXPECT_EQ(pane_label(), "Hide update details");
    let_it_paint();
    EXPECT_TRUE(take_screenshot(std::getenv("DISPLAY"), screenshot_path("flow-2-versions")));
    EXPECT_EQ(label(button(wxID_FORWARD)), "Update >");

    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("programming"));
    EXPECT_EQ(app.m_file_count, 2u);
    // The device takes the new firmware: from now on it answers with the new versions.
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.3.0"))}));

    std::vector<std::string> states;
    bool cancel_disabled_while_programming = false;
    bool screenshot_taken = false;
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const std::string line = label(app.m_state_text);
        if (states.empty() || states.back() != line)
            states.push_back(line);
        if (line.rfind("Programming...", 0) == 0 && !button(wxID_CANCEL)->IsEnabled())
            cancel_disabled_while_programming = true;
        if (!screenshot_taken && app.m_gauge->GetValue() > 600) {
            screenshot_taken = true;
            take_screenshot(std::getenv("DISPLAY"), screenshot_path("flow-3-programming"));
        }
    });
    watch.Start(150);
    run_update();
    watch.Stop();

    EXPECT_TRUE(screenshot_taken);
    EXPECT_TRUE(cancel_disabled_while_programming);
    EXPECT_NE(std::find_if(states.begin(), states.end(),
                           [](const std::string& s) { return s.rfind("Downloading... ", 0) == 0; }),
              states.end());
    EXPECT_EQ(label(app.m_heading_text), "✅️ Update successful.");
    EXPECT_EQ(app.m_heading_text->GetForegroundColour(), wxColour(21, 128, 61));
    EXPECT_EQ(label(app.m_state_text), "Firmware was updated from 1.2.0 to 1.3.0 (latest).\n\n"
                                       "The device now reports:\n"
                                       "✅️ FPGA configuration: 1.3.0\n"
                                       "✅️ Microcontroller firmware: 1.3.0");
    EXPECT_EQ(label(app.m_warning_text), "You can now safely disconnect and power off the device.");
    EXPECT_EQ(app.m_gauge->GetValue(), 1000);
    EXPECT_EQ(app.m_flasher, nullptr);
    EXPECT_TRUE(button(wxID_FORWARD)->IsEnabled());
    EXPECT_FALSE(button(wxID_BACKWARD)->IsEnabled());
    let_it_paint();
    EXPECT_TRUE(take_screenshot(std::getenv("DISPLAY"), screenshot_path("flow-4-success")));
}

// Finish stays disabled from the end of the flash until the versions have been read back: a click on it
// in between would end the wizard with the read-back, and any warning it brings, still to come.
TEST_F(UpdateRunTest, FinishWaitsForTheReadBackAfterTheFlash)
{
    reach_programming_page();
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.3.0"))}));
    int seen = 0, finish_enabled = 0;
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (app.m_update_running && label(app.m_heading_text) == "✅️ Update successful." &&
            label(app.m_state_text).find("The device now reports:") == std::string::npos) {
            ++seen;
            finish_enabled += button(wxID_FORWARD)->IsEnabled() ? 1 : 0;
        }
    });
    watch.Start(1);
    run_update();
    watch.Stop();
    EXPECT_GT(seen, 0) << "the end of the run was never seen";
    EXPECT_EQ(finish_enabled, 0) << "Finish could be clicked before the read-back";
    EXPECT_TRUE(button(wxID_FORWARD)->IsEnabled());
    EXPECT_NE(label(app.m_state_text).find("The device now reports:"), std::string::npos) << label(app.m_state_text);
}

TEST_F(UpdateRunTest, AComponentStillReportingTheOldVersionIsAWarning)
{
    reach_programming_page();
    // Only one file, so the run is short; the device keeps reporting 1.2.0.
    json& install = app.m_identification["install"];
    install["components"]["fpga"][0]["update"] = false;
    app.m_file_count = 1;
    run_update();
    EXPECT_EQ(label(app.m_heading_text), "⚠️ Update finished with warnings.");
    EXPECT_EQ(app.m_heading_text->GetForegroundColour(), wxColour(161, 98, 7));
    EXPECT_NE(label(app.m_state_text)
                  .find("⚠️ Microcontroller firmware: the device reports 1.2.0, but 1.3.0 was programmed"),
              std::string::npos)
        << label(app.m_state_text);
}

TEST_F(UpdateRunTest, CancelDuringTheFlashEndsWithUpdateCancelled)
{
    reach_programming_page();
    // The user presses Cancel as soon as each file starts downloading, so both files are cancelled and
    // the run ends cancelled.
    int cancels = 0;
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (label(app.m_state_text).rfind("Downloading...", 0) == 0 && button(wxID_CANCEL)->IsEnabled() &&
            app.m_flasher != nullptr) {
            ++cancels;
            press(wxID_CANCEL);
        }
    });
    watch.Start(300);
    wxTEST_DIALOG(run_update(), ExpectMessage("Firmware update", "Update cancelled.", wxICON_WARNING, wxID_OK,
                                              app.m_wizard));
    watch.Stop();
    EXPECT_GE(cancels, 2);
    EXPECT_TRUE(on_page("programming")) << "Cancel during the flash closed the wizard";
    EXPECT_EQ(app.m_flasher, nullptr);
    EXPECT_TRUE(button(wxID_FORWARD)->IsEnabled());
    EXPECT_TRUE(button(wxID_BACKWARD)->IsEnabled());
    EXPECT_NE(label(app.m_heading_text), "✅️ Update successful.");
}

// The window's close box during the run. While Cancel is disabled (a file being programmed cannot be
// stopped) it must not end the wizard with the flash going on out of sight; while Cancel is enabled it
// works as Cancel.
TEST_F(UpdateRunTest, TheCloseBoxNeverEndsTheWizardWhileTheRunGoesOn)
{
    struct Case {
        const char* what;
        const char* state;     // the close box is used while the state line begins with this
        bool cancel_enabled;
        bool ends_cancelled;
    };
    const Case cases[] = {
        {"while a file is programmed", "Programming...", false, false},
        {"while the module downloads", "Downloading...", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reach_programming_page();
        use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.3.0"))}));
        int closes = 0;
        bool hidden_by_close = false;
        wxTimer watch;
        watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (label(app.m_state_text).rfind(c.state, 0) == 0 && button(wxID_CANCEL)->IsEnabled() == c.cancel_enabled) {
                ++closes;
                app.m_wizard->Close();
                hidden_by_close = hidden_by_close || !app.m_wizard->IsShown();
            }
        });
        watch.Start(150);
        if (c.ends_cancelled) {
            wxTEST_DIALOG(run_update(), ExpectMessage("Firmware update", "Update cancelled.", wxICON_WARNING, wxID_OK,
                                                      app.m_wizard));
        } else {
            run_update();
        }
        watch.Stop();
        EXPECT_GE(closes, 1) << "the state was never seen";
        EXPECT_FALSE(hidden_by_close) << "the close box ended the wizard during the run";
        EXPECT_TRUE(app.m_wizard->IsShown());
        EXPECT_TRUE(on_page("programming"));
        if (!c.ends_cancelled) {
            EXPECT_EQ(label(app.m_heading_text), "✅️ Update successful.");
        }
        close_wizard();
    }
}

TEST_F(UpdateRunTest, ASilentModuleKeepsTheWindowAliveAndFailsWithTheLogLink)
{
    SilentPeer module;
    json config = configuration();
    // The FPGA file goes to a "Dante module" that accepts the connection and never answers.
    json& fpga = config["devices"]["RVT-A"]["firmware"]["1.3.0"]["components"]["fpga"][0];
    fpga["method"] = "danteflasher";
    fpga["connection"] = "telnet-silent";
    config["devices"]["RVT-A"]["connections"].push_back(
        {{"id", "telnet-silent"}, {"description", "Silent module"}, {"status", "ok"},
         {"params", {{"hostname", "127.0.0.1"}, {"port", module.port()}, {"username", "root"},
                     {"password", "module-secret"}, {"tftp_port", 0}, {"timeout", "3000"}}}});
    reach_programming_page(config);

    // No report comes while the flasher waits for the login prompt; the timer fires only if the run keeps
    // the toolkit's events going.
    Later alive(1000ms, [] {});
    wxString shown;
    wxTEST_DIALOG(run_update(), ExpectDialog<wxMessageDialog>([&](wxMessageDialog* dialog) {
                      EXPECT_EQ(dialog->GetCaption(), "Update failed");
                      EXPECT_EQ(dialog->GetParent(), app.m_wizard);
                      EXPECT_TRUE(dialog->GetMessageDialogStyle() & wxICON_ERROR);
                      shown = dialog->GetMessage();
                      return wxID_OK;
                  }));
    EXPECT_TRUE(alive.fired) << "no event was processed while the flasher was silent";
    EXPECT_EQ(shown, "timeout occurred");
    expect_failure_page();
    EXPECT_NE(app.m_flasher, nullptr) << "the flasher of a failed run stays until the next run";
    let_it_paint();
    EXPECT_TRUE(take_screenshot(std::getenv("DISPLAY"), screenshot_path("flow-5-failed")));
}

TEST_F(UpdateRunTest, APlanFileWithoutItsConnectionFailsBeforeAnythingIsProgrammed)
{
    reach_programming_page();
    // The MCU file comes later in the plan; the run must not program the FPGA file first.
    app.m_identification["install"]["components"]["mcu"][0]["connection"] = "uart-nowhere";
    wxTEST_DIALOG(run_update(), ExpectMessage("Update failed", "No device connection found for uart-nowhere",
                                              wxICON_ERROR, wxID_OK, app.m_wizard));
    EXPECT_EQ(app.m_flasher, nullptr) << "a flasher was created before the plan was checked";
    EXPECT_EQ(label(app.m_heading_text), "") << "a file was started";
    expect_failure_page();
}

// Errors of the MCU file, the second of the plan: downloads that fail, local files ("file://") that do not
// match their digest or are not there, and locations without a scheme.
TEST_F(UpdateRunTest, FileErrorsKeepTheVersionsPageAndCacheNothing)
{
    json config = configuration();
    json& mcu = config["devices"]["RVT-A"]["firmware"]["1.3.0"]["components"]["mcu"][0];
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.2.0"))}));
    const std::filesystem::path cache = temp.path() / ("velmor-updater-" + std::to_string(::geteuid()));
    // Another release's image: there, readable, but not the file the digest names.
    const std::string other_local_file = "file://" + (served.path() / "fw/a-mcu-1.2.0.bin").string();
    const std::string missing_local_file = "file://" + (served.path() / "fw/missing.bin").string();

    const std::pair<std::string, std::string> cases[] = {
        {server->url("/status/404/fw/a-mcu-1.3.0.bin"), "md5 verification error after download"},
        {server->url("/fw/../../etc/passwd"),
         "Firmware location leads outside the download cache: " + server->url("/fw/../../etc/passwd")},
        {server->url("/fw/%2e%2e/x.bin"),
         "Firmware location leads outside the download cache: " + server->url("/fw/%2e%2e/x.bin")},
        {other_local_file, "md5 verification error"},
        {missing_local_file, "Cannot open file"},
        {"fw/a-mcu-1.3.0.bin", "In repository, file URL is missing path: fw/a-mcu-1.3.0.bin"},
        {"/fw/a-mcu-1.3.0.bin", "In repository, file URL is missing path: /fw/a-mcu-1.3.0.bin"},
    };
    for (const auto& [location, error] : cases) {
        SCOPED_TRACE(location);
        mcu["file"] = location;
        start(config);
        press(wxID_FORWARD);
        ASSERT_TRUE(on_page("versions"));
        wxTEST_DIALOG(press(wxID_FORWARD), ExpectMessage("File error", wxString::FromUTF8(error), wxICON_ERROR, wxID_OK));
        EXPECT_TRUE(on_page("versions"));
        // The FPGA file before it was verified and kept; nothing of the failed one is.
        EXPECT_TRUE(std::filesystem::exists(cache / "fw/a-fpga-1.3.0.bin"));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(cache))
            EXPECT_TRUE(entry.is_directory() || entry.path().filename() == "a-fpga-1.3.0.bin") << entry.path();
        app.m_wizard->Destroy();
        app.m_wizard = nullptr;
        app.m_pages.clear();
    }
}

// A local file, named by its path as written or in the percent-encoded form a file URL normally has (as
// libcurl reads it), is used where it is: nothing is downloaded or copied.
class LocalFileTest : public UpdateRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LocalFileTest, ALocalFileMatchingItsDigestIsUsedWhereItIs)
{
    const bool encoded = GetParam();
    const std::filesystem::path local = served.path() / (encoded ? "fw/My MCU #1 100%.bin" : "fw/a-mcu-1.3.0.bin");
    if (encoded)
        std::filesystem::copy_file(served.path() / "fw/a-mcu-1.3.0.bin", local);
    json config = configuration();
    config["devices"]["RVT-A"]["firmware"]["1.3.0"]["components"]["mcu"][0]["file"] =
        encoded ? file_url_from_path(local) : "file://" + local.string();
    reach_programming_page(config);
    app.DeletePendingEvents(); // the update run is another test's subject

    EXPECT_EQ(app.m_file_count, 2u);
    const json& entry = app.m_identification.at("install").at("components").at("mcu").at(0);
    EXPECT_TRUE(entry.at("update").get<bool>());
    std::error_code error;
    EXPECT_TRUE(std::filesystem::equivalent(entry.at("local_path").get<std::string>(), local, error))
        << entry.at("local_path") << " " << error.message();
    const std::filesystem::path cache = temp.path() / ("velmor-updater-" + std::to_string(::geteuid()));
    EXPECT_TRUE(std::filesystem::exists(cache / "fw/a-fpga-1.3.0.bin")) << "the downloaded file beside it";
    for (const auto& kept : std::filesystem::recursive_directory_iterator(cache))
        EXPECT_TRUE(kept.is_directory() || kept.path().filename() == "a-fpga-1.3.0.bin") << kept.path();
}

INSTANTIATE_TEST_SUITE_P(Locations, LocalFileTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("PercentEncoded") : std::string("AsWritten");
});

// The cache keeps an image by its URL's path: two files of one release with the same path on two servers
// would share one cache file, and the second download would replace the first one's verified image, so the
// first component would be programmed with the second one's file. The update refuses such a release.
TEST_F(UpdateRunTest, TwoFilesThatWouldShareACacheFileAreRefusedBeforeAnythingIsProgrammed)
{
    TempDir other_files;
    const std::string other_digest = md5_of_file(other_files.write("fw/image.bin", pattern_bytes(3000, 77)));
    LoopbackHttpServer other(other_files.path());
    const std::string digest = md5_of_file(served.write("fw/image.bin", pattern_bytes(3000, 78)));

    json config = configuration();
    json& components = config["devices"]["RVT-A"]["firmware"]["1.3.0"]["components"];
    components["fpga"][0]["file"] = server->url("/fw/image.bin");
    components["fpga"][0]["md5"] = digest;
    components["mcu"][0]["file"] = other.url("/fw/image.bin");
    components["mcu"][0]["md5"] = other_digest;
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.2.0"))}));
    start(config);
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));

    const std::filesystem::path cache = temp.path() / ("velmor-updater-" + std::to_string(::geteuid()));
    const std::string error = "The files " + server->url("/fw/image.bin") + " and " + other.url("/fw/image.bin") +
                              " of this release would share the cache file " + (cache / "fw/image.bin").string() +
                              "; the update cannot keep both";
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectMessage("File error", wxString::FromUTF8(error), wxICON_ERROR, wxID_OK));
    EXPECT_TRUE(on_page("versions"));
    EXPECT_EQ(md5_of_file(cache / "fw/image.bin"), digest); // the first file's image is still the one kept
}

TEST_F(UpdateRunTest, CancellingAStalledDownloadInItsWindowKeepsTheVersionsPageAndCachesNothing)
{
    json config = configuration();
    const std::string stalled = server->url("/stall-file/fw/a-mcu-1.3.0.bin");
    config["devices"]["RVT-A"]["firmware"]["1.3.0"]["components"]["mcu"][0]["file"] = stalled;
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.2.0"))}));
    start(config);
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));

    // The user presses Escape in the download window once it shows; the keyboard reaches it through the
    // private X server like a real key press.
    std::atomic<bool> pressed{false};
    std::thread user([&] {
        const std::string display = std::getenv("DISPLAY");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string found = run_with_display(display, "xdotool search --all --onlyvisible --name 'Downloading firmware'");
            const std::string window = found.substr(0, found.find('\n'));
            if (!window.empty()) {
                std::this_thread::sleep_for(1s);
                take_screenshot(display, screenshot_path("flow-download-progress"));
                run_with_display(display, "xdotool windowfocus --sync " + window + " key --clearmodifiers Escape");
                pressed = true;
                return;
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectMessage("File error", wxString::FromUTF8("Download cancelled: " + stalled),
                                                     wxICON_ERROR, wxID_OK));
    user.join();
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(on_page("versions"));
    const std::filesystem::path cache = temp.path() / ("velmor-updater-" + std::to_string(::geteuid()));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache))
        EXPECT_TRUE(entry.is_directory() || entry.path().filename() == "a-fpga-1.3.0.bin") << entry.path();
}

// The download window reads its Cancel button only while it is updated. A press made after the last report
// of a transfer, while the next file is checked against its digest, must still stop the update: the local
// file here is a FIFO, so the check waits, with the window on screen, until the test has pressed Escape and
// then writes the file's bytes.
TEST_F(UpdateRunTest, CancelPressedWhileAFileIsCheckedAfterTheLastDownloadReportStopsTheUpdate)
{
    const std::filesystem::path fifo = served.path() / "fw/mcu.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string bytes;
    {
        std::ifstream in(served.path() / "fw/a-mcu-1.3.0.bin", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(bytes.empty());
    json config = configuration();
    const std::string local = "file://" + fifo.string();
    config["devices"]["RVT-A"]["firmware"]["1.3.0"]["components"]["mcu"][0]["file"] = local;
    use_bridges(json::array({device("unit", 2, identity("RVT-A", "1.2.0"))}));
    start(config);
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));

    std::atomic<bool> pressed{false}, written{false}, done{false};
    std::thread user([&] {
        // The FPGA file is downloaded first; the check of the MCU file then opens the FIFO and waits.
        int writer = -1;
        while (!done && (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0)
            std::this_thread::sleep_for(20ms);
        if (writer < 0)
            return;
        const std::string display = std::getenv("DISPLAY");
        const std::string found = run_with_display(display, "xdotool search --all --onlyvisible --name 'Downloading firmware'");
        const std::string window = found.substr(0, found.find('\n'));
        if (!window.empty()) {
            run_with_display(display, "xdotool windowfocus --sync " + window + " key --clearmodifiers Escape");
            pressed = true;
            std::this_thread::sleep_for(300ms); // the key press waits in the program's input
        }
        ::fcntl(writer, F_SETFL, 0);
        written = ::write(writer, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(writer);
    });
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectMessage("File error", wxString::FromUTF8("Download cancelled: " + local),
                                                     wxICON_ERROR, wxID_OK));
    done = true;
    user.join();
    EXPECT_TRUE(pressed) << "the download window was not on screen while the local file was checked";
    EXPECT_TRUE(written);
    EXPECT_TRUE(on_page("versions"));
}

} // namespace

namespace {

// A flasher that runs a script on the worker thread.
class ScriptedFlasher : public IFlasher {
public:
    explicit ScriptedFlasher(std::function<bool(ScriptedFlasher&)> script) : m_script(std::move(script)) {}
    bool flash(const std::string&) override { return m_script(*this); }
    void report(State state, int progress) { m_progress_callback(state, progress, 0, 0, false); }

private:
    std::function<bool(ScriptedFlasher&)> m_script;
};

// A flash that ends right after a report that the GUI has just shown, so the GUI sees the flash done only
// when it next looks at the result: the gauge is full then too, not left at the value of that report.
TEST_F(UpdateRunTest, AFlashThatEndsRightAfterAReportFillsTheGauge)
{
    reach_programming_page();
    app.DeletePendingEvents(); // the queued update run: this test watches a flasher of its own
    const auto report_taken = [this] {
        std::lock_guard<std::mutex> lock(app.m_progress_mutex);
        return !app.m_progress_changed && app.m_state == IFlasher::Programming;
    };
    const auto flash_ended = [this] {
        std::lock_guard<std::mutex> lock(app.m_progress_mutex);
        return app.m_flash_finished;
    };
    // Runs on the GUI thread while it processes events. Once the report has been shown it holds the GUI
    // until the flash has ended, so the next thing the GUI does is to look at the result.
    std::atomic<bool> held{false};
    const auto hold_gui = [&] {
        if (held || !report_taken())
            return;
        held = true;
        while (!flash_ended())
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(200ms); // the worker's result is set just after it signals the end
    };
    app.m_flasher = std::make_unique<ScriptedFlasher>([&](ScriptedFlasher& flasher) {
        // Queued before the report, so it is waiting when the GUI processes events after showing it.
        wxTheApp->CallAfter(hold_gui);
        flasher.report(IFlasher::Programming, 0);
        while (!held) {
            wxTheApp->CallAfter(hold_gui);
            std::this_thread::sleep_for(5ms);
        }
        return true;
    });
    EXPECT_TRUE(app.WatchFlasher("image.bin", 0, "a scripted flash"));
    EXPECT_EQ(app.m_gauge->GetValue(), 1000);
}

// A report that the GUI cannot show fails the run while the flash goes on. The flash keeps its progress
// receiver until it has ended: a receiver swapped under a running flash races with the report in progress,
// and the reports still to come would be lost.
TEST_F(UpdateRunTest, AReportTheGuiCannotShowFailsTheRunOnlyAfterTheFlashHasEnded)
{
    reach_programming_page();
    app.DeletePendingEvents(); // the queued update run: this test watches a flasher of its own
    std::atomic<bool> flash_ended{false};
    app.m_flasher = std::make_unique<ScriptedFlasher>([&](ScriptedFlasher& flasher) {
        flasher.report(static_cast<IFlasher::State>(10), 0); // a state the progress line has no text for
        std::this_thread::sleep_for(300ms);                  // the GUI has failed by now and waits for the flash
        flasher.report(IFlasher::Programming, 777);
        flash_ended = true;
        return true;
    });
    EXPECT_THROW(app.WatchFlasher("image.bin", 0, "a scripted flash"), std::runtime_error);
    EXPECT_TRUE(flash_ended);
    std::lock_guard<std::mutex> lock(app.m_progress_mutex);
    EXPECT_EQ(app.m_progress, 777u);
    EXPECT_EQ(app.m_state, IFlasher::Programming);
}

} // namespace
