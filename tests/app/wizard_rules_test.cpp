// The wizard's rules that need no window: the version status and its confirmation, the update plan, the
// progress line, the comparison of installed versions, and the download window's text.

#include "app/download_progress.hpp"
#include "app/installed_versions.hpp"
#include "app/progress_line.hpp"
#include "app/update_plan.hpp"
#include "app/version_status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <locale>
#include <stdexcept>

namespace {

using json = nlohmann::json;

// One row of the status table: the facts handed to version_status and the four results expected
// back. The rows differ in which facts compete, so a failing row shows which rule lost its place
// in the order.
struct StatusCase {
    const char* name;
    VersionFacts facts;
    const char* status;
    // Empty when nothing has to be confirmed, as in the plain upgrades and in the row without a
    // selection. Otherwise it is the status line without its leading symbol.
    const char* confirmation;
    // The selected version, with " (latest)" appended when it equals the newest one.
    const char* new_version;
    bool can_continue;
};

TEST(VersionStatus, FirstMatchingCaseDecidesTheLineAndTheConfirmation)
{
    // Builds facts with both files ticked (2 of 2), so the "Not all components" rule stays out of
    // the way unless a row lowers ticked itself.
    auto facts = [](const char* installed, const char* selected, const char* newest) {
        VersionFacts f;
        f.installed = installed;
        f.selected = selected;
        f.newest = newest;
        f.ticked = f.total = 2;
        return f;
    };
    // Sets both the blank-device flag and the override flag on what would otherwise be a plain
    // upgrade. Three rules could apply, and the row passes only if the blank-device one is tested
    // first.
    VersionFacts unknown = facts("1.2.0", "1.3.0", "1.3.0");
    unknown.detected_model_empty = true;
    unknown.model_overridden = true;
    // Installed, selected and newest are equal, so without the override this would read as already
    // installed; the incompatibility warning has to come before the version comparison.
    VersionFacts overridden = facts("1.3.0", "1.3.0", "1.3.0");
    overridden.model_overridden = true;
    VersionFacts partial = facts("1.2.0", "1.3.0", "1.3.0");
    partial.ticked = 1;
    // Going from 1.4.0 to 1.3.0 with 0 of 2 files ticked meets both the downgrade rule and the
    // partial rule. The downgrade text must win, whereas 1 of 2 ticked on an upgrade gives the
    // partial warning.
    VersionFacts partial_downgrade = facts("1.4.0", "1.3.0", "1.3.0");
    partial_downgrade.ticked = 0;

    // Only an empty selection blocks continuing; the warnings ask for confirmation but leave
    // can_continue true. The 1.10.0 to 1.9.0 row guards against comparing versions as text, where
    // "1.10.0" sorts before "1.9.0" and the downgrade would pass for an upgrade.
    const StatusCase cases[] = {
        {"nothing selected", facts("1.2.0", "", ""), "❌️ No firmware available", "", "Not available", false},
        {"unknown device wins over everything", unknown,
         "⚠️ Firmware will be installed on an unknown/blank device",
         "Firmware will be installed on an unknown/blank device", "1.3.0 (latest)", true},
        {"override", overridden, "⚠️ Firmware is incompatible with detected device",
         "Firmware is incompatible with detected device", "1.3.0 (latest)", true},
        {"upgrade to the newest", facts("1.2.0", "1.3.0", "1.3.0"), "ℹ️ Latest firmware will be installed", "",
         "1.3.0 (latest)", true},
        {"upgrade to an older release", facts("1.1.0", "1.2.0", "1.3.0"), "ℹ️ A newer firmware will be installed",
         "", "1.2.0", true},
        {"downgrade, digit runs by value", facts("1.10.0", "1.9.0", "1.10.0"),
         "⚠️ Downgrading: An older version will be installed", "Downgrading: An older version will be installed",
         "1.9.0", true},
        {"same, newest", facts("1.3.0", "1.3.0", "1.3.0"), "✅️ Latest firmware already installed",
         "Latest firmware already installed", "1.3.0 (latest)", true},
        {"same, not newest", facts("1.2.0", "1.2.0", "1.3.0"), "✅️ Selected firmware already installed",
         "Selected firmware already installed", "1.2.0", true},
        {"unticked file on an upgrade", partial, "⚠️ Not all components will be updated",
         "Not all components will be updated", "1.3.0 (latest)", true},
        {"a downgrade keeps its own confirmation", partial_downgrade,
         "⚠️ Downgrading: An older version will be installed", "Downgrading: An older version will be installed",
         "1.3.0 (latest)", true},
        {"unknown installed version counts as older", facts("", "1.3.0", "1.3.0"),
         "ℹ️ Latest firmware will be installed", "", "1.3.0 (latest)", true},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        const VersionStatus status = version_status(c.facts);
        EXPECT_EQ(status.status, c.status);
        EXPECT_EQ(status.confirmation, c.confirmation);
        EXPECT_EQ(status.new_version, c.new_version);
        EXPECT_EQ(status.can_continue, c.can_continue);
    }
}

// The "x of y" form appears only when the two counts differ, so 2 of 2 and 0 of 0 both shorten to
// a single number. Once the pane is open the counts are left out altogether.
TEST(VersionStatus, DetailsPaneLabelCountsTickedFilesWhileCollapsed)
{
    EXPECT_EQ(details_pane_label(true, 1, 2), "Show update details (1 of 2 files)");
    EXPECT_EQ(details_pane_label(true, 2, 2), "Show update details (2 files)");
    EXPECT_EQ(details_pane_label(true, 0, 0), "Show update details (0 files)");
    EXPECT_EQ(details_pane_label(false, 1, 2), "Hide update details");
}

// Covers the states a connection can be listed in here: ok, ignored, failed, and present with no
// status. It is parsed during static initialization, so malformed text here would throw before any
// test runs and end the whole program.
const json record_with_connections = json::parse(R"({
    "model": "X",
    "connections": [ { "id": "uart-cli", "status": "ok" }, { "id": "telnet-danteflash", "status": "ignored" },
                     { "id": "net-discovery", "status": "failed" }, { "id": "no-status" } ] })");

