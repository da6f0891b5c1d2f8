/*
 * Finds connected devices over USB and mDNS and settles on the one to update. RunDiscovery goes
 * through the configured methods in order, running each on a worker thread through
 * RunAutoconnectMethod, and merges the results into one object keyed by model name. It then picks
 * or asks for a model, publishes the device's host name and address in m_variables, and hands the
 * record to CheckRequiredConnections. A Retry answer there starts a fresh search that remembers
 * the model the user picked; the other answers end the search.
 */
#include "app/app.hpp"

#include "app/configuration_access.hpp"
#include "app/worker_wait.hpp"
#include "config/json_utils.hpp"
#include "config/log.hpp"
#include "discovery/mdns.hpp"
#include "discovery/velmor_ftdi_device.hpp"

#include <wx/choicdlg.h>
#include <wx/progdlg.h>

#include <algorithm>
#include <iostream>
#include <set>

namespace {

using json = nlohmann::json;

// Shows the progress window again after a dialog, above the wizard.
void bring_back(wxProgressDialog& progress)
{
    progress.Show();
    progress.Raise();
    // Lets the window paint before the next blocking step; the argument true makes a nested call
    // return quietly instead of raising an error.
    wxTheApp->Yield(true);
}

// The USB devices: identification of each bridge on channel A, and its two channel connections.
json run_usb_method(const json& method)
{
    const json& params = method.at("params");
    const int vid = json_utils::to<int>(params.at("vid"));
    const int pid = json_utils::to<int>(params.at("pid"));
    const std::vector<std::string> channel_a = VelmorFtdiDevice::find_locations(vid, pid, 1);
    const std::vector<std::string> channel_b = VelmorFtdiDevice::find_locations(vid, pid, 2);
    // A bridge plugged in or out between the two listings makes them differ; only bridges both name count.
    const std::vector<std::string> locations = VelmorFtdiDevice::locations_on_both_channels(channel_a, channel_b);
    VELMOR_LOG_INFO("USB search for {:04x}:{:04x}: {} bridge(s) on channel A, {} on channel B, {} on both", vid, pid,
                    channel_a.size(), channel_b.size(), locations.size());

    // Stays null when no bridge yields a record, and RunDiscovery skips null results; the first
    // insertion turns it into an object.
    json found;
    for (const std::string& location : locations) {
        json record;
        try {
            VelmorFtdiDevice device(vid, pid, 1, location);
            device.m_timeout_ms = json_utils::to<int>(params.at("timeout"));
            // A reply without "id" throws here and ends in the general handler below, so the
            // bridge is still listed, with an empty identification.
            record = device.identify().at("id");
            normalize_web_entry(record);
        } catch (const VelmorFtdiDevice::TimeoutError& error) {
            VELMOR_LOG_WARN("USB device at {} does not answer its identification request: {}", location,
                            error.what());
            record = VelmorFtdiDevice::empty_identification();
        } catch (const VelmorFtdiDevice::NotFoundError& error) {
            // Gone between the listing and the opening: nothing is there to update.
            std::cout << error.what();
            VELMOR_LOG_WARN("USB device at {} disappeared: {}", location, error.what());
            continue;
        } catch (const std::exception& error) {
            // It is there but its answer cannot be read: listed like a device that does not answer, so the
            // user learns about it instead of hearing that nothing was found.
            std::cout << error.what();
            VELMOR_LOG_WARN("USB device at {} gave an unreadable identification: {}", location, error.what());
            record = VelmorFtdiDevice::empty_identification();
        }
        // The model is read as a text further down and would throw on another type, which would
        // lose the bridges already found in this pass.
        if (!record.is_object() || !member(record, "model").is_string()) {
            VELMOR_LOG_WARN("USB device at {} names no model in its identification", location);
            record = VelmorFtdiDevice::empty_identification();
        }
        if (record.contains("connections") && !record["connections"].is_array()) {
            // The search appends the bridge's own connections to this list.
            VELMOR_LOG_WARN("USB device at {} sent \"connections\" that is not a list: {}; it is ignored", location,
                            json_for_log(record["connections"]));
            // push_back works on a list or on a missing member, which it turns into a list, but
            // throws on a text or an object. Erasing the member restores the missing case.
            record.erase("connections");
        }
        int interface = 1;
        for (const char* id : {"uart-cli", "uart-fpgaflash"}) {
            // Starting from a copy of the method carries its vid, pid and timeout along, and
            // check_uart later reads the first two from the same params.
            json connection = method;
            connection["status"] = "ok";
            connection["id"] = id;
            // The counter steps with the ids: "uart-cli" gets interface "1", which is channel A,
            // and "uart-fpgaflash" gets "2", channel B.
            connection["params"]["interface"] = std::to_string(interface++);
            connection["params"]["location"] = location;
            record["connections"].push_back(connection);
        }
        const std::string model = record["model"].get<std::string>();
        VELMOR_LOG_INFO("USB device at {}: model \"{}\", identification {}", location, model,
                        json_for_log(record));
        found[model] = record;
    }
    return found;
}

} // namespace

