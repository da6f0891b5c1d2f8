// The whole wizard for a device with a Dante module, in network namespaces the test makes: the search finds
// the device on USB (virtual FT2232H bridge) and its module by mDNS (virtual Dante module), the connection
// check logs in by telnet, and the update programs the module's image through the real Dante flasher and
// its TFTP server.

#include "tests/app/modal_expectations.hpp"
#include "tests/app/wizard_flow_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/test_network.hpp"

#include <fstream>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using DanteUpdateTest = WizardFlowTest;

TEST_F(DanteUpdateTest, ModuleFoundByMdnsIsIdentifiedAndProgrammedThroughTheWizard)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    TestNetwork network(2);
    const auto [local_address, module_address] = network.link(0, 1);
    TempDir store;
    const std::string secret = "m0dule-secret";
    std::vector<std::string> argv = network.exec_prefix(1);
    for (const std::string& argument :
         {std::string(VELMOR_BINARY_DIR "/sim/dante/virtual-dante-module"), std::string("--listen"), module_address,
          std::string("--port"), std::string("2323"), std::string("--platform"), std::string("bkn3"),
          std::string("--password"), secret, std::string("--store-dir"), store.path().string(),
          std::string("--programming-pace-ms"), std::string("5"), std::string("--mdns-address"), module_address,
          std::string("--mdns-mf"), std::string("Velmor"), std::string("--mdns-model"), std::string("RVT-D-NET")})
        argv.push_back(argument);
    ChildProcess module(argv);
    const auto ready = module.read_line(10s);
    ASSERT_TRUE(ready && ready->rfind("READY", 0) == 0) << "the virtual module did not start";

    // The wizard's threads (GUI and the workers it starts) live in namespace 0 from here on.
    TestNetwork::ThreadGuard in_namespace(network.name(0));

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
    use_bridges(json::array({device("unit", 2, identity("RVT-D", "0.9.0"))}));
    start(config);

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
    std::ifstream stored(store.path() / "flash.md5");
    std::string digest;
    stored >> digest;
    EXPECT_EQ(digest, digests.at("d-dante-1.0.0.dnt")) << "the module did not receive the image";
    const std::string log_text = [&] {
        std::ifstream in(temp.path() / "VelmorUpdater.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    EXPECT_EQ(log_text.find(secret), std::string::npos) << "the module's password reached the log";
}

} // namespace
