#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// What the device reports after an update, compared with what was programmed.
struct InstalledVersions {
    std::vector<std::string> lines; // one per programmed file, with its emoji prefix
    bool confirmed = true;          // no programmed component reports another version
};

// Compares each file of the plan `install` marked "update" with the "fw" that `reported` (the identification
// record read after the update) gives for its component. A component the device does not report is noted,
// not counted as a difference.
InstalledVersions compare_installed_versions(const nlohmann::json& install, const nlohmann::json& reported);

// The "uart-cli" connection of the record through which the device can be identified again, or null.
nlohmann::json identification_connection(const nlohmann::json& record);