// Runs on a worker thread, so it takes its own copy of the method and touches no widgets. Null
// stands both for an unknown method and for a search without a match; otherwise the result maps
// model names to records with a "connections" list, the same shape for USB and network, so that
// RunDiscovery can merge them.
json App::RunAutoconnectMethod(json method)
{
    const std::string id = json_text(member(method, "id"));
    // Tests for the prefix: rfind with start 0 can match only at the beginning. One USB method
    // such as "uart-cli" thus yields both channel connections of a bridge.
    if (id.rfind("uart-", 0) == 0)
        return run_usb_method(method);
    if (id != "net-discovery") {
        VELMOR_LOG_INFO("search method \"{}\" is not known; it finds nothing", id);
        return nullptr;
    }

    const json& params = method.at("params");
    const int timeout = json_utils::to<int>(params.at("timeout"));
    const int max_timeout = params.contains("max_timeout") ? json_utils::to<int>(params.at("max_timeout")) : timeout;
    const std::string service = params.at("SRV").get<std::string>();
    const std::vector<MdnsService> services = mdns_query_repeated(service, txt_filter_of(params), timeout, max_timeout);
    VELMOR_LOG_INFO("mDNS search for {}: {} matching answer(s)", service, services.size());

    json found;
    for (const MdnsService& service_found : services) {
        json connection = method;
        connection["status"] = "ok";
        // RunDiscovery copies these two into $IP and $HOSTNAME, which later connection checks use.
        connection["params"]["ip"] = service_found.ip;
        connection["params"]["hostname"] = service_found.hostname;
        const auto txt_model = service_found.txt.find("model");
        const std::string model =
            m_repository.model_for_txt(txt_model == service_found.txt.end() ? std::string() : txt_model->second);
        VELMOR_LOG_INFO("network device {} ({}) announces model \"{}\": configured model \"{}\"", service_found.ip,
                        service_found.hostname,
                        txt_model == service_found.txt.end() ? std::string() : txt_model->second, model);
        // json::array makes sure that a single connection is stored as a list, which the merge and
        // the loops over connections rely on.
        found[model] = {{"model", model}, {"connections", json::array({connection})}};
    }
    return found;
}

