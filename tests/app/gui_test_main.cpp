// Entry point of the in-process GUI tests: the application object of the program, initialised on a private
// X server, without its modal run. Every test answers its dialogs through modal_expectations.hpp; a dialog
// that no test expected fails the test and is closed at once instead of waiting.

#include "app/app.hpp"
#include "tests/app/private_display.hpp"

#include <gtest/gtest.h>
#include <wx/modalhook.h>

#include <cstdlib>
#include <memory>

namespace {

class RefuseUnexpectedDialogs : public wxModalDialogHook {
protected:
    int Enter(wxDialog* dialog) override
    {
        ADD_FAILURE() << "unexpected modal dialog \"" << dialog->GetTitle().utf8_string() << "\"";
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}
};

void fail_on_assert(const wxString& file, int line, const wxString& function, const wxString& condition,
                    const wxString& message)
{
    ADD_FAILURE() << "wxWidgets assertion " << condition.utf8_string() << " (" << message.utf8_string() << ") in "
                  << function.utf8_string() << " at " << file.utf8_string() << ":" << line;
}

class GuiEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        m_display = std::make_unique<PrivateDisplay>();
        ::setenv("DISPLAY", m_display->name().c_str(), 1);
        wxApp::SetInstance(new App);
        static char program[] = "velmor_gui_tests";
        static char* argv[] = {program, nullptr};
        int argc = 1;
        ASSERT_TRUE(wxEntryStart(argc, argv));
        wxSetAssertHandler(fail_on_assert);
        m_refuse.Register();
    }
    void TearDown() override
    {
        m_refuse.Unregister();
        wxEntryCleanup();
        m_display.reset();
    }

private:
    std::unique_ptr<PrivateDisplay> m_display;
    RefuseUnexpectedDialogs m_refuse;
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new GuiEnvironment);
    return RUN_ALL_TESTS();
}
