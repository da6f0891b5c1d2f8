// Start-up of the application object: the log file, the wizard it creates and runs, and the end of the run.

#include "app/log_file.hpp"
#include "config/url_utils.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/app/modal_expectations.hpp"
#include "tests/support/temp_dir.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <wx/hyperlink.h>
#include <wx/iconbndl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Without a newline, find returns npos and substr gives the whole text.
std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// Sets environment variables for one test and puts the old values back afterwards.
class EnvironmentOverride {
public:
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        // Only the first set of a name saves the old value. TemporaryDirectoryTest sets
        // XDG_RUNTIME_DIR in SetUp and a test may unset it later; the destructor still restores
        // what was there before both.
        if (m_saved.find(name) == m_saved.end()) {
            const char* old = std::getenv(name.c_str());
            // The text is copied because the pointer from getenv may become invalid with the next
            // change to the environment.
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ~EnvironmentOverride()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // An empty optional records that the variable did not exist, so it is removed again rather
    // than set to an empty text.
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Points the temporary directory of the process at a fresh folder for one test, and the user's private
// runtime and cache directories at folders inside it.
class TemporaryDirectoryTest : public AppTest {
protected:
    // The order of these members matters: both paths are built from `temp`, so it comes first.
    // `environment` comes last and is destroyed first, so the variables point back to their old
    // values before the folder object goes.
    TempDir temp;
    fs::path runtime_dir = temp.path() / "runtime";
    fs::path cache_dir = temp.path() / "cache";
    EnvironmentOverride environment;

    void SetUp() override
    {
        AppTest::SetUp();
        fs::create_directory(runtime_dir);
        // create_directory is subject to the umask, so the mode is set explicitly to owner-only.
        // The log code accepts the runtime directory only when others cannot enter it.
        fs::permissions(runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
        environment.set("TMPDIR", temp.path().string());
        environment.set("XDG_RUNTIME_DIR", runtime_dir.string());
        // The cache directory is only named here, not created, so a test can tell from its
        // existence whether the program used it.
        environment.set("XDG_CACHE_HOME", cache_dir.string());
    }
};

using StartupTest = TemporaryDirectoryTest;

TEST_F(StartupTest, LogFileIsInTheTemporaryDirectoryAndEmptiedAtEveryStart)
{
    // Leftover text makes the emptying visible; without it, a logger that appended would pass too.
    temp.write("VelmorUpdater.log", "lines of the previous run\n");
    create_log_file_logger();
    EXPECT_EQ(log_file_path(), temp.path() / "VelmorUpdater.log");
    EXPECT_EQ(read_file(temp.path() / "VelmorUpdater.log"), "");

    spdlog::info("written through the default logger");
    // The logger may hold lines in a buffer, so they are flushed before the file is read.
    spdlog::default_logger()->flush();
    const std::string written = read_file(temp.path() / "VelmorUpdater.log");
    // Looks for the level between two other bracketed fields, without depending on the time or the
    // source position.
    EXPECT_NE(written.find("] [info] ["), std::string::npos) << written;
    EXPECT_NE(written.find("written through the default logger\n"), std::string::npos) << written;
    EXPECT_EQ(spdlog::default_logger()->name(), "VelmorUpdater");
    // A single sink means that the lines go to the log file and nowhere else.
    EXPECT_EQ(spdlog::default_logger()->sinks().size(), 1u);

    // A second start in the same process must empty the file again, although the first logger had
    // it open.
    create_log_file_logger();
    EXPECT_EQ(read_file(temp.path() / "VelmorUpdater.log"), "");
}

TEST_F(StartupTest, WhatAnotherUserPlantedAtTheLogPathMovesTheLogToAPrivatePlace)
{
    const fs::path log = temp.path() / "VelmorUpdater.log";
    const fs::path private_log = runtime_dir / "VelmorUpdater.log";
    // The links point at this file; its content shows afterwards whether the log was written or
    // emptied through them.
    const fs::path victim = temp.write("victim.txt", "precious\n");
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* reason;
    };
    // Each case plants one obstacle and names the reason expected in the warning. Some reasons are
    // the program's own checks, others the system's error text.
    const Case cases[] = {
        {"symbolic link to an existing file", [&] { fs::create_symlink(victim, log); }, "it is a symbolic link"},
        {"dangling symbolic link", [&] { fs::create_symlink(temp.path() / "created-by-us", log); },
         "it is a symbolic link"},
        {"hard link to another file", [&] { fs::create_hard_link(victim, log); }, "it has more than one name"},
        // Opened without blocking, a pipe that nobody reads refuses a writer.
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }, "No such device or address"},
        {"directory", [&] { fs::create_directory(log); }, "Is a directory"},
        {"file of another user",
         [&] {
             temp.write("VelmorUpdater.log", "theirs\n");
             // Only root can give a file away; as anyone else the file stays ours and is simply used.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
             }
         },
         "it belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For anyone but root the planted file would be an ordinary own file, the shared path
        // would be used, and the expectations below would not hold.
        if (std::string(c.what) == "file of another user" && ::geteuid() != 0)
            continue;
        // Removes a link itself and not its target, so the victim survives from case to case; it
        // also copes with the planted directory.
        fs::remove_all(log);
        // Each case starts without a private log, so the first line read below comes from its own
        // start.
        fs::remove(private_log);
        c.plant();
        ASSERT_NO_THROW(create_log_file_logger());
        EXPECT_EQ(log_file_path(), private_log);
        EXPECT_FALSE(fs::exists(cache_dir)) << "the cache directory was touched although the runtime directory served";
        spdlog::default_logger()->flush();
        const std::string written = read_file(private_log);
        // The level must begin at index 15, directly after the fifteen characters in front of it,
        // so the warning is the first entry of the new log.
        EXPECT_EQ(first_line(written).find("[warning]"), 15u) << written;
        EXPECT_NE(first_line(written).find("Cannot create log file " + log.string() + ": " + c.reason +
                                           "; this log file is used instead"),
                  std::string::npos)
            << written;
        // Nothing was written through or to the planted thing.
        EXPECT_EQ(read_file(victim), "precious\n");
        // Opening the dangling link for writing would have created its target.
        EXPECT_FALSE(fs::exists(temp.path() / "created-by-us"));
        // symlink_status looks at the link itself. A plain exists(log) follows it and would report
        // false for the dangling link, even though it is still in place.
        EXPECT_TRUE(fs::exists(fs::symlink_status(log)));
    }
}

