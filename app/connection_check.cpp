/*
 * Decides whether the connections a device's model needs are there and asks the user about missing
 * ones. CheckRequiredConnections takes a search record on the GUI thread, lays the connections the
 * search found over the model's required list, and has those not yet "ok" tested by
 * CheckConnection on a worker thread, one after the other. The outcome lands in m_identification,
 * which the Dante test also writes to, and the firmware lookup reads it last. Variables such as
 * $HOSTNAME have to be in m_variables before, because the connection parameters are substituted
 * from there.
 */
#include "app/app.hpp"

#include "app/configuration_access.hpp"
#include "app/worker_wait.hpp"
#include "config/json_utils.hpp"
#include "config/log.hpp"
#include "discovery/mdns.hpp"
#include "discovery/velmor_ftdi_device.hpp"
#include "flashers/dante_flasher.hpp"

#include <wx/progdlg.h>

#include <iostream>

namespace {

using json = nlohmann::json;

std::string status_of(const json& connection)
{
    // A required connection that the search did not find may carry no status; "unknown" is neither
    // "ok" nor "failed", so it still gets tested.
    const json& status = member(connection, "status");
    return status.is_null() ? "unknown" : json_text(status);
}

// Asks Retry, Ignore or Cancel; the answer as the toolkit gives it.
int ask_retry_ignore_cancel(wxWindow* parent, const wxString& caption, const wxString& message)
{
    wxMessageDialog dialog(parent, message, caption, wxYES_NO | wxCANCEL | wxICON_ERROR);
    // The labels sit on the standard buttons, so callers read wxID_YES as Retry, wxID_NO as Ignore
    // and wxID_CANCEL as Cancel.
    dialog.SetYesNoCancelLabels("Retry", "Ignore", "Cancel");
    return dialog.ShowModal();
}

void show_again(wxProgressDialog* progress)
{
    if (progress != nullptr) {
        progress->Show();
        progress->Raise();
    }
}

// Opens the bridge at the stored USB location and requests its identification; the content is
// dropped, as getting an answer is the proof. A missing vid, pid or interface throws to the
// caller, while a failure of the device itself ends as false.
bool check_uart(const json& params, int timeout_ms)
{
    const int vid = json_utils::to<int>(params.at("vid"));
    const int pid = json_utils::to<int>(params.at("pid"));
    const int interface = json_utils::to<int>(params.at("interface"));
    // run_usb_method stores the location with each bridge it finds, so a connection without one
    // has no bridge to open.
    if (!params.contains("location")) {
        std::cout << "USB not connected";
        return false;
    }
    const std::string location = json_text(params.at("location"));
    try {
        VelmorFtdiDevice device(vid, pid, interface, location);
        device.m_timeout_ms = timeout_ms;
        device.identify();
        return true;
    } catch (const VelmorFtdiDevice::NotFoundError& error) {
        std::cout << "No UART device found: " << error.what();
    } catch (const VelmorFtdiDevice::TimeoutError& error) {
        std::cout << "UART found, but timeout (not powered up/not programmed?): " << error.what();
    } catch (const VelmorFtdiDevice::CommunicationError& error) {
        std::cout << "Comm Error on UART: " << error.what();
    } catch (const std::exception& error) {
        // Handlers are tried in order, so this general one has to stay last for the specific
        // messages above to be reached.
        std::cout << error.what();
    }
    return false;
}

} // namespace

// An id that no branch below names counts as connected, because the result starts as true. The
// caller's timeout_ms reaches the USB test alone; the network and telnet tests take their timeouts
// from the connection's own params.
bool App::CheckConnection(json connection, int timeout_ms)
{
    const std::string id = json_text(member(connection, "id"));
    const json& params = member(connection, "params");
    bool result = true;
    if (id == "uart-cli") {
        result = check_uart(params, timeout_ms);
        VELMOR_LOG_INFO("check of the command interface at USB location \"{}\": {}",
                        json_text(member(params, "location")), result ? "ok" : "failed");
    } else if (id == "net-discovery") {
        const int timeout = json_utils::to<int>(params.at("timeout"));
        const int max_timeout = params.contains("max_timeout") ? json_utils::to<int>(params.at("max_timeout")) : timeout;
        result = !mdns_query_repeated(params.at("SRV").get<std::string>(), txt_filter_of(params), timeout, max_timeout)
                      .empty();
        VELMOR_LOG_INFO("check of the network announcement {}: {}", json_text(params.at("SRV")),
                        result ? "ok" : "failed");
    } else if (id == "telnet-danteflash") {
        const std::string hostname = params.at("hostname").get<std::string>();
        // The variable's name still standing here means the substitution had no value for it, so
        // there is no host to log in to.
        if (hostname == "$HOSTNAME") {
            VELMOR_LOG_INFO("telnet check skipped: no network device gave a host name");
            return false;
        }
        const int port = json_utils::to<int>(params.at("port"));
        // Built before the try block, so a missing or unreadable parameter throws to the caller
        // instead of counting as a failed login.
        DanteFlasher dante(hostname, port, params.at("username").get<std::string>(),
                           params.at("password").get<std::string>(), json_utils::to<int>(params.at("tftp_port")),
                           static_cast<std::int64_t>(std::stoul(params.at("timeout").get<std::string>(), nullptr, 10)));
        try {
            dante.connect();
            // Written from this worker while the GUI thread only polls for its end.
            json& module = component_entry(m_identification, "dante");
            module["hw"] = dante.platform_name();
            // The module's web page names the firmware it runs; the versions page shows it as installed,
            // unless the device's own identification already did.
            if (!dante.web_version().empty() && !module.contains("fw"))
                module["fw"] = dante.web_version();
            VELMOR_LOG_INFO("telnet login on the Dante module {}:{} as {}: platform {}, web version \"{}\"", hostname,
                            port, json_text(params.at("username")), dante.platform_name(), dante.web_version());
        } catch (const std::runtime_error& error) {
            std::cout << error.what();
            VELMOR_LOG_WARN("telnet login on the Dante module {}:{} as {} failed: {}", hostname, port,
                            json_text(params.at("username")), error.what());
            result = false;
        }
    }
    return result;
}

