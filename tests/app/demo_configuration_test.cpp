// The demo's configuration as the demo program loads it: its model, connections and a firmware catalogue
// whose shipped files match their digests and are programmed by the real flasher of their component: the
// STM32 bootloader for the microcontroller, the SPI-flash programmer for the FPGA.

#include "config/builtin_config.hpp"
#include "config/curl_client.hpp"
#include "config/json_utils.hpp"
#include "config/repository.hpp"
#include "config/url_utils.hpp"
#include "flashers/flasher_factory.hpp"
#include "flashers/fpga_flasher.hpp"
#include "flashers/stm32_flasher.hpp"

#include <gtest/gtest.h>

#include <filesystem>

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
    EXPECT_EQ(connections.size(), 2u);
    EXPECT_TRUE(connections.count("uart-cli"));
    EXPECT_TRUE(connections.count("uart-fpgaflash"));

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
                EXPECT_EQ(json_text(entry.at("version")), version);
                const auto flasher = create_flasher(connections.at(entry.at("connection").get<std::string>()), entry);
                if (component == "mcu")
                    EXPECT_NE(dynamic_cast<Stm32Flasher*>(flasher.get()), nullptr);
                else
                    EXPECT_NE(dynamic_cast<FpgaFlasher*>(flasher.get()), nullptr);
                ++files;
            }
        }
    }
    EXPECT_EQ(files, 4);
}

} // namespace
