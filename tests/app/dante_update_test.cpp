// The whole wizard for a device with a Dante module, in network namespaces the test makes: the search finds
// the device on USB (virtual FT2232H bridge) and its module by mDNS (virtual Dante module), the connection
// check logs in by telnet, and the update programs the module's image through the real Dante flasher and
// its TFTP server.

#include "tests/app/modal_expectations.hpp"
#include "tests/app/wizard_flow_fixture.hpp"
#include "tests/support/dante_module_store.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/test_network.hpp"

#include <wx/timer.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class DanteUpdateTest : public WizardFlowTest {
protected:
    const std::string secret = "m0dule-secret";
    TempDir store; // where the virtual module keeps the image it received

    void TearDown() override
    {
        m_in_namespace.reset();
        WizardFlowTest::TearDown();
    }

    // Starts the virtual module (platform bkn3, announced by mDNS as an RVT-D-NET of Velmor) in a namespace
    // linked to the wizard's, with the `extra` options; the wizard's threads live in the wizard's namespace
    // from here on. Call after VELMOR_REQUIRE_TEST_NETWORK().
    void start_module(const std::vector<std::string>& extra)
    {
        m_network = std::make_unique<TestNetwork>(2);
        module_address = m_network->link(0, 1).second;
        std::vector<std::string> argv = m_network->exec_prefix(1);
        for (const std::string& argument :
             {std::string(VELMOR_BINARY_DIR "/sim/dante/virtual-dante-module"), std::string("--listen"), module_address,
              std::string("--port"), std::string("2323"), std::string("--platform"), std::string("bkn3"),
              std::string("--password"), secret, std::string("--store-dir"), store.path().string(),
              std::string("--mdns-address"), module_address, std::string("--mdns-mf"), std::string("Velmor"),
              std::string("--mdns-model"), std::string("RVT-D-NET"),
              // as a shell behind a telnetd answers: lines, marks and the prompt gathered into few segments
              std::string("--coalesce")})
            argv.push_back(argument);
        argv.insert(argv.end(), extra.begin(), extra.end());
        module = std::make_unique<ChildProcess>(argv);
        const auto ready = module->read_line(10s);
        ASSERT_TRUE(ready && ready->rfind("READY", 0) == 0) << "the virtual module did not start";
        m_in_namespace = std::make_unique<TestNetwork::ThreadGuard>(m_network->name(0));
    }

    // The next event line of the module that starts with one of `events`; the lines passed on the way go
    // to `seen`. Nothing when the module says none of them in time.
    std::optional<std::string> module_event(const std::vector<std::string>& events, std::vector<std::string>* seen = nullptr)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = module->read_line(1s);
            if (!line)
                continue;
            for (const std::string& event : events)
                if (line->rfind(event, 0) == 0)
                    return line;
            if (seen != nullptr)
                seen->push_back(*line);
        }
        return std::nullopt;
    }

    // The test configuration with the network search, RVT-D's module found by mDNS and logged in to at
    // its address, and RVT-D's files read from the served folder.
    json dante_configuration() const
    {
        json config = configuration();
        config["autoconnect"].push_back({{"id", "net-discovery"}, {"description", "Network"}, {"type", "mdns"},
                                         {"params", {{"SRV", "_netaudio-cmc._udp.local"}, {"TXT", {{"mf", "Velmor"}}},
                                                     {"timeout", "1000"}, {"max_timeout", "1000"}}},
                                         {"hint", "Looking for network devices..."}});
        json& dante = config["devices"]["RVT-D"];
        // The download server listens on the loopback of the test's own namespace: local files instead.
        for (auto& [component, files] : dante["firmware"]["1.0.0"]["components"].items())
            for (json& file : files)
                file["file"] = file_url_from_path(served.path() / "fw" / url_file_name(file["file"].get<std::string>()));
        dante["connections"].push_back({{"id", "net-discovery"}, {"description", "Network (mDNS)"},
                                        {"params", {{"SRV", "_netaudio-cmc._udp.local"},
                                                    {"TXT", {{"mf", "Velmor"}, {"model", "RVT-D(-NET)?"}}},
                                                    {"timeout", "1000"}}}});
        for (json& connection : dante["connections"])
            if (connection["id"] == "telnet-danteflash")
                connection["params"] = {{"hostname", "$IP"}, {"port", 2323}, {"username", "root"}, {"password", secret},
                                        {"tftp_port", 6969}, {"timeout", "3000"}};
        return config;
    }

    std::string stored_digest() const { return dante_module_stored_digest(store.path()); }

    std::string module_address;
    std::unique_ptr<ChildProcess> module;

