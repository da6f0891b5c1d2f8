// The probe program links the system's shared libftdi; preloading the virtual bridge makes the unmodified
// library enumerate and identify virtual devices.

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <string>

namespace {

std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    std::array<char, 512> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe))
        output += chunk.data();
    ::pclose(pipe);
    return output;
}

} // namespace

TEST(VelmorProbe, IdentifiesPreloadedVirtualBridges)
{
    TempDir dir;
    const nlohmann::json bus = {
        {"bridges",
         {{{"name", "first"}, {"bus", 1}, {"ports", {2, 3}},
           {"channel_a", {{"device", "velmor-cli"}, {"identity", {{"model", "RVT-NET"}, {"web", {{"fw", "2.1"}}}}}}}},
          {{"name", "second"}, {"bus", 2}, {"ports", {1}}, {"channel_a", {{"device", "velmor-cli"}, {"silent", true}}}}}}};
    const auto config = dir.write("bus.json", bus.dump());
    // A sanitizer runtime must normally come first in the library list; the preloaded library goes before it.
    const std::string command = "ASAN_OPTIONS=verify_asan_link_order=0 VELMOR_FT2232H_CONFIG='"
                              + config.string() + "' LD_PRELOAD='" + VELMOR_FT2232H_LIBRARY + "' '"
                              + VELMOR_PROBE_PATH + "' 2>&1";
    const std::string output = run(command);

    EXPECT_NE(output.find("libftdi: /"), std::string::npos) << output;
    EXPECT_NE(output.find("libftdi1.so.2\n"), std::string::npos) << output;
    EXPECT_NE(output.find(std::string("libusb: ") + VELMOR_FT2232H_LIBRARY), std::string::npos) << output;
    EXPECT_NE(output.find("devices: 2\n"), std::string::npos) << output;
    EXPECT_NE(output.find("1-2.3: {\"model\":\"RVT-NET\",\"web\":{\"fw\":\"2.1\"}}\n"), std::string::npos) << output;
    EXPECT_NE(output.find("2-1: read_response(): timeout\n"), std::string::npos) << output;
    EXPECT_LT(output.find("1-2.3:"), output.find("2-1:")) << output;
}

// Without the preload the same program talks to the real USB stack and finds no virtual device.
TEST(VelmorProbe, WithoutPreloadTheRealStackIsUsed)
{
    const std::string output = run(std::string("'") + VELMOR_PROBE_PATH + "' 2>&1");
    EXPECT_NE(output.find("libusb: /"), std::string::npos) << output;
    EXPECT_EQ(output.find(VELMOR_FT2232H_LIBRARY), std::string::npos) << output;
}
