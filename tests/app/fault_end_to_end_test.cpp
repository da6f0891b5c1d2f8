// Faults in the middle of an update, through the whole wizard: the board on the virtual FT2232H bridge unplugged
// while the real STM32 and FPGA flashers program it, a download server that stalls mid-file, and a Dante
// module behind a user-space relay (netem's work, done in a namespace of its own) that loses, duplicates and
// reorders datagrams, or a module that is killed, cut off, falls silent or reports its download broken off.
// Each failure must say what went wrong without hanging, leave only verified images in the cache, and leave
// a device that the next run of the wizard updates.

#include "flashers/flasher_factory.hpp"
#include "tests/app/fault_fixture.hpp"
#include "tests/support/dante_module_store.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/lossy_link.hpp"
#include "tests/support/test_network.hpp"

#include <algorithm>
#include <optional>
#include <sstream>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a hang shows as minutes, a slow machine as seconds.
constexpr auto kNoHang = 120s;

bool logged_together(const std::string& log, const std::vector<std::string>& parts)
{
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) { return line.find(part) != std::string::npos; }))
            return true;
    return false;
}

const std::vector<std::string> kBothConfirmed = {"✅️ FPGA configuration: 1.3.0", "✅️ Microcontroller firmware: 1.3.0"};

struct UnplugCase {
    const char* flasher;
    const char* component;
    json mcu_faults;
    json flash_faults;
    std::string description; // of the file whose programming is cut short
    std::string connection;
    std::string message_start;
    // The firmware is cut short before its first instruction, so the microcontroller runs nothing and answers
    // nothing: the wizard cannot identify the board until the firmware is written again with BOOT0 set.
    bool silent_until_rescued = false;
};

// The bridge leaves the bus while a flasher writes. The run stops at that file with the flasher's own account
// of it, and once the board is plugged in again (for the microcontroller: rescued in its bootloader first) a
// new run of the program finds it and updates it.
TEST_F(FaultEndToEndTest, UnplugMidFlashFailsClearlyAndTheNextRunAfterReplugUpdates)
{
    const UnplugCase cases[] = {
        {"fpgaflasher", "fpga", json::object(), {{"unplug_after_page_programs", 3}}, "FPGA configuration", "uart-fpgaflash",
         "The FTDI USB device was disconnected while flashing the FPGA; its configuration may be incomplete. "
         "Connect the device and flash it again."},
        {"stm32flasher", "mcu", {{"unplug_after_writes", 2}}, json::object(), "Microcontroller firmware", "uart-cli",
         "The FTDI USB device was disconnected while flashing the microcontroller; its firmware may be incomplete. "
         "Connect the device and flash it again. (Failed to", true},
    };
    for (const UnplugCase& c : cases) {
        SCOPED_TRACE(c.flasher);
        std::filesystem::remove_all(cache_root());
        TempDir state;
        plug_board(c.mcu_faults, c.flash_faults, state.path());
        reach_programming_page(board_configuration());

        const auto started = Clock::now();
        const std::string message = run_update_to_failure();
        EXPECT_LT(Clock::now() - started, kNoHang);
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
        EXPECT_TRUE(logged_together(log_text(), {"programming " + c.description, "\"" + c.connection + "\"",
                                                 "\"" + std::string(c.flasher) + "\"", "failed: "}))
            << "the log does not say which file and connection failed";
        EXPECT_EQ(expect_cache_verifies(), (std::vector<std::string>{"fw/f-fpga-1.3.0.bin", "fw/f-mcu-1.3.0.bin"}));

        ft2232h::Emulator::instance().replug("unit");
        close_wizard();
        if (c.silent_until_rescued) {
            start(board_configuration());
            wxTEST_DIALOG(press(wxID_FORWARD), ExpectDialog<wxMessageDialog>([](wxMessageDialog* dialog) {
                              EXPECT_EQ(dialog->GetCaption(), "Unable to read device identification");
                              return wxID_CANCEL;
                          }));
            close_wizard();
            // The rescue: BOOT0 set, the firmware written again by the same flasher, BOOT0 released.
            plug_board(json::object(), json::object(), state.path(), true);
            const json connection = {
                {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", 1}, {"location", "1-2"}}}};
            EXPECT_TRUE(create_flasher(connection, {{"method", "stm32flasher"}})
                            ->flash((served.path() / "fw/f-mcu-1.2.0.bin").string()));
            plug_board(json::object(), json::object(), state.path());
        }
        reach_programming_page(board_configuration());
        // Found again, and the component that was cut short does not pass for updated.
        const json& found = app.m_detected_identification;
        EXPECT_EQ(found.value("model", ""), "RVT-F");
        EXPECT_NE(found.value(c.component, json::object()).value("fw", ""), "1.3.0") << found.dump();
        run_update_to_success(kBothConfirmed);
        expect_cache_verifies();
        close_wizard();
    }
}

// The server sends half of a file and then nothing: no user presses Cancel, the download gives up after the
// stall limit with a "File error", nothing of that file is cached, and the next Next, with the server well
// again, updates the device.
TEST_F(FaultEndToEndTest, AServerStallingMidFileFailsAfterTheStallLimitAndTheNextTryUpdates)
{
    plug_board();
    json config = board_configuration();
    config["devices"]["RVT-F"]["firmware"]["1.3.0"]["components"]["mcu"][0]["file"] =
        server->url("/stall-once/fw/f-mcu-1.3.0.bin");
    start(config);
    CurlClient::Limits limits;
    limits.stall_time = 2s;
    app.m_curl->set_limits(limits);
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));

    const auto started = Clock::now();
    wxTEST_DIALOG(press(wxID_FORWARD),
                  ExpectMessage("File error", "Download failed: Timeout was reached", wxICON_ERROR, wxID_OK));
    EXPECT_LT(Clock::now() - started, kNoHang);
    EXPECT_TRUE(on_page("versions"));
    EXPECT_EQ(expect_cache_verifies(), std::vector<std::string>{"fw/f-fpga-1.3.0.bin"});

    leave_versions_page();
    ASSERT_TRUE(on_page("programming"));
    run_update_to_success(kBothConfirmed);
    EXPECT_EQ(expect_cache_verifies(),
              (std::vector<std::string>{"fw/f-fpga-1.3.0.bin", "stall-once/fw/f-mcu-1.3.0.bin"}));
}

