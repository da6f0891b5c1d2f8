/*
 * Turns the facts about the installed and chosen releases into the page's texts and the decision
 * whether Next is enabled. One chain of cases picks the status, and a later step may replace it
 * when files are left out. The functions work only on their arguments.
 */
#include "app/version_status.hpp"

#include "config/firmware_catalogue.hpp"

#include <fmt/format.h>

namespace {

// Emoji, variation selector U+FE0F and a space.
constexpr const char* kInfo = "ℹ️ ";
constexpr const char* kWarning = "⚠️ ";
constexpr const char* kCheck = "✅️ ";

// A status whose sentence the user has to confirm.
VersionStatus confirmed(const char* prefix, const std::string& sentence)
{
    // can_continue stays false here; version_status sets it at the end.
    VersionStatus status;
    status.status = prefix + sentence;
    status.confirmation = sentence;
    return status;
}

} // namespace

VersionStatus version_status(const VersionFacts& facts)
{
    // Returning early leaves can_continue false and the confirmation empty.
    if (facts.selected.empty()) {
        VersionStatus none;
        none.status = "❌️ No firmware available";
        none.new_version = "Not available";
        return none;
    }

    const bool is_newest = facts.selected == facts.newest;
    // Negative means the installed version is older than the selected one. The model checks below
    // come first, so an overridden model is reported as incompatible even when the release is also
    // a downgrade.
    const int order = compare_versions(facts.installed, facts.selected);
    VersionStatus status;
    if (facts.detected_model_empty)
        status = confirmed(kWarning, "Firmware will be installed on an unknown/blank device");
    else if (facts.model_overridden)
        status = confirmed(kWarning, "Firmware is incompatible with detected device");
    else if (order < 0)
        status.status = std::string(kInfo) +
                        (is_newest ? "Latest firmware will be installed" : "A newer firmware will be installed");
    else if (order > 0)
        status = confirmed(kWarning, "Downgrading: An older version will be installed");
    else
        status = confirmed(kCheck, is_newest ? "Latest firmware already installed" : "Selected firmware already installed");

    // Only the upgrade case arrives without a confirmation. With 2 of 3 files ticked, an upgrade
    // gets this warning, while a downgrade keeps its own.
    if (status.confirmation.empty() && facts.ticked < facts.total)
        status = confirmed(kWarning, "Not all components will be updated");

    status.new_version = facts.selected + (is_newest ? " (latest)" : "");
    status.can_continue = true;
    return status;
}

std::string details_pane_label(bool collapsed, std::size_t ticked, std::size_t total)
{
    if (!collapsed)
        return "Hide update details";
    // With 2 of 3 ticked the label ends in "(2 of 3 files)", with all ticked in "(3 files)".
    if (ticked < total)
        return fmt::format("Show update details ({} of {} files)", ticked, total);
    return fmt::format("Show update details ({} files)", total);
}
