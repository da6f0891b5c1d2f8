/*
 * Compares the versions an update plan expects with those in a device's identification record, and
 * picks the connection for reading that record again. Both functions work on JSON alone and touch
 * no device, so the caller does the reading between them.
 */
#include "app/installed_versions.hpp"

#include "app/update_plan.hpp"
#include "config/json_utils.hpp"

#include <fmt/format.h>

using json = nlohmann::json;

InstalledVersions compare_installed_versions(const json& install, const json& reported)
{
    InstalledVersions result;
    for_each_plan_file(install, [&](const std::string& component, const json& entry) {
        if (!entry.value("update", false))
            return;
        const std::string description = json_text(entry.value("description", json()));
        const std::string expected = json_text(entry.value("version", json()));
        const json* component_record = reported.is_object() && reported.contains(component) ? &reported.at(component) : nullptr;
        // Three gaps count as "not reported": no record for the component, a record that is no
        // object, or one without "fw". They add a line but leave `confirmed` unchanged.
        if (component_record == nullptr || !component_record->is_object() || !component_record->contains("fw")) {
            result.lines.push_back(fmt::format("ℹ️ {}: the device does not report its version", description));
            return;
        }
        const std::string now = json_text(component_record->at("fw"));
        // The match is on exact text, so "1.2" and "1.2.0" count as different versions.
        if (now == expected) {
            result.lines.push_back(fmt::format("✅️ {}: {}", description, now));
        } else {
            result.lines.push_back(
                fmt::format("⚠️ {}: the device reports {}, but {} was programmed", description, now, expected));
            result.confirmed = false;
        }
    });
    return result;
}

json identification_connection(const json& record)
{
    if (!record.is_object() || !record.contains("connections"))
        return nullptr;
    // The first match wins. A connection whose status is not "ok" or that lacks a location is
    // passed over.
    for (const json& connection : record.at("connections"))
        if (connection.is_object() && connection.value("id", json()) == "uart-cli" &&
            connection.value("status", json()) == "ok" && connection.contains("params") &&
            connection.at("params").contains("location"))
            return connection;
    return nullptr;
}

