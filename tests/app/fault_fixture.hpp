#pragma once

// The whole wizard against devices that fail in the middle of an update: a board on the virtual FT2232H bridge
// whose STM32 (channel A, ROM bootloader and the application in its flash) and FPGA configuration flash
// (channel B) are programmed by the real flashers through the real libftdi, firmware served by the real HTTP
// server on loopback, and the program's log file in the test's temporary directory.

#include "app/log_file.hpp"
#include "config/curl_client.hpp"
#include "sim/ft2232h/emulator.hpp"
#include "tests/app/modal_expectations.hpp"
#include "tests/app/wizard_flow_fixture.hpp"
#include "tests/flashers/fpga_test_board.hpp"
#include "tests/flashers/stm32_test_images.hpp"

#include <spdlog/spdlog.h>
#include <wx/timer.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <functional>
#include <iterator>
#include <string>

class FaultEndToEndTest : public WizardFlowTest {
protected:
    using json = nlohmann::json;

    TempDir board_state; // the board's flash memories, kept across unplugging

    void SetUp() override
    {
        WizardFlowTest::SetUp();
        // The log file goes where TMPDIR now points, as at a program start.
        create_log_file_logger();
        unsigned seed = 40;
        for (const std::string version : {"1.2.0", "1.3.0"}) {
            serve("f-mcu-" + version + ".bin", app_image(8192, version, seed++));
            const Bytes fpga = fpga_image(version, 0x6000, seed++);
            serve("f-fpga-" + version + ".bin", std::string(fpga.begin(), fpga.end()));
        }
    }

    void TearDown() override
    {
        if (app.m_curl)
            app.m_curl->set_limits(CurlClient::Limits{});
        WizardFlowTest::TearDown();
        spdlog::drop("VelmorUpdater");
    }

    void serve(const std::string& name, const std::string& content)
    {
        digests[name] = md5_of_file(served.write("fw/" + name, content));
    }

    // The board "unit" at 1-2 running firmware 1.2.0, as it leaves the factory (the flash memories persist
    // in `board_state`, so plugging it in again later keeps what was programmed).
    // With `boot0` the board's BOOT0 strap is set: the microcontroller starts its bootloader, not its firmware.
    void plug_board(const json& mcu_faults = json::object(), const json& flash_faults = json::object(),
                    const std::filesystem::path& state_dir = {}, bool boot0 = false)
    {
        json mcu = {{"device", "stm32"},
                    {"product_id", "0x413"},
                    {"image", (served.path() / "fw/f-mcu-1.2.0.bin").string()},
                    {"boot0", boot0},
                    {"identity", {{"model", "RVT-F"}, {"fpga", {{"hw", 3}}}, {"mcu", {{"hw", "f4"}}}}}};
        if (!mcu_faults.empty())
            mcu["faults"] = mcu_faults;
        json flash = {{"device", "fpga-flash"},
                      {"chip", "W25Q32JV"},
                      {"pins", "bitbang"},
                      {"seed_image", (served.path() / "fw/f-fpga-1.2.0.bin").string()}};
        if (!flash_faults.empty())
            flash["faults"] = flash_faults;
        const json bridge = {{"name", "unit"}, {"bus", 1}, {"ports", {2}}, {"channel_a", mcu}, {"channel_b", flash}};
        ft2232h::Emulator::instance().configure({{"wire_timing", false}, {"bridges", json::array({bridge})}},
                                                state_dir.empty() ? board_state.path() : state_dir);
    }

    // The fixture's models and RVT-F: release 1.3.0 programs the FPGA flash and the STM32 with the real
    // flashers.
    json board_configuration() const
    {
        json config = configuration();
        const json usb = json::array({usb_connection("uart-cli", "USB (command interface)", "1"),
                                      usb_connection("uart-fpgaflash", "USB (FPGA flash)", "2")});
        const std::string version = "1.3.0";
        const json fpga = file_entry("f-fpga-" + version + ".bin", version, "FPGA configuration", "uart-fpgaflash",
                                     "fpgaflasher");
        const json mcu = file_entry("f-mcu-" + version + ".bin", version, "Microcontroller firmware", "uart-cli",
                                    "stm32flasher");
        config["devices"]["RVT-F"] = {
            {"connections", usb},
            {"firmware", {{version, {{"components", {{"fpga", json::array({fpga})}, {"mcu", json::array({mcu})}}}}}}}};
        return config;
    }