TEST_F(StartupTest, PrivatePlacesForTheLogAreTakenInTurn)
{
    const fs::path log = temp.path() / "VelmorUpdater.log";
    fs::create_directory(log); // the shared path is never usable in this test
    // Below the cache directory the log gets a folder of its own, unlike in the runtime directory,
    // where it lies directly.
    const fs::path cache_log = cache_dir / "VelmorUpdater" / "VelmorUpdater.log";

    // A runtime directory that others may enter is no private place: the cache directory is used, and its
    // folder is created for this user alone.
    fs::permissions(runtime_dir, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
    create_log_file_logger();
    EXPECT_EQ(log_file_path(), cache_log);
    // The mask limits the comparison to the read, write and execute bits of owner, group and
    // others.
    EXPECT_EQ(fs::status(cache_dir / "VelmorUpdater").permissions() & fs::perms::all, fs::perms::owner_all);

    // No runtime directory and no XDG_CACHE_HOME: the cache in the home directory.
    const fs::path home = temp.path() / "home";
    // Only the home directory is made here; ".cache" and the folder below it have to be created by
    // the program.
    fs::create_directory(home);
    environment.set("XDG_RUNTIME_DIR", std::nullopt);
    environment.set("XDG_CACHE_HOME", std::nullopt);
    environment.set("HOME", home.string());
    create_log_file_logger();
    EXPECT_EQ(log_file_path(), home / ".cache" / "VelmorUpdater" / "VelmorUpdater.log");

    // Nowhere to go: the error of the shared path ends the start as before.
    environment.set("HOME", std::nullopt);
    try {
        create_log_file_logger();
        FAIL() << "a log file was created somewhere";
    } catch (const std::runtime_error& error) {
        // The message names the shared path and its error, not the private places tried after it.
        EXPECT_EQ(std::string(error.what()), "Cannot create log file " + log.string() + ": Is a directory");
    }
}

TEST_F(StartupTest, PagesAndTheErrorDialogLinkToTheLogFileInUse)
{
    // A link at the shared path forces the log into the runtime directory, so a page or dialog
    // that still linked to the usual path would be noticed.
    fs::create_symlink(temp.path() / "elsewhere", temp.path() / "VelmorUpdater.log");
    create_log_file_logger();
    const wxString url = wxString::FromUTF8(file_url_from_path(runtime_dir / "VelmorUpdater.log"));
    create_wizard(standard_pages());
    // The cast gives null for another kind of control, which the assertion reports before GetURL
    // is called.
    auto* page_link = dynamic_cast<wxGenericHyperlinkCtrl*>(app.m_log_link);
    ASSERT_NE(page_link, nullptr);
    EXPECT_EQ(page_link->GetURL(), url);

    wxString dialog_url;
    // The URL is noted while the dialog is open, and OK lets ShowRuntimeError return.
    wxTEST_DIALOG(app.ShowRuntimeError("x"), ExpectDialog<wxDialog>([&](wxDialog* dialog) {
                      for (wxWindow* child : dialog->GetChildren())
                          if (auto* link = dynamic_cast<wxGenericHyperlinkCtrl*>(child))
                              dialog_url = link->GetURL();
                      return wxID_OK;
                  }));
    EXPECT_EQ(dialog_url, url);
}

TEST_F(StartupTest, OnInitRunsTheWizardOnTheFirstPageAndEndsWhenItCloses)
{
    temp.write("VelmorUpdater.log", "stale");
    wxWizard* shown = nullptr;
    bool started_on_greeting = false;
    wxString title;
    size_t icon_count = 0;
    bool has_16 = false;
    bool has_32 = false;
    // Starts as true, so the false expected below can only come from OnInit.
    bool result = true;
    // OnInit runs the wizard modally. The hook answers in place of the user, so the lambda
    // inspects the finished wizard and its wxID_CANCEL ends the run at once.
    wxTEST_DIALOG(result = app.OnInit(), ExpectDialog<wxWizard>([&](wxWizard* wizard) {
                      shown = wizard;
                      title = wizard->GetTitle();
                      started_on_greeting = wizard->GetCurrentPage() == app.PageById("greeting");
                      const wxIconBundle icons = wizard->GetIcons();
                      icon_count = icons.GetIconCount();
                      // Without a fallback the bundle returns no icon when the exact size is
                      // missing, so a scaled or neighbouring size cannot pass.
                      has_16 = icons.GetIcon(16, wxIconBundle::FALLBACK_NONE).GetSize() == wxSize(16, 16);
                      has_32 = icons.GetIcon(32, wxIconBundle::FALLBACK_NONE).GetSize() == wxSize(32, 32);
                      return wxID_CANCEL;
                  }));
    // The wizard's modal run is the whole program; false tells the toolkit not to enter the main
    // loop afterwards.
    EXPECT_FALSE(result);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown, app.m_wizard);
    // The demo configuration names its own title over the built-in one.
    EXPECT_EQ(title, "Velmor Updater (demo)");
    EXPECT_TRUE(started_on_greeting);
    EXPECT_EQ(icon_count, 2u);
    EXPECT_TRUE(has_16);
    EXPECT_TRUE(has_32);
    // Windows on this list are deleted later by the toolkit, so the pointer is still valid here.
    EXPECT_TRUE(wxPendingDelete.Member(shown)) << "the wizard is not scheduled for destruction";
    // The stale lines are gone; the start and the configuration's include are logged.
    const std::string written = read_file(temp.path() / "VelmorUpdater.log");
    EXPECT_EQ(written.find("stale"), std::string::npos) << written;
    // The demo configuration includes this file from the source tree; the lines below check that
    // its download and its merge were both logged.
    const std::string include = "file://" + std::string(VELMOR_SOURCE_DIR) + "/demo/updater.json";
    EXPECT_NE(written.find("] [info] [repository.cpp:"), std::string::npos) << written;
    EXPECT_NE(written.find("] download " + include + ": "), std::string::npos) << written;
    EXPECT_NE(written.find("] include " + include + ": members "), std::string::npos) << written;
    EXPECT_NE(written.find("] wizard closed\n"), std::string::npos) << written;
    // The devices are in the document only if the configuration was really loaded, not just
    // logged.
    EXPECT_TRUE(app.m_repository.document().contains("devices"));
    // Clearing the pointer keeps later code from using or destroying the wizard a second time.
    app.m_wizard = nullptr; // already on its way out
}

