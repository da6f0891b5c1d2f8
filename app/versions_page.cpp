#include "app/app.hpp"

#include "app/configuration_access.hpp"
#include "app/download_progress.hpp"
#include "app/firmware_cache.hpp"
#include "app/log_file.hpp"
#include "app/override_model_dialog.hpp"
#include "app/update_plan.hpp"
#include "app/version_status.hpp"
#include "app/wizard_buttons.hpp"
#include "config/firmware_catalogue.hpp"
#include "config/json_utils.hpp"
#include "config/log.hpp"
#include "config/url_utils.hpp"

#include <wx/choicdlg.h>
#include <wx/collpane.h>
#include <wx/dataview.h>

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <utility>

namespace {

using json = nlohmann::json;

wxString label(const std::string& text)
{
    return wxString::FromUTF8(text);
}

std::string or_unknown(const std::string& text)
{
    return text.empty() ? "UNKNOWN" : text;
}

} // namespace

void App::RefreshVersionsPage()
{
    BuildPendingPages();
    // On the versions page, Next is enabled again only once the page shows the new state in full: a release
    // that fails half-way must not leave Next to install the old plan and skip the confirmation it needs.
    // (Reached from the greeting, a failure keeps the greeting, whose Next must stay usable for a new search.)
    if (m_wizard->GetCurrentPage() == PageById("versions"))
        enable_wizard_button(m_wizard, wxID_FORWARD, false);
    const std::string installed = json_text(member(member(m_identification, "fpga"), "fw"));
    // Texts from the device or the configuration are shown as they are: "&" is no mnemonic here.
    m_current_version_text->SetLabelText(label(or_unknown(installed)));
    m_model_text->SetLabelText(label(or_unknown(json_text(member(m_identification, "model")))));

    // A version kept from another model's catalogue (after an override to a model without it) is no choice.
    if (!m_selected_version.empty() && !(m_firmware.is_object() && m_firmware.contains(m_selected_version))) {
        VELMOR_LOG_INFO("version {} is not offered for this device; no version selected", m_selected_version);
        m_selected_version.clear();
    }
    if (!m_selected_version.empty())
        m_identification["install"] = m_firmware.at(m_selected_version);

    // Ticks set on the files shown stay when the same files are shown again (the details pane opened or
    // closed): a file the user unticked is not programmed because the list was redrawn. The files of
    // another version or model start from their defaults.
    std::map<std::string, bool> shown_ticks;
    for (unsigned row = 0; row < m_file_row_keys.size() && static_cast<int>(row) < m_files_view->GetItemCount(); ++row)
        shown_ticks[m_file_row_keys[row]] = m_files_view->GetToggleValue(row, 0);
    m_files_view->DeleteAllItems();
    m_file_row_keys.clear();
    const std::string shown_model = json_text(member(m_identification, "model"));
    VersionFacts facts;
    const json& detected_model = member(m_detected_identification, "model");
    facts.detected_model_empty = detected_model.is_string() && detected_model.get<std::string>().empty();
    facts.model_overridden = m_model_overridden;
    facts.installed = installed;
    facts.selected = m_selected_version;
    const auto versions = sorted_versions(m_firmware);
    facts.newest = versions.empty() ? std::string() : versions.front();
    if (!m_selected_version.empty()) {
        for_each_plan_file(m_identification["install"], [&](const std::string& component, json& entry) {
            std::cout << entry.at("file").dump() << "\n\n";
            ++facts.total;
            std::string key = shown_model + '\n' + m_selected_version + '\n' + component + '\n' +
                              json_text(member(entry, "file"));
            const auto shown = shown_ticks.find(key);
            const bool ticked = shown != shown_ticks.end() ? shown->second : ticked_by_default(m_identification, entry);
            m_file_row_keys.push_back(std::move(key));
            facts.ticked += ticked ? 1 : 0;
            wxVector<wxVariant> row;
            row.push_back(wxVariant(ticked));
            row.push_back(label(json_text(member(entry, "description"))));
            row.push_back(label(json_text(member(member(m_identification, component.c_str()), "fw"))));
            row.push_back(label(json_text(member(entry, "version"))));
            row.push_back(label(url_file_name(json_text(member(entry, "file")))));
            m_files_view->AppendItem(row);
        });
    }

    const VersionStatus status = version_status(facts);
    m_confirmation = label(status.confirmation);
    m_status_text->SetLabel(label(status.status));
    m_new_version_text->SetLabelText(label(status.new_version));
    enable_wizard_button(m_wizard, wxID_FORWARD, status.can_continue);

    m_details_pane->SetLabel(label(details_pane_label(m_details_pane->IsCollapsed(), facts.ticked, facts.total)));
    m_details_pane->GetPane()->Layout();
    m_details_pane->GetParent()->Layout();

    const json& document = m_repository.document();
    const std::string model = json_text(member(m_identification, "model"));
    // An identified model may bring its own sequence of pages.
    const json* pages = &member(document, "pages");
    if (!model.empty()) {
        const json& device = member(member(document, "devices"), model.c_str());
        if (device.is_object() && device.contains("pages"))
            pages = &device.at("pages");
    }
    UpdateWizardPages(pages->is_array() ? *pages : json::array());
}

