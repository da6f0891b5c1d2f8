// Screenshots of the wizard's pages as users see them, built from the demo configuration, into
// artefacts/screenshots/ of the build directory.

#include "config/builtin_config.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/app/private_display.hpp"

#include <wx/utils.h>

#include <chrono>
#include <cstdlib>

namespace {

// Lets the toolkit lay out and paint for a while.
void let_it_paint()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < deadline) {
        wxTheApp->Yield(true);
        wxMilliSleep(20);
    }
}

using PageScreenshotTest = AppTest;

TEST_F(PageScreenshotTest, EachPageOfTheDemoIsShownAndSaved)
{
    wxWizardPageSimple* first =
        app.CreateWizard(nlohmann::json::parse(builtin_config_text, nullptr, true, true));
    ASSERT_EQ(first, app.PageById("greeting"));
    app.PreparePageArea(first);
    app.m_wizard->ShowPage(first);
    app.m_wizard->Centre();
    app.m_wizard->Show();

    for (const char* id : {"greeting", "versions", "programming"}) {
        SCOPED_TRACE(id);
        wxWizardPageSimple* page = app.PageById(id);
        ASSERT_NE(page, nullptr);
        if (page != first)
            app.m_wizard->ShowPage(page);
        // The update run would start here; these pictures show the page as it first appears.
        wxTheApp->DeletePendingEvents();
        let_it_paint();
        EXPECT_TRUE(page->IsShownOnScreen());
        EXPECT_GE(page->GetSize().GetWidth(), 580) << "the page is narrower than its HTML area";
        // The navigation buttons stay below the page, whatever the page and the labels.
        EXPECT_GE(app.m_wizard->FindWindow(wxID_FORWARD)->GetPosition().y,
                  page->GetPosition().y + page->GetSizer()->GetMinSize().GetHeight());
        EXPECT_TRUE(take_screenshot(std::getenv("DISPLAY"), screenshot_path(std::string("page-") + id)));
    }
}

} // namespace