constexpr int kWizardSide = 0, kRelay = 1, kModuleSide = 2;
const std::string kModuleSecret = "m0dule-secret";

// The wizard's threads and its HTTP server in one namespace, the virtual Dante module in another, and the
// relay between them; the device itself on USB (virtual bridge, command interface only).
class DanteFaultTest : public FaultEndToEndTest {
public:
    // Public for the fault table's actions.
    std::unique_ptr<TestNetwork> network;
    std::unique_ptr<LossyLink> link;
    std::unique_ptr<TestNetwork::ThreadGuard> inside;
    std::unique_ptr<ChildProcess> module;
    TempDir store;              // the module's firmware partition
    std::string working_digest; // of the firmware it runs before the update

protected:
    void SetUp() override
    {
        FaultEndToEndTest::SetUp();
        VELMOR_REQUIRE_TEST_NETWORK();
        network = std::make_unique<TestNetwork>(3);
        link = std::make_unique<LossyLink>(*network, kWizardSide, kRelay, kModuleSide, LinkFaults{});
        working_digest = md5_of_file(store.write("flash.bin", pattern_bytes(120000, 70)));
        reset_module_firmware();
        // Large enough for a few progress marks (61440 bytes each) and a hundred TFTP blocks.
        serve("d-dante-1.0.0.dnt", pattern_bytes(150000, 71));
        inside = std::make_unique<TestNetwork::ThreadGuard>(network->name(kWizardSide));
        server = std::make_unique<LoopbackHttpServer>(served.path());
        use_bridges(json::array({device("unit", 2, identity("RVT-D", "0.9.0"))}));
    }

    void TearDown() override
    {
        FaultEndToEndTest::TearDown();
        module.reset();
        server.reset();
        inside.reset();
        link.reset();
        network.reset();
    }

public:
    void reset_module_firmware() const { store.write("flash.md5", working_digest + "\n"); }

