#pragma once

// The wizard with a configuration of three device models whose firmware is served by a real HTTP server on
// loopback, and the virtual FT2232H bridge under the real libftdi playing the devices on USB. The search
// has only the USB method, so no test traffic reaches a network.

#include "app/log_file.hpp"
#include "config/url_utils.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/discovery/virtual_devices.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <wx/collpane.h>
#include <wx/dataview.h>

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

class WizardFlowTest : public AppTest {
protected:
    using json = nlohmann::json;

    TempDir temp;   // the process's temporary directory during the test: log file and firmware cache
    TempDir served; // the download server's files
    std::unique_ptr<LoopbackHttpServer> server;
    std::map<std::string, std::string> digests; // served file name to MD5

    void SetUp() override
    {
        AppTest::SetUp();
        if (const char* value = std::getenv("TMPDIR"))
            m_saved_tmpdir = value;
        ::setenv("TMPDIR", temp.path().c_str(), 1);
        // As the program does at start: the log file, and the firmware cache beside it, in this test's
        // temporary directory, not wherever an earlier test left the logger.
        create_log_file_logger();
        app.m_variables.clear();
        app.m_model_overridden = false;
        use_bridges(json::array());
        unsigned seed = 1;
        for (const char* name : {"a-fpga-1.2.0.bin", "a-fpga-1.3.0.bin", "a-mcu-1.2.0.bin", "a-mcu-1.3.0.bin",
                                 "b-mcu-2.0.0.bin", "d-fpga-1.0.0.bin", "d-dante-1.0.0.dnt"})
            digests[name] = md5_of_file(served.write(std::string("fw/") + name, pattern_bytes(3000, seed++)));
        server = std::make_unique<LoopbackHttpServer>(served.path());
        // As OnInit binds it in the program.
        app.Bind(EVT_START_UPDATE, &App::OnStartUpdate, &app);
    }