    std::filesystem::path cache_root() const
    {
        return temp.path() / ("velmor-updater-" + std::to_string(::geteuid()));
    }

    // Every file in the firmware cache is a served image under its own name, whole: nothing partial, nothing
    // that would be taken for a verified copy later. The cached names, relative to the cache.
    std::vector<std::string> expect_cache_verifies() const
    {
        std::vector<std::string> names;
        if (!std::filesystem::exists(cache_root()))
            return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(cache_root())) {
            if (entry.is_directory())
                continue;
            const std::string name = entry.path().filename().string();
            names.push_back(std::filesystem::relative(entry.path(), cache_root()).string());
            const auto digest = digests.find(name);
            if (digest == digests.end()) {
                ADD_FAILURE() << "the cache holds " << entry.path() << ", which was never served whole";
                continue;
            }
            EXPECT_EQ(md5_of_file(entry.path()), digest->second) << entry.path() << " does not match its digest";
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Greeting to programming page: the search, the connection checks, the versions page (its confirmation
    // answered with Continue when it asks one) and the downloads. The update run is queued, not started.
    void reach_programming_page(const json& config)
    {
        start(config);
        press(wxID_FORWARD);
        ASSERT_TRUE(on_page("versions")) << "the device was not found";
        leave_versions_page();
        ASSERT_TRUE(on_page("programming"));
    }

    void leave_versions_page()
    {
        if (app.m_confirmation.empty()) {
            press(wxID_FORWARD);
            return;
        }
        wxTEST_DIALOG(press(wxID_FORWARD), ExpectDialog<wxMessageDialog>([](wxMessageDialog* dialog) {
                          EXPECT_EQ(dialog->GetCaption(), "Confirm update");
                          return wxID_OK;
                      }));
    }

    // Runs the queued update to its end, which must be the "Update failed" box; its message.
    std::string run_update_to_failure()
    {
        EXPECT_TRUE(app.HasPendingEvents()) << "no update run was queued";
        std::string shown;
        wxTEST_DIALOG(app.ProcessPendingEvents(), ExpectDialog<wxMessageDialog>([&](wxMessageDialog* dialog) {
                          EXPECT_EQ(dialog->GetCaption(), "Update failed");
                          EXPECT_EQ(dialog->GetParent(), app.m_wizard);
                          EXPECT_TRUE(dialog->GetMessageDialogStyle() & wxICON_ERROR);
                          shown = dialog->GetMessage().utf8_string();
                          std::cout << "\"Update failed\" says: " << shown << std::endl;
                          return wxID_OK;
                      }));
        EXPECT_EQ(label(app.m_state_text), "❌️ Update failed.");
        EXPECT_NE(label(app.m_heading_text), "✅️ Update successful.");
        EXPECT_TRUE(app.m_log_link->IsShown()) << "the log file link is not shown";
        EXPECT_TRUE(button(wxID_BACKWARD)->IsEnabled());
        return shown;
    }

    // Runs the queued update to its end, which must be a success whose versions the device confirms.
    void run_update_to_success(const std::vector<std::string>& confirmed_lines)
    {
        EXPECT_TRUE(app.HasPendingEvents()) << "no update run was queued";
        app.ProcessPendingEvents();
        EXPECT_EQ(label(app.m_heading_text), "✅️ Update successful.") << label(app.m_state_text);
        for (const std::string& line : confirmed_lines)
            EXPECT_NE(label(app.m_state_text).find(line), std::string::npos) << label(app.m_state_text);
        EXPECT_EQ(app.m_flasher, nullptr);
    }

    std::string log_text() const
    {
        std::ifstream in(log_file_path());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// Runs `action` once, from the toolkit's timer, as soon as `ready` holds; looked at every 100 ms while the
// toolkit processes events (the update run does between progress reports).
class WhenReady {
public:
    WhenReady(std::function<bool()> ready, std::function<void()> action)
        : m_ready(std::move(ready)), m_action(std::move(action))
    {
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            if (fired || !m_ready())
                return;
            fired = true;
            m_timer.Stop();
            m_action();
        });
        m_timer.Start(100);
    }
    bool fired = false;

private:
    std::function<bool()> m_ready;
    std::function<void()> m_action;
    wxTimer m_timer;
};
