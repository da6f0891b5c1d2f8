// The runtime error dialog and the handler of exceptions that leave an event handler.

#include "app/log_file.hpp"
#include "config/url_utils.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/app/modal_expectations.hpp"
#include "tests/support/captured_log.hpp"

#include <wx/hyperlink.h>

#include <stdexcept>
#include <vector>

namespace {

// Holds copies taken while the dialog is open, so a test can check them after the call under test
// has returned.
struct ShownDialog {
    wxString title;
    wxWindow* parent = nullptr;
    wxSize size;
    wxSize min_size;
    std::vector<wxString> labels;
    wxString link_url;
    bool has_ok = false;
};

// Answers the runtime error dialog with OK after noting what it showed.
ExpectDialog<wxDialog> expect_runtime_error(ShownDialog& shown)
{
    // `shown` is captured by reference and must outlive the expectation; the tests declare it
    // before the wxTEST_DIALOG line.
    return ExpectDialog<wxDialog>([&shown](wxDialog* dialog) {
        shown.title = dialog->GetTitle();
        shown.parent = dialog->GetParent();
        shown.size = dialog->GetSize();
        shown.min_size = dialog->GetMinSize();
        // Labels are collected in the order of the child windows, so the tests can tell the texts
        // apart by index: 0 is the fixed introduction, 1 the message, 2 the link.
        for (wxWindow* child : dialog->GetChildren()) {
            if (auto* link = dynamic_cast<wxGenericHyperlinkCtrl*>(child)) {
                shown.link_url = link->GetURL();
                shown.labels.push_back(link->GetLabel());
            } else if (dynamic_cast<wxStaticText*>(child) != nullptr) {
                // The text on screen, with mnemonic markers resolved.
                shown.labels.push_back(static_cast<wxStaticText*>(child)->GetLabelText());
            } else if (child->GetId() == wxID_OK) {
                shown.has_ok = true;
            }
        }
        return wxID_OK;
    });
}

using RuntimeErrorDialogTest = AppTest;

TEST_F(RuntimeErrorDialogTest, ShowsTheTextsAndTheLogLink)
{
    CapturedLog log;
    ShownDialog shown;
    wxTEST_DIALOG(app.ShowRuntimeError("Disk on fire"), expect_runtime_error(shown));
    log.expect_lines({"[error] runtime error: Disk on fire"}); // the log the dialog links to says it too
    EXPECT_EQ(shown.title, "Runtime error");
    const std::vector<wxString> labels = {
        "A problem occured while running the updater.\nPlease send us the log file below for diagnostics.",
        "Disk on fire", "Open log file"};
    // Comparing the whole list also checks the order and that no further text is shown.
    EXPECT_EQ(shown.labels, labels);
    EXPECT_EQ(shown.link_url, wxString::FromUTF8(file_url_from_path(log_file_path())));
    EXPECT_TRUE(shown.has_ok);
}

TEST_F(RuntimeErrorDialogTest, IsAtLeast380PixelsWideAndNeverSmallerThanAtFirst)
{
    ShownDialog narrow;
    wxTEST_DIALOG(app.ShowRuntimeError("x"), expect_runtime_error(narrow));
    ShownDialog wide;
    // 150 times the letter "w" on one line, meant to be far wider than the 380 pixel minimum in
    // the font in use.
    const wxString long_message(wxString('w', 150));
    wxTEST_DIALOG(app.ShowRuntimeError(long_message), expect_runtime_error(wide));

    EXPECT_GE(narrow.size.GetWidth(), 380);
    // A minimum size equal to the first size keeps the user from shrinking the dialog below its
    // content.
    EXPECT_EQ(narrow.min_size, narrow.size);
    EXPECT_GT(wide.size.GetWidth(), 380);
    EXPECT_GT(wide.size.GetWidth(), narrow.size.GetWidth());
    EXPECT_EQ(wide.min_size, wide.size);
    // Equal heights show that the long message widens the dialog instead of wrapping onto more
    // lines.
    EXPECT_EQ(wide.size.GetHeight(), narrow.size.GetHeight());
}

TEST_F(RuntimeErrorDialogTest, ShortMessageGivesExactly380PixelsWhenTheContentIsNarrower)
{
    ShownDialog shown;
    wxTEST_DIALOG(app.ShowRuntimeError("x"), expect_runtime_error(shown));
    // The fixed first line decides the natural width; measure it with the same font to know which case applies.
    wxDialog reference(nullptr, wxID_ANY, "Runtime error");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // The border of 15 applies on both sides, so 30 pixels are added to the width of the text.
    sizer->Add(new wxStaticText(&reference, wxID_ANY,
                                "A problem occured while running the updater.\n"
                                "Please send us the log file below for diagnostics."),
               0, wxALL, 15);
    reference.SetSizerAndFit(sizer);
    // The larger of the two widths wins: a reference of 350 pixels must give 380, one of 420 must
    // give 420. Which branch runs depends on the font of the machine.
    if (reference.GetSize().GetWidth() < 380)
        EXPECT_EQ(shown.size.GetWidth(), 380);
    else
        EXPECT_EQ(shown.size.GetWidth(), reference.GetSize().GetWidth());
}

TEST_F(RuntimeErrorDialogTest, HasNoParentBeforeTheWizardExistsAndTheWizardAfter)
{
    ShownDialog before;
    wxTEST_DIALOG(app.ShowRuntimeError("early"), expect_runtime_error(before));
    // Without a wizard there is no window to attach to, and the dialog must still appear.
    EXPECT_EQ(before.parent, nullptr);

    create_wizard(standard_pages());
    ShownDialog after;
    wxTEST_DIALOG(app.ShowRuntimeError("late"), expect_runtime_error(after));
    EXPECT_EQ(after.parent, app.m_wizard);
}

// Does not derive from std::exception, so it has no what() and must end in the general text, as
// the thrown int does.
struct NotAStandardException {};

TEST_F(RuntimeErrorDialogTest, ExceptionLeavingAHandlerIsShownAndTheWizardGoesOn)
{
    struct Case {
        std::function<void()> raise;
        wxString shown;
    };
    // Each case pairs a thrown value with the text the dialog must show: the what() of standard
    // exceptions and of the JSON parser's error, a fixed sentence for everything else.
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("Update failed badly"); }, "Update failed badly"},
        {[] { throw std::out_of_range("index 7"); }, "index 7"},
        // Error texts are shown unchanged: "&" is no mnemonic marker.
        {[] { throw std::runtime_error("Save & restart failed && R&D"); }, "Save & restart failed && R&D"},
        {[] { throw nlohmann::json::parse_error::create(101, 3, "bad text", nullptr); },
         wxString::FromUTF8(nlohmann::json::parse_error::create(101, 3, "bad text", nullptr).what())},
        {[] { throw NotAStandardException{}; }, "An unknown error occurred."},
        {[] { throw 42; }, "An unknown error occurred."},
    };
    create_wizard(standard_pages());
    for (const Case& c : cases) {
        ShownDialog shown;
        bool goes_on = false;
        // OnExceptionInMainLoop takes no argument and can reach the exception only while it is
        // being handled, so the call has to stay inside the catch block.
        wxTEST_DIALOG(
            try { c.raise(); } catch (...) { goes_on = app.OnExceptionInMainLoop(); }, expect_runtime_error(shown));
        // True tells the toolkit to continue its event loop; false would end the program.
        EXPECT_TRUE(goes_on) << c.shown.utf8_string();
        // Stops the test before labels[1] is read from a list that is too short.
        ASSERT_GE(shown.labels.size(), 2u);
        EXPECT_EQ(shown.labels[1], c.shown);
        EXPECT_EQ(shown.parent, app.m_wizard);
    }
}