TEST_F(StartupTest, IconsAreLightGlyphsOnBlackInShadesOfGrey)
{
    create_wizard(standard_pages());
    const wxIconBundle icons = app.m_wizard->GetIcons();
    for (const int size : {16, 32}) {
        // An icon has no access to its pixels, so it is converted through a bitmap to an image.
        const wxImage image = wxBitmap(icons.GetIcon(size, wxIconBundle::FALLBACK_NONE)).ConvertToImage();
        ASSERT_TRUE(image.IsOk()) << size;
        int light = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                // In a grey pixel all three channels are equal, so red stands for the brightness
                // from here on.
                const unsigned char r = image.GetRed(x, y);
                EXPECT_EQ(r, image.GetGreen(x, y)) << size << " at " << x << "," << y;
                EXPECT_EQ(r, image.GetBlue(x, y)) << size << " at " << x << "," << y;
                // The comparison adds 1 for each pixel brighter than 128 and 0 for the others.
                light += r > 128;
            }
        }
        EXPECT_EQ(image.GetRed(0, 0), 0) << "corner of the " << size << " icon is not black";
        // More light pixels than the side length are required: at least 17 of 256 for the 16 icon,
        // at least 33 of 1024 for the 32 icon. An all-black icon fails.
        EXPECT_GT(light, size) << "no glyph on the " << size << " icon";
    }
}

TEST_F(StartupTest, WithoutToolnameTheWizardHasAnEmptyTitle)
{
    // The null stands for a configuration without a tool name; the title must then stay empty
    // instead of taking some default.
    create_wizard(standard_pages(), nullptr);
    EXPECT_EQ(app.m_wizard->GetTitle(), "");
}

} // namespace