private:
    std::unique_ptr<TestNetwork> m_network;
    std::unique_ptr<TestNetwork::ThreadGuard> m_in_namespace;
};

TEST_F(DanteUpdateTest, ModuleFoundByMdnsIsIdentifiedAndProgrammedThroughTheWizard)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    // The module's page names no version, so the update is judged by the image the module received.
    start_module({"--programming-pace-ms", "5", "--no-web-version"});
    use_bridges(json::array({device("unit", 2, identity("RVT-D", "0.9.0"))}));
    start(dante_configuration());

    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));
    EXPECT_EQ(app.m_variables["$IP"], module_address);
    EXPECT_EQ(app.m_identification.at("dante").at("hw"), "bkn3") << "the telnet check names the platform";
    for (const char* id : {"uart-cli", "uart-fpgaflash", "net-discovery", "telnet-danteflash"}) {
        const json* found = connection(app.m_identification, id);
        ASSERT_NE(found, nullptr) << id;
        EXPECT_EQ(found->at("status"), "ok") << id;
    }
    ASSERT_EQ(file_rows().size(), 2u);
    EXPECT_EQ(file_rows()[0], "x|Dante module firmware||1.0.0|d-dante-1.0.0.dnt");
    // Only the module this time.
    app.m_files_view->SetToggleValue(false, 1, 0);
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("programming"));
    EXPECT_EQ(app.m_file_count, 1u);
    app.ProcessPendingEvents();

    EXPECT_EQ(label(app.m_heading_text), "✅️ Update successful.");
    EXPECT_EQ(stored_digest(), digests.at("d-dante-1.0.0.dnt")) << "the module did not receive the image";
    const std::string log_text = [&] {
        std::ifstream in(temp.path() / "VelmorUpdater.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    EXPECT_NE(log_text.find("telnet login on the Dante module " + module_address), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find(secret), std::string::npos) << "the module's password reached the log";
}

// The device's reply may name its module by a plain value instead of an object with "fw" and "hw". The
// telnet check still records the platform and the version the module reports, instead of ending the search
// with a JSON type error.
TEST_F(DanteUpdateTest, AModuleTheDeviceNamesByAPlainValueIsStillIdentifiedByItsLogin)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    start_module({"--web-version", "1.0"});
    json reply = identity("RVT-D", "0.9.0");
    reply["dante"] = "4.2.1";
    use_bridges(json::array({device("unit", 2, reply)}));
    start(dante_configuration());

    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));
    EXPECT_EQ(app.m_identification.at("dante"), json({{"hw", "bkn3"}, {"fw", "1.0"}}));
    EXPECT_EQ(connection(app.m_identification, "telnet-danteflash")->at("status"), "ok");
    EXPECT_EQ(file_rows().at(0), "x|Dante module firmware|1.0|1.0.0|d-dante-1.0.0.dnt");
}