void App::OnChooseVersion(wxCommandEvent&)
{
    wxArrayString choices;
    for (const std::string& version : sorted_versions(m_firmware))
        choices.Add(label(version));
    wxSingleChoiceDialog dialog(m_wizard, "Choose the target version:", "Select firmware version", choices);
    if (dialog.ShowModal() == wxID_OK && dialog.GetSelection() != wxNOT_FOUND) {
        m_selected_version = choices[static_cast<size_t>(dialog.GetSelection())].utf8_string();
        VELMOR_LOG_INFO("version {} chosen", m_selected_version);
    }
    RefreshVersionsPage();
}

void App::OnOverrideModel(wxCommandEvent&)
{
    const std::string model = json_text(member(m_identification, "model"));
    std::map<std::string, std::string> hw;
    for (const std::string& key : m_repository.hw_constraint_keys(model)) {
        const json& component = member(m_identification, key.c_str());
        hw[key] = component.is_object() && component.contains("hw") ? json_text(component.at("hw")) : std::string();
    }

    OverrideModelDialog dialog(m_wizard, model, hw, m_repository);
    if (dialog.ShowModal() != wxID_OK)
        return;

    // From here the identification is the new model's while the plan and confirmation are the old one's,
    // until the page is refreshed; an error on the way leaves Next disabled.
    enable_wizard_button(m_wizard, wxID_FORWARD, false);
    m_model_overridden = false;
    m_identification["model"] = dialog.SelectedModel();
    if (m_identification["model"] != member(m_detected_identification, "model"))
        m_model_overridden = true;
    for (const auto& [key, value] : dialog.m_hw) {
        json& component = component_entry(m_identification, key);
        component["hw"] = value;
        if (component["hw"] != member(member(m_detected_identification, key.c_str()), "hw"))
            m_model_overridden = true;
    }
    VELMOR_LOG_INFO("model set by hand to \"{}\" with hardware {} ({})", dialog.SelectedModel(),
                    json_for_log(json(dialog.m_hw)), m_model_overridden ? "differs from the device" : "as detected");

    const IdentifyResult checked = CheckRequiredConnections(m_identification, nullptr);
    // The check leaves the catalogue alone when its "Missing connections" or "Unable to read" question is
    // answered with Retry or Cancel. After an override that catalogue is the previous model's: its releases
    // would be offered, and programmed, under the new model's name. The new model's own catalogue is taken
    // instead; files over connections that failed are left out when the files are prepared.
    if (checked == Cancel || checked == Retry)
        m_firmware = m_repository.firmware_for(m_identification);
    const auto versions = sorted_versions(m_firmware);
    if (!versions.empty())
        m_selected_version = versions.front();
    RefreshVersionsPage();
}

int App::PrepareFiles()
{
    BuildPendingPages();
    wxBusyCursor busy;
    json& install = m_identification["install"];
    if (!install.is_object())
        return 0;

    FirmwareCache cache(log_file_path().parent_path());
    DownloadProgress progress(m_wizard);
    int count = 0;
    unsigned row = 0;
    // The cache keeps an image by its URL's path alone: two files of one release from different servers
    // can map to one cache file, and the second download would replace the first one's verified image.
    std::map<std::filesystem::path, std::pair<std::string, std::string>> cached; // cache file to URL and digest
    for_each_plan_file(install, [&](const std::string& component, json& entry) {
        const bool ticked = static_cast<int>(row) < m_files_view->GetItemCount() && m_files_view->GetToggleValue(row, 0);
        ++row;
        entry["update"] = ticked && connection_usable(m_identification, entry);
        if (!entry["update"].get<bool>()) {
            VELMOR_LOG_INFO("{} file {} is left out ({})", component, url_for_log(json_text(member(entry, "file"))),
                            ticked ? "its connection is not usable" : "unticked");
            return;
        }
        const std::string url = entry.at("file").get<std::string>();
        const std::string md5 = json_text(member(entry, "md5"));
        std::string local_path;
        if (is_file_url(url)) {
            local_path = file_url_path(url);
            if (md5_of_file(local_path) != md5) {
                VELMOR_LOG_ERROR("local file {} does not match its digest {}", local_path, md5);
                throw std::runtime_error("md5 verification error");
            }
            VELMOR_LOG_INFO("local file {} matches its digest {}", local_path, md5);
        } else if (!is_absolute_url(url)) {
            throw std::runtime_error("In repository, file URL is missing path: " + url_for_log(url));
        } else {
            const auto [kept, fresh] = cached.try_emplace(cache.root() / cache_relative_path(url), url, md5);
            if (!fresh && kept->second.second != md5)
                throw std::runtime_error(fmt::format("The files {} and {} of this release would share the cache file "
                                                     "{}; the update cannot keep both",
                                                     url_for_log(kept->second.first), url_for_log(url),
                                                     kept->first.string()));
            progress.begin(url_file_name(url));
            local_path = cache.fetch(*m_curl, url, md5, [&](std::uint64_t done, std::uint64_t total) {
                                   return progress.update(done, total);
                               }).string();
        }
        // A Cancel pressed in the download window while this file was checked has not been read yet.
        if (!progress.still_wanted()) {
            VELMOR_LOG_WARN("preparing the files cancelled by the user at {}", url_for_log(url));
            throw std::runtime_error("Download cancelled: " + url_for_log(url));
        }
        entry["local_path"] = local_path;
        ++count;
    });
    VELMOR_LOG_INFO("{} file(s) ready for the update", count);
    return count;
}