TEST(UpdatePlan, TicksAndUsabilityFollowTheConnectionStatus)
{
    struct Case {
        const char* name;
        json record;
        json entry;
        // An empty string means there was nothing to look up: the file names no connection, or the
        // record has no connection list. A name missing from an existing list gives "unknown"
        // instead.
        const char* status;
        // Just "ignored" unticks a file. A failed or unknown connection leaves it ticked although
        // it cannot be used, so ticked and usable must be checked separately.
        bool ticked;
        // True for "ok" and for the empty status, false for the rest.
        bool usable;
    };
    const Case cases[] = {
        {"ok", record_with_connections, {{"connection", "uart-cli"}}, "ok", true, true},
        {"ignored", record_with_connections, {{"connection", "telnet-danteflash"}}, "ignored", false, false},
        {"failed is ticked but not programmed", record_with_connections, {{"connection", "net-discovery"}}, "failed",
         true, false},
        {"no status reads unknown", record_with_connections, {{"connection", "no-status"}}, "unknown", true, false},
        {"not among the connections", record_with_connections, {{"connection", "uart-fpgaflash"}}, "unknown", true,
         false},
        {"file without connection", record_with_connections, json::object(), "", true, true},
        {"record without connections", {{"model", "X"}}, {{"connection", "uart-cli"}}, "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_connection_status(c.record, c.entry), c.status);
        EXPECT_EQ(ticked_by_default(c.record, c.entry), c.ticked);
        EXPECT_EQ(connection_usable(c.record, c.entry), c.usable);
    }
}

// The JSON library keeps object keys sorted, so dante comes before fpga and mcu even though mcu is
// written first in the text. Within a component the array order holds, which keeps m1 ahead of m2.
TEST(UpdatePlan, FilesAreVisitedByComponentKeyThenArrayOrder)
{
    json install = json::parse(R"({ "components": { "mcu": [ { "file": "m1" }, { "file": "m2" } ],
                                                     "dante": [ { "file": "d1" } ], "fpga": [ { "file": "f1" } ] } })");
    std::vector<std::string> order;
    for_each_plan_file(install, [&](const std::string& component, json& entry) {
        order.push_back(component + ":" + entry["file"].get<std::string>());
    });
    EXPECT_EQ(order, (std::vector<std::string>{"dante:d1", "fpga:f1", "mcu:m1", "mcu:m2"}));
    // A default-constructed json is null, not an empty object; the visitor must accept it and
    // never call back.
    json none;
    for_each_plan_file(none, [&](const std::string&, json&) { ADD_FAILURE() << "a missing plan has no files"; });
}

