#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

// The update plan: the chosen release copied into the identification record as "install", its file entries
// marked "update" and "local_path". These rules need no window.

// Calls `visit(component name, file entry)` for every file entry of the plan's "components", in the order
// the file list, the preparation and the update run share: components by key, files in array order.
void for_each_plan_file(nlohmann::json& install, const std::function<void(const std::string&, nlohmann::json&)>& visit);
void for_each_plan_file(const nlohmann::json& install,
                        const std::function<void(const std::string&, const nlohmann::json&)>& visit);

// Status of the connection over which `file_entry` is programmed: "unknown" when the record has no such
// connection or it has no status. Empty when the file names no connection or the record lists none.
std::string file_connection_status(const nlohmann::json& record, const nlohmann::json& file_entry);

// A file starts ticked unless its connection was ignored during the search.
bool ticked_by_default(const nlohmann::json& record, const nlohmann::json& file_entry);

// A ticked file is programmed only when its connection was found.
bool connection_usable(const nlohmann::json& record, const nlohmann::json& file_entry);

// The connection entry of `connections` (variables already substituted) through which `file_entry` is
// programmed. Throws std::runtime_error when the entry names no connection or names one that is not there.
const nlohmann::json& connection_for_file(const nlohmann::json& connections, const nlohmann::json& file_entry);
