#pragma once

#include <cstddef>
#include <string>

// What the versions page says about the chosen release, decided without any window.

struct VersionFacts {
    bool detected_model_empty = false; // a device answered but its model could not be read
    bool model_overridden = false;     // the user set the model or a hardware value by hand
    std::string installed;             // installed version as reported ("fpga" "fw")
    std::string selected;              // chosen release, empty when there is none
    std::string newest;                // newest release of the catalogue, empty when there is none
    std::size_t ticked = 0;            // files ticked by default
    std::size_t total = 0;             // files of the release
};

struct VersionStatus {
    std::string status;         // the status line, with its emoji prefix
    std::string confirmation;   // the sentence the user must confirm before the update; empty: none
    std::string new_version;    // the "New version:" text
    bool can_continue = false;  // Next is enabled
};

VersionStatus version_status(const VersionFacts& facts);

// Label of the collapsible details pane.
std::string details_pane_label(bool collapsed, std::size_t ticked, std::size_t total);
