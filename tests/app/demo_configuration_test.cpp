// The demo's configuration as the demo program loads it: its model, connections and a firmware catalogue
// whose shipped files match their digests and are programmed by the real flasher of their component: the
// STM32 bootloader for the microcontroller, the SPI-flash programmer for the FPGA, the Dante flasher for the
// module, whose images carry the version stamp that the (virtual) module reports after its restart.

#include "config/builtin_config.hpp"
#include "config/curl_client.hpp"
#include "config/json_utils.hpp"
#include "config/repository.hpp"
#include "config/url_utils.hpp"
#include "flashers/dante_flasher.hpp"
#include "flashers/flasher_factory.hpp"
#include "flashers/fpga_flasher.hpp"
#include "flashers/stm32_flasher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using json = nlohmann::json;

TEST(DemoConfigurationTest, DescribesTheDemoDeviceWithVerifiableFilesForTheRealFlashers)
{
    Repository repository;
    repository.load(std::make_shared<CurlClient>(), json::parse(builtin_config_text, nullptr, true, true), 2);
    const json& document = repository.document();
    EXPECT_EQ(json_text(document.value("toolname", json())), "Velmor Updater (demo)");
    ASSERT_TRUE(document.at("pages").is_array());
    EXPECT_EQ(document.at("pages").size(), 3u);

    const json& device = repository.devices().at("VELMOR-DEMO");
    std::map<std::string, json> connections;
    for (const json& connection : device.at("connections"))
        connections[connection.at("id").get<std::string>()] = connection;
    EXPECT_EQ(connections.size(), 4u);
    for (const char* id : {"uart-cli", "uart-fpgaflash", "net-discovery", "telnet-danteflash"})
        EXPECT_TRUE(connections.count(id)) << id;
    // The module is reached at the address its mDNS answer gives, with the password of this configuration.
    const json& telnet = connections["telnet-danteflash"].at("params");
    EXPECT_EQ(telnet.at("hostname"), "$IP");
    EXPECT_FALSE(json_text(telnet.at("password")).empty());

    int files = 0;
    for (const auto& [version, release] : device.at("firmware").items()) {
        for (const auto& [component, entries] : release.at("components").items()) {
            for (const json& entry : entries) {
                const std::string location = entry.at("file").get<std::string>();
                SCOPED_TRACE(location);
                ASSERT_TRUE(is_file_url(location));
                const std::filesystem::path path = url_path(location);
                ASSERT_TRUE(std::filesystem::is_regular_file(path));
                EXPECT_EQ(md5_of_file(path), json_text(entry.at("md5")));
                const auto flasher = create_flasher(connections.at(entry.at("connection").get<std::string>()), entry);
                if (component == "dante") {
                    EXPECT_NE(dynamic_cast<DanteFlasher*>(flasher.get()), nullptr);
                    // The module's web page gives two-part versions; the image is stamped with its own.
                    const std::string file_version = json_text(entry.at("version"));
                    EXPECT_EQ(file_version, version.substr(0, version.rfind('.')));
                    std::ifstream in(path, std::ios::binary);
                    const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                    EXPECT_NE(image.find(std::string("VELMOR-DANTE-VERSION=") + file_version + '\0'), std::string::npos);
                } else {
                    EXPECT_EQ(json_text(entry.at("version")), version);
                    if (component == "mcu")
                        EXPECT_NE(dynamic_cast<Stm32Flasher*>(flasher.get()), nullptr);
                    else
                        EXPECT_NE(dynamic_cast<FpgaFlasher*>(flasher.get()), nullptr);
                }
                ++files;
            }
        }
    }
    EXPECT_EQ(files, 6);
}

} // namespace