// Stricter than connection_usable, which accepts a file that names no connection: here both a
// missing name and a name outside the list throw.
TEST(UpdatePlan, AFileMustNameAConnectionTheDeviceHas)
{
    const json connections = json::parse(R"([ { "id": "uart-cli", "params": { "location": "1-2" } } ])");
    EXPECT_EQ(connection_for_file(connections, {{"connection", "uart-cli"}})["params"]["location"], "1-2");
    // Caught by hand because the message matters as well as the type. ADD_FAILURE reports the case
    // where nothing was thrown, which would otherwise skip the catch block and pass silently.
    try {
        connection_for_file(connections, {{"connection", "uart-fpgaflash"}});
        ADD_FAILURE() << "an unknown connection was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No device connection found for uart-fpgaflash");
    }
    try {
        // With no connection id to quote, the message identifies the file by its "file" value.
        connection_for_file(connections, {{"file", "https://x/fw.bin"}});
        ADD_FAILURE() << "a file without connection was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The firmware file https://x/fw.bin names no device connection to program it through");
    }
    // A null connection list must end in the same exception type as an unknown name, not in a JSON
    // type error.
    EXPECT_THROW(connection_for_file(json(), {{"connection", "uart-cli"}}), std::runtime_error);
}

TEST(ProgressLine, StateLinesForEachKindOfReport)
{
    // The classic locale has no digit grouping, so 10000 prints without separators whatever the
    // machine's settings are.
    const std::locale classic = std::locale::classic();
    struct Case {
        IFlasher::State state;
        // Progress counts in thousandths, 500 going with 50% and 1000 with 100%, except while
        // waiting, where 4 is shown as "4s". The percentage is padded to three places, giving "
        // 0%" and " 50%". A zero total drops the percentage, and the byte count remains only if
        // done is above zero.
        std::uint64_t progress, done, total;
        const char* line;
    };
    const Case cases[] = {
        {IFlasher::Programming, 500, 5000, 10000, "Programming...  50% (5000 of 10000 bytes)"},
        {IFlasher::Verifying, 1000, 7, 7, "Verifying... 100% (7 of 7 bytes)"},
        {IFlasher::Erasing, 0, 0, 4096, "Erasing...   0% (0 of 4096 bytes)"},
        {IFlasher::Waiting, 4, 0, 0, "Waiting... 4s"},
        // The STM32 flasher opens with a report that has no total: no percentage to show.
        {IFlasher::Initializing, 0, 0, 0, "Initializing..."},
        {IFlasher::Reading, 0, 300, 0, "Reading... (300 bytes)"},
        {IFlasher::Done, 1000, 30, 30, "DONE. 100% (30 of 30 bytes)"},
        {IFlasher::Cancelled, 1000, 30, 30, "CANCELLED. 100% (30 of 30 bytes)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progress_line(c.state, c.progress, c.done, c.total, classic), c.line);
}

TEST(ProgressLine, CountsCarryTheLocaleGrouping)
{
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return '.'; }
        // The character with value 3, not the digit '3': each char of a grouping string is a group
        // size. The last size repeats, so 10000 becomes 10.000.
        std::string do_grouping() const override { return "\3"; }
    };
    // The locale takes ownership of the facet and destroys it with the last locale that uses it,
    // so the bare new needs no matching delete.
    const std::locale german_like(std::locale::classic(), new Grouping);
    EXPECT_EQ(progress_line(IFlasher::Programming, 500, 5000, 10000, german_like),
              "Programming...  50% (5.000 of 10.000 bytes)");
}

