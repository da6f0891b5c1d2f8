#pragma once

#include "flashers/iflasher.hpp"

#include <nlohmann/json.hpp>

#include <memory>

// Creates the flasher that the file entry's "method" names, configured from the connection's "params"
// (variables already substituted). An unknown method gives a DummyFlasher.
std::unique_ptr<IFlasher> create_flasher(const nlohmann::json& connection, const nlohmann::json& file_entry);