bool App::RunDiscovery()
{
    wxProgressDialog progress("Searching devices", "Preparing", 100, m_wizard, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    // Holds the model picked in the choice dialog across search passes, so a Retry does not ask
    // again while that model is still found. It stays empty when a single model was taken without
    // a question.
    std::string remembered;
    const json& document = m_repository.document();
    // Without a list of methods the search finds nothing and ends in the "No device found"
    // question.
    const json methods = member(document, "autoconnect").is_array() ? member(document, "autoconnect") : json::array();

    for (;;) { // one search pass
        // Each pass starts empty, so a device unplugged before a Retry is not carried over from
        // the previous pass.
        json found = json::object();
        json chosen;
        wxMessageDialog nothing(&progress, "Please make sure the device is connected and powered on.",
                                "No device found", wxOK | wxCANCEL | wxICON_ERROR);
        nothing.SetOKLabel("Retry");

        for (;;) {
            {
                // The enclosing block ends the busy cursor before the "No device found" question
                // opens.
                wxBusyCursor busy;
                progress.Show();
                progress.Raise();
                wxTheApp->Yield(true);
                for (const json& method : methods) {
                    const wxString hint = wxString::FromUTF8(json_text(member(method, "hint")));
                    VELMOR_LOG_INFO("searching with method \"{}\"", json_text(member(method, "id")));
                    // The method is captured by value, so the worker has its own copy, while the
                    // second function keeps the progress bar moving on the GUI thread.
                    const json result = run_on_worker<json>([this, method] { return RunAutoconnectMethod(method); },
                                                            [&] { progress.Pulse(hint); });
                    if (!result.is_null())
                        deep_merge(found, result);
                }
            }
            if (!found.empty())
                break;
            VELMOR_LOG_INFO("search found no device");
            // OK carries the label Retry and repeats the inner loop; any other answer gives up,
            // and the wizard stays on its page.
            if (nothing.ShowModal() != wxID_OK)
                return false;
        }

        // A single model is taken without a question, unless the user chose another one in an earlier pass:
        // then the device chosen is gone, and going on with the one left would update a device the user did
        // not pick.
        if (found.size() == 1 && (remembered.empty() || found.contains(remembered))) {
            chosen = found.begin().value();
        } else {
            // For example, "A" was picked, the user chose Retry and now only "B" answers: "A" is
            // forgotten and the dialog opens with "B" as its single entry.
            if (!remembered.empty() && !found.contains(remembered)) {
                VELMOR_LOG_INFO("the device chosen before (\"{}\") is gone; asking again", remembered);
                remembered.clear();
            }
            if (remembered.empty()) {
                wxArrayString models;
                for (const auto& [model, record] : found.items())
                    models.Add(wxString::FromUTF8(model));
                wxSingleChoiceDialog choice(&progress,
                                            "For devices with multiple ports\n(e.g. RVT-NET/SRC with EXP-NET card),\n"
                                            "run the updater again for the other port.\n\nSelect the device to update:",
                                            "Multiple devices found", models);
                if (choice.ShowModal() != wxID_OK || choice.GetSelection() == wxNOT_FOUND)
                    return false;
                // The entries were built from the keys of found, so the text converted back to
                // UTF-8 is a valid key for the lookup below.
                remembered = models[static_cast<size_t>(choice.GetSelection())].utf8_string();
                bring_back(progress);
            }
            chosen = found.at(remembered);
        }
        VELMOR_LOG_INFO("search found {} model(s); chosen: \"{}\"", found.size(), json_text(member(chosen, "model")));

        std::set<std::string> seen;
        bool duplicate = false;
        for (const json& connection : member(chosen, "connections")) {
            // insert reports false in .second when the id was already there. The ids "uart-cli",
            // "uart-fpgaflash" and "net-discovery" pass together, while a second "net-discovery"
            // sets the flag, because it would be unclear which device is meant.
            duplicate |= !seen.insert(json_text(member(connection, "id"))).second;
            const json& params = member(connection, "params");
            if (params.is_object()) {
                // Has to be done before CheckRequiredConnections, which substitutes these
                // variables into the connections it tests.
                if (params.contains("hostname"))
                    m_variables["$HOSTNAME"] = json_text(params["hostname"]);
                if (params.contains("ip"))
                    m_variables["$IP"] = json_text(params["ip"]);
            }
        }
        if (duplicate) {
            VELMOR_LOG_WARN("several devices of one kind answered: {}", json_for_log(member(chosen, "connections")));
            wxMessageBox("Please make sure only a single device of one type is connected.", "Multiple devices found",
                         wxOK | wxICON_ERROR, &progress);
            return false;
        }

        // The identification is about to be replaced by what the device reports, so an earlier
        // model override no longer applies.
        m_model_overridden = false;
        const IdentifyResult result = CheckRequiredConnections(chosen, &progress);
        VELMOR_LOG_INFO("identification ended with {}", static_cast<int>(result));
        // Searches again from the start instead of repeating the checks alone, since cabling or
        // power may have changed what can be found.
        if (result == Retry)
            continue;
        return result == Ok || result == Ignore;
    }
}