    void start_module(const std::vector<std::string>& extra = {})
    {
        module.reset();
        std::vector<std::string> argv = network->exec_prefix(kModuleSide);
        const std::vector<std::string> arguments = {
            VELMOR_BINARY_DIR "/sim/dante/virtual-dante-module", "--listen", link->address_b(), "--port", "2323",
            "--platform", "bkn3", "--hostname", "mod1", "--password", kModuleSecret, "--store-dir", store.path().string(),
            "--programming-pace-ms", "5", "--coalesce",
            // The test images carry no version stamp: the module names no version after its restart, so the
            // read-back after the run has nothing to compare (the stored digest shows what it received).
            "--no-web-version"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        module = std::make_unique<ChildProcess>(argv);
        const auto ready = module->read_line(10s);
        ASSERT_TRUE(ready && ready->rfind("READY", 0) == 0) << "the virtual module did not start";
    }

protected:
    // RVT-D with only its Dante file; the module is reached at its address on the relayed link. The flasher
    // gives up when the module says nothing for `silence_ms`.
    json dante_configuration(const std::string& silence_ms = "3000") const
    {
        json config = configuration();
        json& dante = config["devices"]["RVT-D"];
        dante["firmware"]["1.0.0"]["components"].erase("fpga");
        for (json& connection : dante["connections"])
            if (connection["id"] == "telnet-danteflash")
                connection["params"] = {{"hostname", link->address_b()}, {"port", 2323}, {"username", "root"},
                                        {"password", kModuleSecret}, {"tftp_port", 6969}, {"timeout", silence_ms}};
        return config;
    }

    std::string stored_digest() const { return dante_module_stored_digest(store.path()); }
};

// 10 % of the TFTP datagrams lost, 5 % duplicated, 5 % held back and overtaken, in both directions: the
// module still stores exactly the catalogue's image.
TEST_F(DanteFaultTest, UpdateThroughALossyLinkStoresTheCatalogueImage)
{
    // The module asks the server for a 1 s time-out and waits 11 s for a lost block before it gives up, so
    // the server's resends after 1, 3 and 7 s (its back-off) can make a block good that was lost three times.
    // (With the module's default of 2.1 s, a block lost twice, which happens in most transfers of this size
    // at 10 % loss, ends the download before the second resend comes.)
    start_module({"--tftp-retry-ms", "1600"});
    // Between two progress marks (61440 bytes) a lossy link costs the download many resends of a second.
    reach_programming_page(dante_configuration("30000"));
    LinkFaults faults;
    faults.drop = 0.10;
    faults.duplicate = 0.05;
    faults.reorder = 0.05;
    faults.seed = 7;
    link->set_faults(faults);
    link->reset_counts();
    const auto started = Clock::now();
    run_update_to_success({"Dante module firmware"});
    EXPECT_LT(Clock::now() - started, kNoHang);
    link->set_faults(LinkFaults{});
    EXPECT_EQ(stored_digest(), digests.at("d-dante-1.0.0.dnt"));
    if (HasFailure())
        std::cout << "The program's log:\n" << log_text();
    const LinkCounts to_module = link->a_to_b(), from_module = link->b_to_a();
    EXPECT_GT(to_module.dropped + from_module.dropped, 0u) << "nothing was lost on the way";
    EXPECT_GT(to_module.duplicated + from_module.duplicated, 0u) << "nothing was duplicated on the way";
    EXPECT_GT(to_module.delayed + from_module.delayed, 0u) << "nothing was reordered on the way";
}

struct DanteFault {
    const char* name;
    std::vector<std::string> module_switches;
    // Done 800 ms into the download (empty: the module's own fault acts).
    std::function<void(DanteFaultTest&)> strike;
    std::vector<std::string> messages; // any of these
    // Makes the module reachable again for the next run.
    std::function<void(DanteFaultTest&)> recover;
};

LinkFaults cable_pulled()
{
    LinkFaults cut;
    cut.drop = 1.0;
    cut.all_ip = true;
    return cut;
}

// The module goes away or falls silent while it downloads: the run ends in "Update failed" with the
// telnet client's account of it, the module keeps the firmware it had, and the next run updates it.
TEST_F(DanteFaultTest, AModuleLostMidDownloadFailsClearlyAndTheNextRunUpdatesIt)
{
    const DanteFault cases[] = {
        {"module killed",
         {"--download-pace-ms", "40"},
         [](DanteFaultTest& t) { t.module->terminate(); },
         // The kernel closes the module's end; a reset instead of the closing handshake is as good.
         {"connection has been closed.", "recv() failed: Connection reset by peer"},
         [](DanteFaultTest& t) { t.start_module(); }},
        {"cable pulled",
         {"--download-pace-ms", "40"},
         [](DanteFaultTest& t) { t.link->set_faults(cable_pulled()); },
         {"timeout occurred"},
         [](DanteFaultTest& t) { t.link->set_faults(LinkFaults{}); }},
        {"module's download breaks off",
         {"--fault", "download-error"},
         nullptr,
         {"The Dante module could not download the image: Download failed: tftp: connection lost"},
         [](DanteFaultTest& t) { t.start_module(); }},
        {"module silent mid-download",
         {"--fault", "silence-mid-download"},
         nullptr,
         {"timeout occurred"},
         [](DanteFaultTest& t) { t.start_module(); }},
    };
    for (const DanteFault& c : cases) {
        SCOPED_TRACE(c.name);
        reset_module_firmware();
        start_module(c.module_switches);
        reach_programming_page(dante_configuration());

        std::optional<Clock::time_point> downloading;
        WhenReady strike(
            [&] {
                if (!downloading && label(app.m_state_text).rfind("Downloading...", 0) == 0)
                    downloading = Clock::now();
                return c.strike && downloading && Clock::now() - *downloading > 800ms;
            },
            [&] { c.strike(*this); });
        const auto started = Clock::now();
        const std::string message = run_update_to_failure();
        EXPECT_LT(Clock::now() - started, kNoHang);
        EXPECT_EQ(strike.fired, static_cast<bool>(c.strike)) << "the download never started";
        EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), message), c.messages.end()) << message;
        EXPECT_TRUE(logged_together(log_text(), {"programming Dante module firmware", "\"telnet-danteflash\"",
                                                 "failed: " + message}))
            << "the log does not say which file and connection failed";
        EXPECT_EQ(stored_digest(), working_digest) << "the module's firmware changed";
        EXPECT_EQ(expect_cache_verifies(), std::vector<std::string>{"fw/d-dante-1.0.0.dnt"});

        c.recover(*this);
        close_wizard();
        reach_programming_page(dante_configuration());
        run_update_to_success({"Dante module firmware"});
        EXPECT_EQ(stored_digest(), digests.at("d-dante-1.0.0.dnt"));
        close_wizard();
    }
}

} // namespace
