// Start-up of the application object: the log file, the wizard it creates and runs, and the end of the run.

#include "app/log_file.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/app/modal_expectations.hpp"
#include "tests/support/temp_dir.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <wx/iconbndl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Points the temporary directory of the process at a fresh folder for one test.
class TemporaryDirectoryTest : public AppTest {
protected:
    TempDir temp;
    std::string saved;
    bool had_tmpdir = false;

    void SetUp() override
    {
        AppTest::SetUp();
        if (const char* value = std::getenv("TMPDIR")) {
            had_tmpdir = true;
            saved = value;
        }
        ::setenv("TMPDIR", temp.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (had_tmpdir)
            ::setenv("TMPDIR", saved.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        AppTest::TearDown();
    }
};

using StartupTest = TemporaryDirectoryTest;

TEST_F(StartupTest, LogFileIsInTheTemporaryDirectoryAndEmptiedAtEveryStart)
{
    EXPECT_EQ(log_file_path(), temp.path() / "VelmorUpdater.log");
    temp.write("VelmorUpdater.log", "lines of the previous run\n");
    create_log_file_logger();
    EXPECT_EQ(read_file(temp.path() / "VelmorUpdater.log"), "");

    spdlog::info("written through the default logger");
    spdlog::default_logger()->flush();
    const std::string written = read_file(temp.path() / "VelmorUpdater.log");
    EXPECT_NE(written.find("] [info] ["), std::string::npos) << written;
    EXPECT_NE(written.find("written through the default logger\n"), std::string::npos) << written;
    EXPECT_EQ(spdlog::default_logger()->name(), "VelmorUpdater");
    EXPECT_EQ(spdlog::default_logger()->sinks().size(), 1u);

    create_log_file_logger();
    EXPECT_EQ(read_file(temp.path() / "VelmorUpdater.log"), "");
}

TEST_F(StartupTest, LogFileRefusesWhatAnotherUserCouldHavePlanted)
{
    const fs::path log = temp.path() / "VelmorUpdater.log";
    const fs::path victim = temp.write("victim.txt", "precious\n");
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"symbolic link to an existing file", [&] { fs::create_symlink(victim, log); }},
        {"dangling symbolic link", [&] { fs::create_symlink(temp.path() / "created-by-us", log); }},
        {"hard link to another file", [&] { fs::create_hard_link(victim, log); }},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }},
        {"directory", [&] { fs::create_directory(log); }},
    };
    for (const Case& c : cases) {
        fs::remove_all(log);
        c.plant();
        EXPECT_THROW(create_log_file_logger(), std::runtime_error) << c.what;
        EXPECT_EQ(read_file(victim), "precious\n") << c.what;
        EXPECT_FALSE(fs::exists(temp.path() / "created-by-us")) << c.what;
    }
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
    bool result = true;
    wxTEST_DIALOG(result = app.OnInit(), ExpectDialog<wxWizard>([&](wxWizard* wizard) {
                      shown = wizard;
                      title = wizard->GetTitle();
                      started_on_greeting = wizard->GetCurrentPage() == app.PageById("greeting");
                      const wxIconBundle icons = wizard->GetIcons();
                      icon_count = icons.GetIconCount();
                      has_16 = icons.GetIcon(16, wxIconBundle::FALLBACK_NONE).GetSize() == wxSize(16, 16);
                      has_32 = icons.GetIcon(32, wxIconBundle::FALLBACK_NONE).GetSize() == wxSize(32, 32);
                      return wxID_CANCEL;
                  }));
    EXPECT_FALSE(result);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown, app.m_wizard);
    // The demo configuration names its own title over the built-in one.
    EXPECT_EQ(title, "Velmor Updater (demo)");
    EXPECT_TRUE(started_on_greeting);
    EXPECT_EQ(icon_count, 2u);
    EXPECT_TRUE(has_16);
    EXPECT_TRUE(has_32);
    EXPECT_TRUE(wxPendingDelete.Member(shown)) << "the wizard is not scheduled for destruction";
    EXPECT_EQ(read_file(temp.path() / "VelmorUpdater.log"), "");
    EXPECT_TRUE(app.m_repository.document().contains("devices"));
    app.m_wizard = nullptr; // already on its way out
}

TEST_F(StartupTest, IconsAreLightGlyphsOnBlackInShadesOfGrey)
{
    create_wizard(standard_pages());
    const wxIconBundle icons = app.m_wizard->GetIcons();
    for (const int size : {16, 32}) {
        const wxImage image = wxBitmap(icons.GetIcon(size, wxIconBundle::FALLBACK_NONE)).ConvertToImage();
        ASSERT_TRUE(image.IsOk()) << size;
        int light = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const unsigned char r = image.GetRed(x, y);
                EXPECT_EQ(r, image.GetGreen(x, y)) << size << " at " << x << "," << y;
                EXPECT_EQ(r, image.GetBlue(x, y)) << size << " at " << x << "," << y;
                light += r > 128;
            }
        }
        EXPECT_EQ(image.GetRed(0, 0), 0) << "corner of the " << size << " icon is not black";
        EXPECT_GT(light, size) << "no glyph on the " << size << " icon";
    }
}

TEST_F(StartupTest, WithoutToolnameTheWizardHasAnEmptyTitle)
{
    create_wizard(standard_pages(), nullptr);
    EXPECT_EQ(app.m_wizard->GetTitle(), "");
}

} // namespace