TEST(ProgressLine, AnEnvironmentNamingAMissingLocaleFallsBackToTheClassicOne)
{
    // getenv points into the environment, which the setenv below may overwrite, hence the copy in
    // kept. The pointer itself is used later only to tell an unset variable from an empty one.
    const char* saved = std::getenv("LC_ALL");
    const std::string kept = saved != nullptr ? saved : "";
    ::setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    // Declared outside the assertion so that the next check can use the result. Both checks are
    // non-fatal, so the restoring code below still runs when one of them fails.
    std::locale locale;
    EXPECT_NO_THROW(locale = environment_locale());
    EXPECT_EQ(progress_line(IFlasher::Programming, 500, 5000, 10000, locale), "Programming...  50% (5000 of 10000 bytes)");
    if (saved != nullptr)
        ::setenv("LC_ALL", kept.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}

// Tries a value on either side of the valid range. Both functions must throw instead of returning
// some substitute text.
TEST(ProgressLine, AnUnknownStateFailsTheRun)
{
    EXPECT_THROW(progress_line(static_cast<IFlasher::State>(10), 0, 0, 0, std::locale::classic()),
                 std::runtime_error);
    EXPECT_THROW(state_text(static_cast<IFlasher::State>(-1)), std::runtime_error);
}

// The arguments are the current file's progress, the number of files and the gauge value at which
// this file starts. One file advances the gauge by progress / files: 500 + 1000 / 2 = 1000.
// Integer division leaves three files at 666 + 333 = 999, and 1500 is capped at 1000.
TEST(ProgressLine, GaugeSharesTheRangeBetweenFiles)
{
    EXPECT_EQ(overall_gauge(500, 1, 0), 500u);
    EXPECT_EQ(overall_gauge(0, 2, 500), 500u);
    EXPECT_EQ(overall_gauge(1000, 2, 500), 1000u);
    EXPECT_EQ(overall_gauge(1000, 3, 666), 999u);
    EXPECT_EQ(overall_gauge(1500, 1, 0), 1000u) << "never past the end";
}

// The component key links each planned file to the "fw" value reported under the same key. The web
// entry has update false, so its differing version 9 against 1 yields no line. Lines follow key
// order: dante, fpga, mcu.
TEST(InstalledVersions, EachProgrammedFileIsComparedWithWhatTheDeviceReports)
{
    const json install = json::parse(R"({ "components": {
        "fpga": [ { "description": "FPGA", "version": "1.1.0", "update": true } ],
        "mcu": [ { "description": "MCU", "version": "2.0", "update": true } ],
        "dante": [ { "description": "Dante", "version": "4.2", "update": true } ],
        "web": [ { "description": "Web", "version": "9", "update": false } ] } })");
    const json reported = json::parse(R"({ "model": "X", "fpga": { "fw": "1.1.0" }, "mcu": { "fw": "1.9" },
                                           "web": { "fw": "1" } })");
    const InstalledVersions result = compare_installed_versions(install, reported);
    EXPECT_FALSE(result.confirmed);
    EXPECT_EQ(result.lines, (std::vector<std::string>{"ℹ️ Dante: the device does not report its version",
                                                      "✅️ FPGA: 1.1.0",
                                                      "⚠️ MCU: the device reports 1.9, but 2.0 was programmed"}));

    // Dante is still unreported here, yet the result is confirmed: a silent component earns a
    // notice, and only a contradicting version, like 1.9 against 2.0 above, withholds
    // confirmation.
    const json all_new = json::parse(R"({ "fpga": { "fw": "1.1.0" }, "mcu": { "fw": "2.0" } })");
    EXPECT_TRUE(compare_installed_versions(install, all_new).confirmed);
}

// The choice goes by id and status, not position: uart-fpgaflash is listed first and is also ok,
// but is passed over. An ignored uart-cli or a record without connections gives null, so callers
// must test for it before using the result.
TEST(InstalledVersions, TheDeviceIsReadBackOnlyThroughAFoundCommandInterface)
{
    const json found = json::parse(R"({ "connections": [
        { "id": "uart-fpgaflash", "status": "ok", "params": { "location": "1-2" } },
        { "id": "uart-cli", "status": "ok", "params": { "location": "1-2" } } ] })");
    EXPECT_EQ(identification_connection(found)["id"], "uart-cli");
    const json ignored = json::parse(R"({ "connections": [ { "id": "uart-cli", "status": "ignored",
                                                             "params": { "vid": 1 } } ] })");
    EXPECT_TRUE(identification_connection(ignored).is_null());
    EXPECT_TRUE(identification_connection(json::parse(R"({ "model": "" })")).is_null());
}

TEST(DownloadProgressText, BytesTotalAndRate)
{
    EXPECT_EQ(human_bytes(17), "17 bytes");
    EXPECT_EQ(human_bytes(830'000), "830.0 kB");
    EXPECT_EQ(human_bytes(12'500'000), "12.5 MB");
    EXPECT_EQ(download_progress_text("fw.bin", 1'000'000, 4'000'000, 2.0),
              "Downloading fw.bin\n1.0 MB of 4.0 MB (500.0 kB/s)");
    // With a zero total and no elapsed time, the text keeps just the bytes received, leaving out
    // both the "of" part and the rate.
    EXPECT_EQ(download_progress_text("fw.bin", 2'000, 0, 0.0), "Downloading fw.bin\n2.0 kB");
}

} // namespace
