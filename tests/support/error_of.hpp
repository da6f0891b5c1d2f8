#pragma once

#include <functional>
#include <stdexcept>
#include <string>

// The text of the error that `action` raises, or "(no error)" when it raises none: one expectation then
// checks both that it failed and how.
inline std::string error_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}
