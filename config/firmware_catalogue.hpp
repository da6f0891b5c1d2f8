#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Order of firmware version texts: digit runs compare by value (fewer leading zeros first), other
// characters as bytes, a shorter run of non-digits first, and "-" below everything, so a suffix that starts
// with "-" (a pre-release) sorts before the plain version. Returns -1, 0 or 1.
int compare_versions(const std::string& a, const std::string& b);

// The catalogue's version keys, newest first; empty for null.
std::vector<std::string> sorted_versions(const nlohmann::json& catalogue);