    void TearDown() override
    {
        app.Unbind(EVT_START_UPDATE, &App::OnStartUpdate, &app);
        use_bridges(json::array());
        if (m_saved_tmpdir.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", m_saved_tmpdir.c_str(), 1);
        AppTest::TearDown();
    }

    json file_entry(const std::string& name, const std::string& version, const std::string& description,
                    const std::string& connection, const std::string& method = "demo") const
    {
        return {{"file", server->url("/fw/" + name)}, {"md5", digests.at(name)}, {"version", version},
                {"description", description}, {"connection", connection}, {"method", method}};
    }

    static json usb_connection(const std::string& id, const std::string& description, const std::string& interface)
    {
        return {{"id", id}, {"description", description}, {"method", "demo"},
                {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", interface}, {"timeout", "500"}}}};
    }

    // Three models: RVT-A (FPGA and MCU, releases 1.2.0 and 1.3.0, the FPGA files need board revision 2 or
    // later), RVT-B (MCU only) and RVT-D (FPGA and a Dante module reached by telnet).
    json configuration() const
    {
        json a_fpga_constraint = {{"fpga", {{"min", 2}}}};
        auto a_release = [&](const std::string& version) {
            json fpga = file_entry("a-fpga-" + version + ".bin", version, "FPGA configuration", "uart-fpgaflash");
            fpga["hw_constraint"] = a_fpga_constraint;
            return json{{"components",
                         {{"fpga", json::array({fpga})},
                          {"mcu", json::array({file_entry("a-mcu-" + version + ".bin", version,
                                                          "Microcontroller firmware", "uart-cli")})}}}};
        };
        const json usb = json::array({usb_connection("uart-cli", "USB (command interface)", "1"),
                                      usb_connection("uart-fpgaflash", "USB (FPGA flash)", "2")});
        json dante_connections = usb;
        dante_connections.push_back({{"id", "telnet-danteflash"}, {"description", "Dante module (telnet)"},
                                     {"method", "danteflasher"},
                                     {"params", {{"hostname", "$HOSTNAME"}, {"port", 23}, {"username", "root"},
                                                 {"password", "module-secret"}, {"tftp_port", 6969},
                                                 {"timeout", "1000"}}}});
        return {
            {"toolname", "Test Updater"},
            {"pages", standard_pages()},
            {"autoconnect",
             json::array({{{"id", "uart-*"}, {"description", "USB"}, {"type", "ftdi"},
                           {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", "*"}, {"timeout", "500"}}},
                           {"hint", "Looking for USB devices..."}}})},
            {"devices",
             {{"RVT-A", {{"connections", usb}, {"firmware", {{"1.2.0", a_release("1.2.0")}, {"1.3.0", a_release("1.3.0")}}}}},
              {"RVT-B",
               {{"connections", usb},
                {"firmware",
                 {{"2.0.0",
                   {{"components",
                     {{"mcu", json::array({file_entry("b-mcu-2.0.0.bin", "2.0.0", "Microcontroller firmware",
                                                       "uart-cli")})}}}}}}}}},
              {"RVT-D",
               {{"connections", dante_connections},
                {"firmware",
                 {{"1.0.0",
                   {{"components",
                     {{"dante", json::array({file_entry("d-dante-1.0.0.dnt", "1.0.0", "Dante module firmware",
                                                        "telnet-danteflash", "danteflasher")})},
                      {"fpga", json::array({file_entry("d-fpga-1.0.0.bin", "1.0.0", "FPGA configuration",
                                                       "uart-fpgaflash")})}}}}}}}}}}},
        };
    }

    static json identity(const std::string& model, const std::string& version)
    {
        return {{"model", model}, {"fpga", {{"fw", version}, {"hw", 3}}}, {"mcu", {{"fw", version}, {"hw", "f4"}}}};
    }

    // A bridge at 1-<port> whose channel A answers with `identity` (or with the extra settings given).
    static json device(const std::string& name, int port, const json& identity, json settings = json::object())
    {
        settings["identity"] = identity;
        return cli_bridge(name, 1, {port}, settings);
    }

    // The wizard of `config`, on screen at its first page.
    wxWizardPageSimple* start(const json& config)
    {
        wxWizardPageSimple* first = app.CreateWizard(config);
        app.PreparePageArea(first);
        app.m_wizard->ShowPage(first);
        app.m_wizard->Show();
        // The other pages' widgets, as the first paint of the wizard would build them.
        app.BuildPendingPages();
        return first;
    }
    wxWizardPageSimple* start() { return start(configuration()); }

    bool on_page(const char* id) const { return app.m_wizard->GetCurrentPage() == app.PageById(id); }

    std::string label(wxWindow* window) const { return window->GetLabel().utf8_string(); }

    // The label of the details pane as GTK shows it (the toolkit does not keep a changed label).
    std::string pane_label() const
    {
        // GTK's own accessor, from the libgtk-3 the toolkit loaded (its headers are not installed here); the
        // pane's native widget is a GtkExpander.
        using GetLabel = const char* (*)(void*);
        const auto get_label = reinterpret_cast<GetLabel>(::dlsym(RTLD_DEFAULT, "gtk_expander_get_label"));
        if (get_label == nullptr)
            return "(no GTK)";
        const char* text = get_label(app.m_details_pane->GetHandle());
        return text == nullptr ? std::string() : std::string(text);
    }

    // The file list as rows of "ticked|component|from|to|file".
    std::vector<std::string> file_rows() const
    {
        std::vector<std::string> rows;
        for (int row = 0; row < app.m_files_view->GetItemCount(); ++row) {
            std::string text = app.m_files_view->GetToggleValue(row, 0) ? "x" : "-";
            for (unsigned column = 1; column < 5; ++column) {
                text += '|';
                text += app.m_files_view->GetTextValue(row, column).utf8_string();
            }
            rows.push_back(text);
        }
        return rows;
    }

    // The first child window of `parent` of type T, or null.
    template <class T>
    static T* child_of(wxWindow* parent)
    {
        for (wxWindow* child : parent->GetChildren())
            if (auto* typed = dynamic_cast<T*>(child))
                return typed;
        return nullptr;
    }

    static const json* connection(const json& record, const std::string& id)
    {
        for (const json& entry : record.at("connections"))
            if (entry.at("id") == id)
                return &entry;
        return nullptr;
    }

private:
    std::string m_saved_tmpdir;
};
