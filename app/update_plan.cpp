/*
 * Walks the file entries of an update plan and relates each one to the device connection it names.
 * The status lookup answers in text, and both the default tick and the usability check are built
 * on it. The lookup for programming throws instead, because an update cannot go on without a
 * connection. Nothing is stored between calls.
 */
#include "app/update_plan.hpp"

#include "config/json_utils.hpp"

#include <stdexcept>

using json = nlohmann::json;

void for_each_plan_file(json& install, const std::function<void(const std::string&, json&)>& visit)
{
    if (!install.is_object() || !install.contains("components"))
        return;
    for (auto& [component, files] : install["components"].items())
        for (json& entry : files)
            visit(component, entry);
}

void for_each_plan_file(const json& install, const std::function<void(const std::string&, const json&)>& visit)
{
    // The const overload needs this check before at(), which throws on a missing key.
    if (!install.is_object() || !install.contains("components"))
        return;
    for (const auto& [component, files] : install.at("components").items())
        for (const json& entry : files)
            visit(component, entry);
}

std::string file_connection_status(const json& record, const json& file_entry)
{
    if (!file_entry.contains("connection") || !record.is_object() || !record.contains("connections"))
        return {};
    for (const json& connection : record.at("connections")) {
        // A connection without an "id" compares as null, so it matches an entry whose "connection"
        // is null.
        if (!connection.is_object() || connection.value("id", json()) != file_entry.at("connection"))
            continue;
        const auto status = connection.find("status");
        return status == connection.end() ? "unknown" : json_text(*status);
    }
    return "unknown";
}

bool ticked_by_default(const json& record, const json& file_entry)
{
    // Looser than connection_usable: a file with status "unknown" starts ticked but is not usable,
    // while an empty status passes both.
    return file_connection_status(record, file_entry) != "ignored";
}

bool connection_usable(const json& record, const json& file_entry)
{
    const std::string status = file_connection_status(record, file_entry);
    return status.empty() || status == "ok";
}

// The result refers into `connections`, so that array must outlive it. If an id occurs twice, the
// first entry wins.
const json& connection_for_file(const json& connections, const json& file_entry)
{
    const auto named = file_entry.find("connection");
    if (named == file_entry.end() || named->is_null())
        throw std::runtime_error("The firmware file " + json_text(file_entry.value("file", json())) +
                                 " names no device connection to program it through");
    if (connections.is_array())
        for (const json& connection : connections)
            if (connection.is_object() && connection.value("id", json()) == *named)
                return connection;
    throw std::runtime_error("No device connection found for " + json_text(*named));
}