TEST_F(RuntimeErrorDialogTest, ThrowingClickHandlerGivesOneDialogAndTheWizardStaysOnItsPage)
{
    create_wizard(standard_pages());
    wxWizardPageSimple* versions = app.PageById("versions");
    app.m_wizard->ShowPage(versions);
    // Bound last, so it runs before the page's own handler, as a failing handler of a later change would.
    app.m_choose_button->Bind(wxEVT_BUTTON, [](wxCommandEvent&) { throw std::runtime_error("catalogue is broken"); });

    ShownDialog shown;
    // A hand-made event carries no sender, so the next line sets the button as its source, as a
    // real click would.
    wxCommandEvent click(wxEVT_BUTTON, app.m_choose_button->GetId());
    click.SetEventObject(app.m_choose_button);
    // The toolkit's own path for events of native controls: exceptions go to OnExceptionInMainLoop.
    wxTEST_DIALOG(app.m_choose_button->HandleWindowEvent(click), expect_runtime_error(shown));
    ASSERT_GE(shown.labels.size(), 2u);
    EXPECT_EQ(shown.labels[1], "catalogue is broken");
    EXPECT_EQ(shown.parent, app.m_wizard);
    // The exception leaves before the page's own handler gets its turn, so the click must not have
    // changed the page.
    EXPECT_EQ(app.m_wizard->GetCurrentPage(), versions);
    EXPECT_TRUE(app.m_wizard->IsShown());
}

} // namespace