// Cancel while the module fetches its image from our TFTP server: the run ends cancelled, the module gives
// up the broken download and keeps the firmware it runs, and the next run from the versions page updates it.
TEST_F(DanteUpdateTest, CancelDuringTheModuleDownloadKeepsItsFirmwareAndTheNextRunUpdatesIt)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    // Slow enough that Cancel lands between the download marks (one per 61440 bytes on this platform).
    start_module({"--programming-pace-ms", "5", "--download-pace-ms", "10", "--web-version", "1.0"});
    std::string image = "RVT-D Dante module firmware\nVELMOR-DANTE-VERSION=1.1";
    image += '\0';
    image += pattern_bytes(600 * 1024, 41);
    const std::string digest = md5_of_file(served.write("fw/d-dante-1.1.dnt", image));
    json config = dante_configuration();
    config["devices"]["RVT-D"]["firmware"] = {
        {"1.1.0",
         {{"components",
           {{"dante", json::array({{{"file", file_url_from_path(served.path() / "fw" / "d-dante-1.1.dnt")},
                                    {"md5", digest}, {"version", "1.1"}, {"description", "Dante module firmware"},
                                    {"connection", "telnet-danteflash"}, {"method", "danteflasher"}}})}}}}}};
    use_bridges(json::array({device("unit", 2, identity("RVT-D", "0.9.0"))}));
    start(config);

    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("versions"));
    EXPECT_EQ(app.m_identification.at("dante").at("fw"), "1.0") << "the telnet check reads the module's version";
    ASSERT_EQ(file_rows(), (std::vector<std::string>{"x|Dante module firmware|1.0|1.1|d-dante-1.1.dnt"}));
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("programming"));

    // Cancel once the module has reported bytes of its download, as a user who changed their mind.
    int cancels = 0;
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const std::string state = label(app.m_state_text);
        if (cancels == 0 && state.rfind("Downloading...", 0) == 0 && state.find("(0 of") == std::string::npos &&
            button(wxID_CANCEL)->IsEnabled() && app.m_flasher != nullptr) {
            ++cancels;
            press(wxID_CANCEL);
        }
    });
    watch.Start(50);
    wxTEST_DIALOG(app.ProcessPendingEvents(),
                  ExpectMessage("Firmware update", "Update cancelled.", wxICON_WARNING, wxID_OK, app.m_wizard));
    watch.Stop();
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(on_page("programming"));
    EXPECT_EQ(app.m_flasher, nullptr);
    EXPECT_NE(label(app.m_heading_text), "✅️ Update successful.");
    EXPECT_TRUE(button(wxID_BACKWARD)->IsEnabled());

    // The module notices that the server went away and keeps its firmware.
    std::vector<std::string> before_error;
    EXPECT_TRUE(module_event({"DOWNLOAD-ERROR"}, &before_error)) << "the module never gave up the download";
    for (const std::string& line : before_error)
        EXPECT_NE(line.rfind("STORED", 0), 0u) << "the module stored the image of a cancelled run: " << line;
    EXPECT_FALSE(std::filesystem::exists(store.path() / "flash.md5"));

    // Again, to the end.
    press(wxID_BACKWARD);
    ASSERT_TRUE(on_page("versions"));
    press(wxID_FORWARD);
    ASSERT_TRUE(on_page("programming"));
    app.ProcessPendingEvents();
    EXPECT_EQ(label(app.m_heading_text), "✅️ Update successful.");
    EXPECT_EQ(stored_digest(), digest);
    EXPECT_NE(label(app.m_state_text).find("✅️ Dante module firmware: 1.1"), std::string::npos)
        << "the module's version after its restart: " << label(app.m_state_text);
    const auto restarted = module_event({"RESTARTED"});
    ASSERT_TRUE(restarted);
    EXPECT_EQ(*restarted, "RESTARTED web version 1.1");
}

// After the update the module is asked for its version again; one that never lets us in any more is not
// taken as confirmed. On loopback: a port nobody listens on refuses every login.
TEST_F(DanteUpdateTest, AModuleThatCannotBeAskedAfterTheUpdateIsAWarning)
{
    const int closed_port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return static_cast<int>(ntohs(address.sin_port));
    }();
    start();
    app.m_identification = {
        {"model", "RVT-D"},
        {"connections", json::array({{{"id", "telnet-danteflash"}, {"status", "ok"},
                                      {"params", {{"hostname", "127.0.0.1"}, {"port", closed_port}, {"username", "root"},
                                                  {"password", secret}, {"tftp_port", 0}, {"timeout", "1000"}}}}})},
        {"install",
         {{"components",
           {{"dante", json::array({{{"update", true}, {"method", "danteflasher"}, {"connection", "telnet-danteflash"},
                                    {"version", "1.1"}, {"description", "Dante module firmware"}}})}}}}}};
    EXPECT_FALSE(app.ConfirmInstalledVersions());
    EXPECT_EQ(label(app.m_heading_text), "⚠️ Update finished with warnings.");
    EXPECT_NE(label(app.m_state_text)
                  .find("⚠️ Dante module firmware: the module could not be asked for its version after the update: "),
              std::string::npos)
        << label(app.m_state_text);
    EXPECT_TRUE(button(wxID_FORWARD)->IsEnabled()) << "Finish stays disabled";
}

} // namespace