App::IdentifyResult App::CheckRequiredConnections(const json& record, wxProgressDialog* progress)
{
    // Has to happen before the tests: the Dante test adds its platform and firmware to
    // m_identification, and a later assignment would wipe them out.
    m_identification = record;
    // The questions open above the search window when there is one. The cast gives both branches a
    // common pointer type, which the conditional operator needs.
    wxWindow* parent = progress != nullptr ? static_cast<wxWindow*>(progress) : m_wizard;
    const std::string model = json_text(member(record, "model"));

    IdentifyResult result = Ok;
    if (model.empty()) {
        // Without a model there is no device entry to say what is required, so nothing is tested
        // and the user decides alone.
        VELMOR_LOG_WARN("a device answered but its identification could not be read");
        const int answer = ask_retry_ignore_cancel(
            parent, "Unable to read device identification",
            "A device was found but the identification could not be read.\n\nPossible causes:\n"
            "- The device is not powered up\n- The device is blank or has an incompatible firmware\n\n"
            "Make sure the device is switched on.");
        show_again(progress);
        result = answer == wxID_CANCEL ? Cancel : answer == wxID_YES ? Retry : answer == wxID_NO ? Ignore : Ok;
    } else {
        const json& entry = member(m_repository.devices(), model.c_str());
        json required = member(entry, "connections").is_array() ? member(entry, "connections") : json::array();
        // Found values replace required ones key by key, and "params" is replaced as a whole. If
        // "uart-cli" and "telnet-danteflash" are required and the search found "uart-cli", that
        // one takes over status "ok" and its USB location, and only the telnet login is left to
        // test.
        for (json& connection : required)
            for (const json& found : member(record, "connections"))
                if (member(found, "id") == member(connection, "id"))
                    for (const auto& [key, value] : found.items())
                        connection[key] = value;

        wxString missing;
        for (json& connection : required) {
            if (status_of(connection) == "ok")
                continue;
            const wxString description = wxString::FromUTF8(json_text(member(connection, "description")));
            // Lives for one pass of the loop, so the cursor is normal again when the question
            // about missing connections appears.
            wxBusyCursor busy;
            show_again(progress);
            // The worker gets its own substituted copy; the entry in the required list keeps its
            // variables and receives just the status.
            const json substituted = substitute_variables(connection, m_variables);
            VELMOR_LOG_INFO("checking connection \"{}\" ({})", json_text(member(connection, "id")),
                            description.utf8_string());
            const bool ok = run_on_worker<bool>([this, substituted] { return CheckConnection(substituted, 1000); },
                                                [&] {
                                                    if (progress != nullptr) {
                                                        progress->Raise();
                                                        progress->Pulse("Checking connection: " + description);
                                                    }
                                                });
            connection["status"] = ok ? "ok" : "failed";
            if (!ok)
                missing += "\n- " + description;
        }

        if (!missing.empty()) {
            VELMOR_LOG_WARN("missing connections:{}", missing.utf8_string());
            const int answer = ask_retry_ignore_cancel(
                parent, "Missing connections",
                "Not all required device connections are established.\nPlease check and retry:" + missing);
            show_again(progress);
            if (answer == wxID_YES) {
                result = Retry;
            } else if (answer == wxID_NO) {
                // Only tests that failed become "ignored"; connections that are "ok" keep their
                // status in the stored list.
                for (json& connection : required)
                    if (status_of(connection) == "failed")
                        connection["status"] = "ignored";
                result = Ignore;
            } else if (answer == wxID_CANCEL) {
                result = Cancel;
            }
        }
        // A model the configuration does not know requires nothing, but the connections the search found
        // stay: an override to the right model needs them (the USB location of the command interface).
        if (entry.is_object())
            m_identification["connections"] = required;
        else
            VELMOR_LOG_WARN("model \"{}\" has no device entry; the connections found are kept as they are", model);
    }

    // After Cancel or Retry m_firmware keeps its earlier content. The lookup comes last because it
    // reads m_identification, which by now holds the final connections and what the Dante test
    // added.
    if (result == Ok || result == Ignore) {
        m_firmware = m_repository.firmware_for(m_identification);
        VELMOR_LOG_INFO("model \"{}\": {} release(s) fit the device", model,
                        m_firmware.is_object() ? m_firmware.size() : 0);
    }
    return result;
}
