// The wizard's pages: what UpdateWizardPages builds and links, and the page-change and cancel handlers.

#include "app/app_settings.hpp"
#include "app/log_file.hpp"
#include "config/url_utils.hpp"
#include "flashers/iflasher.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/app/modal_expectations.hpp"

#include <wx/collpane.h>
#include <wx/dataview.h>
#include <wx/gbsizer.h>
#include <wx/hyperlink.h>
#include <wx/html/htmlwin.h>
#include <wx/statline.h>

#include <atomic>
#include <vector>

namespace {

using json = nlohmann::json;

// Looks at direct children only, in the order wxWidgets keeps them, so a widget nested in a pane
// is not found. The pointers stay owned by their parent window and are valid only as long as it
// lives.
template <class T>
std::vector<T*> children_of_type(wxWindow* parent)
{
    std::vector<T*> found;
    for (wxWindow* child : parent->GetChildren())
        if (auto* typed = dynamic_cast<T*>(child))
            found.push_back(typed);
    return found;
}

// What a sizer was told about one item. For example {wxEXPAND | wxLEFT | wxRIGHT, 10, 0} means a
// border of 10 on the left and right sides and no share of the spare space in the sizer's main
// direction.
struct ItemLayout {
    int flags;
    int border;
    int proportion;
};

// Compares the flags as a whole, so an additional flag fails as surely as a missing one. A null
// item ends only this helper, not the calling test; `what` tells which item failed, since the
// reported line is the same for each caller.
void expect_layout(wxSizerItem* item, const ItemLayout& expected, const std::string& what)
{
    ASSERT_NE(item, nullptr) << what;
    EXPECT_EQ(item->GetFlag(), expected.flags) << what;
    EXPECT_EQ(item->GetBorder(), expected.border) << what;
    EXPECT_EQ(item->GetProportion(), expected.proportion) << what;
}

// Every page starts with its title and a horizontal line.
void expect_title_rows(wxWizardPageSimple* page, const wxString& title)
{
    wxSizer* sizer = page->GetSizer();
    ASSERT_NE(sizer, nullptr);
    // The index is written as size_t{0} because GetItem is also overloaded for window and sizer
    // pointers, and a plain 0 could mean a null pointer as well.
    auto* title_text = dynamic_cast<wxStaticText*>(sizer->GetItem(size_t{0})->GetWindow());
    ASSERT_NE(title_text, nullptr);
    // The text on screen, with mnemonic markers resolved.
    EXPECT_EQ(title_text->GetLabelText(), title);
    expect_layout(sizer->GetItem(size_t{0}), {wxEXPAND | wxLEFT | wxRIGHT, 10, 0}, "title");
    auto* line = dynamic_cast<wxStaticLine*>(sizer->GetItem(size_t{1})->GetWindow());
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->IsVertical());
    expect_layout(sizer->GetItem(size_t{1}), {wxEXPAND | wxTOP | wxBOTTOM, 5, 0}, "line");
}

// Normal and visited colour must both be pure blue, so the link looks the same after it was
// clicked. The cast also rejects a null window, and the label in the message tells which link was
// meant.
void expect_blue_link(wxWindow* window, const wxString& label, const wxString& url)
{
    auto* link = dynamic_cast<wxGenericHyperlinkCtrl*>(window);
    ASSERT_NE(link, nullptr) << label.utf8_string();
    EXPECT_EQ(link->GetLabel(), label);
    EXPECT_EQ(link->GetURL(), url);
    EXPECT_EQ(link->GetNormalColour(), wxColour(0, 0, 255));
    EXPECT_EQ(link->GetVisitedColour(), wxColour(0, 0, 255));
    EXPECT_TRUE(link->GetFont().GetUnderlined());
    // The mask holds every border bit, so a border style other than none fails here. Style bits
    // outside the mask are ignored.
    EXPECT_EQ(link->GetWindowStyleFlag() & (wxHL_CONTEXTMENU | wxHL_ALIGN_LEFT | wxBORDER_MASK),
              long{wxHL_CONTEXTMENU | wxHL_ALIGN_LEFT | wxBORDER_NONE});
}

std::string fmt_cell(int row, int column)
{
    return "cell (" + std::to_string(row) + ", " + std::to_string(column) + ")";
}

bool is_bold(wxWindow* window)
{
    return window->GetFont().GetWeight() == wxFONTWEIGHT_BOLD;
}

// Remembers whether the wizard asked it to stop.
class RecordingFlasher : public IFlasher {
public:
    // Reports success at once without touching a device, since the tests use this class only for
    // its cancel().
    bool flash(const std::string&) override { return true; }
    void cancel() override
    {
        // The base class's part of cancelling still runs; the flag only adds a trace the test can
        // read.
        IFlasher::cancel();
        cancelled = true;
    }
    // Atomic, so the flag may be read from a different thread than the one that called cancel().
    std::atomic<bool> cancelled{false};
};

using WizardPagesTest = AppTest;

// Checks each link from both sides: wxWizardPageSimple stores its previous and next page
// separately, so one direction can be right while the other is missing.
TEST_F(WizardPagesTest, PagesAreLinkedInListOrderAndTheFirstIsReturned)
{
    wxWizardPageSimple* first = create_wizard(standard_pages());
    ASSERT_EQ(app.m_pages.size(), 3u);
    wxWizardPageSimple* greeting = app.PageById("greeting");
    wxWizardPageSimple* versions = app.PageById("versions");
    wxWizardPageSimple* programming = app.PageById("programming");
    EXPECT_EQ(first, greeting);
    EXPECT_EQ(greeting->GetParent(), app.m_wizard);
    EXPECT_EQ(greeting->GetPrev(), nullptr);
    EXPECT_EQ(greeting->GetNext(), versions);
    EXPECT_EQ(versions->GetPrev(), greeting);
    EXPECT_EQ(versions->GetNext(), programming);
    EXPECT_EQ(programming->GetPrev(), versions);
    EXPECT_EQ(programming->GetNext(), nullptr);
    EXPECT_FALSE(greeting->GetBitmap().IsOk());
    // An empty list has no first page to return, so the result is null and not a page built by the
    // earlier call.
    EXPECT_EQ(app.UpdateWizardPages(json::array()), nullptr);
}

TEST_F(WizardPagesTest, TitlesAreShownAsWritten)
{
    // wxWidgets reads a single & in a label as a mnemonic marker and && as one literal &. Passed
    // on unescaped, "R&D && QA &" would lose characters on screen, so the titles mix single,
    // double and trailing ampersands.
    create_wizard(json::parse(R"([ { "id": "a", "type": "html", "title": "Step 1 & 2", "text": "x" },
                                    { "id": "b", "type": "versions", "title": "R&D && QA &" },
                                    { "id": "c", "type": "programming", "title": { "a&b": 1 } } ])"));
    expect_title_rows(app.PageById("a"), "Step 1 & 2");
    expect_title_rows(app.PageById("b"), "R&D && QA &");
    // A title that is not a string appears as its compact JSON text, and the & inside it needs the
    // same escaping.
    expect_title_rows(app.PageById("c"), "{\"a&b\":1}");
}

// Before the wizard is on screen only the first page gets its widgets; the others get theirs once the
// wizard has been painted, and they fit the page area that the wizard took from the first page.
TEST_F(WizardPagesTest, PagesAfterTheFirstAreBuiltOnceTheWizardIsPainted)
{
    // Calls CreateWizard directly because the test needs the state before the wizard is shown.
    // Tests that go through create_wizard find the widgets of the later pages already there.
    wxWizardPageSimple* first = app.CreateWizard({{"pages", standard_pages()}});
    wxWizardPageSimple* versions = app.PageById("versions");
    wxWizardPageSimple* programming = app.PageById("programming");
    ASSERT_NE(versions, nullptr);
    ASSERT_NE(programming, nullptr);
    EXPECT_FALSE(first->GetChildren().empty());
    EXPECT_TRUE(versions->GetChildren().empty());
    EXPECT_TRUE(programming->GetChildren().empty());
    EXPECT_EQ(versions->GetNext(), programming) << "the chain is complete before the widgets are";

    app.PreparePageArea(first);
    app.m_wizard->ShowPage(first);
    app.m_wizard->Show();
    // Waits at least 5 seconds in all (500 rounds of 10 ms) while events are handled, so that the
    // paint can arrive. The gauge sits on the programming page, the last in the list, which makes
    // it a good sign that the later pages are done.
    for (int i = 0; i < 500 && app.m_gauge == nullptr; ++i) {
        wxTheApp->Yield(true);
        wxMilliSleep(10);
    }
    ASSERT_NE(app.m_gauge, nullptr) << "the pages were not built after the wizard was painted";
    EXPECT_NE(app.m_files_view, nullptr);
    expect_title_rows(versions, "Step 2 of 3: Select firmware package");
    expect_title_rows(programming, "Step 3 of 3: Updating device");
    // The area was fixed from the first page alone, before the others had widgets. A later page
    // whose best size is larger would be cut off, so both dimensions are compared.
    const wxSize area = first->GetSize();
    for (wxWizardPageSimple* page : {versions, programming}) {
        EXPECT_LE(page->GetBestSize().x, area.x);
        EXPECT_LE(page->GetBestSize().y, area.y);
    }
}

// A handler that needs the later pages before the first paint builds them itself.
TEST_F(WizardPagesTest, AHandlerBeforeTheFirstPaintBuildsThePagesItNeeds)
{
    app.CreateWizard({{"pages", standard_pages()}});
    ASSERT_EQ(app.m_model_text, nullptr);
    app.m_identification = {{"model", "VELMOR-DEMO"}};
    // The wizard was never shown here, so no paint can have built the versions page. The refresh
    // has to create the text control before it can write the model into it.
    app.RefreshVersionsPage();
    ASSERT_NE(app.m_model_text, nullptr);
    EXPECT_EQ(app.m_model_text->GetLabelText(), "VELMOR-DEMO");
    // The gauge belongs to the programming page, which the refresh does not need itself: the
    // pending pages are built together, not just the one asked for.
    EXPECT_NE(app.m_gauge, nullptr);
}

TEST_F(WizardPagesTest, AnIdNamedTwiceIsBuiltOnceAndLinkedAgain)
{
    create_wizard(json::parse(R"([ { "id": "a", "type": "html", "title": "A", "text": "x" },
                                    { "id": "b", "type": "programming", "title": "B" } ])"));
    wxWizardPageSimple* a = app.PageById("a");
    wxWizardPageSimple* b = app.PageById("b");
    // The child count and the heading pointer are taken before the second call. If a reused page
    // were built again, the count would grow or the pointer would change.
    const size_t a_children = a->GetChildren().size();
    wxStaticText* heading = app.m_heading_text;

    // The second entry for "a" names another type: the existing page is taken, nothing is built.
    wxWizardPageSimple* first = app.UpdateWizardPages(json::parse(R"([
        { "id": "b", "type": "programming" }, { "id": "a", "type": "versions" }, { "id": "c", "type": "other" },
        { "id": "a", "type": "html" } ])"));
    EXPECT_EQ(first, b);
    // The list has four entries but names "a" twice, so together with the new "c" there are three
    // pages.
    EXPECT_EQ(app.m_pages.size(), 3u);
    EXPECT_EQ(a->GetChildren().size(), a_children);
    EXPECT_EQ(app.m_model_text, nullptr) << "versions content was built for a reused page";
    EXPECT_EQ(app.m_heading_text, heading);
    wxWizardPageSimple* c = app.PageById("c");
    // Links are set pair by pair and a later pair overwrites an earlier one. For b, a, c, a: b-a
    // sets a's previous page to b, a-c sets a's next to c, and c-a then changes a's previous to c.
    // The chain therefore loops between a and c, and going back from a no longer leads to b.
    EXPECT_EQ(b->GetNext(), a);
    EXPECT_EQ(a->GetNext(), c);
    EXPECT_EQ(c->GetPrev(), a);
    EXPECT_EQ(c->GetNext(), a);
    EXPECT_EQ(a->GetPrev(), c);
}

TEST_F(WizardPagesTest, AnUnknownTypeGivesAnEmptyPageInTheChain)
{
    create_wizard(json::parse(R"([ { "id": "greeting", "type": "html", "title": "G" },
                                    { "id": "extra", "type": "slideshow", "title": "Not shown", "text": "x" },
                                    { "id": "programming", "type": "programming", "title": "P" } ])"));
    wxWizardPageSimple* extra = app.PageById("extra");
    ASSERT_NE(extra, nullptr);
    // Neither the title nor the text of the entry is used for an unknown type, and there is no
    // sizer either. The page still takes its place in the chain, so navigation passes through it.
    EXPECT_TRUE(extra->GetChildren().empty());
    EXPECT_EQ(extra->GetSizer(), nullptr);
    EXPECT_EQ(app.PageById("greeting")->GetNext(), extra);
    EXPECT_EQ(extra->GetNext(), app.PageById("programming"));
}

TEST_F(WizardPagesTest, AnEntryWithoutTextIdOrTypeIsAConfigurationError)
{
    // The pages need a wizard as their parent, so one without pages is created first. The entries
    // then fail on their own contents: no id, an id that is a number, and no type.
    create_wizard(json::array());
    for (const char* entry : {R"([ { "type": "html" } ])", R"([ { "id": 7, "type": "html" } ])",
                              R"([ { "id": "x" } ])"})
        EXPECT_THROW(app.UpdateWizardPages(json::parse(entry)), json::exception) << entry;
}

// At start-up the pages after the first are built once the first is on screen. A bad text on one of them
// must still end the start-up; found later, it left that page and every page after it without widgets,
// and the versions page then crashed the program.
TEST_F(WizardPagesTest, AnHtmlTextThatIsNotTextIsAConfigurationErrorAlsoOnAPageBuiltLater)
{
    create_wizard(json::array());
    app.m_wizard->Hide(); // as before the first page is on screen
    int index = 0;
    // The three bad forms are a list with one element that is not a string, a bare number and an
    // object. A list of strings or a single string would be accepted.
    for (const char* text : {R"([ "<p>a</p>", 1 ])", "7", R"({ "p": "a" })"}) {
        // Each round needs ids of its own. A page with a known id is reused without building its
        // content, so a repeated id could hide the bad text of the next case.
        const std::string suffix = std::to_string(index++);
        // The first page is valid, so the exception can come only from the later one. It has to
        // leave UpdateWizardPages itself, and not a build step that runs after the wizard is on
        // screen.
        const json pages = {{{"id", "first" + suffix}, {"type", "html"}, {"text", "<p>first</p>"}},
                            {{"id", "later" + suffix}, {"type", "html"}, {"text", json::parse(text)}},
                            {{"id", "versions" + suffix}, {"type", "versions"}}};
        EXPECT_THROW(app.UpdateWizardPages(pages), json::exception) << text;
    }
}

TEST_F(WizardPagesTest, HtmlPageShowsItsTextJoinedWithLineFeeds)
{
    // `text` is JSON source as it would stand in the configuration, `shown` the HTML expected from
    // it. The list ["<pre>one", "two</pre>"] becomes "<pre>one\ntwo</pre>"; inside <pre> the line
    // feed is visible, so joining with a space would change the page.
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {R"([ "<pre>one", "two</pre>" ])", "<pre>one\ntwo</pre>"},
        {R"("<pre>one two</pre>")", "<pre>one two</pre>"},
        {R"([])", ""},
    };
    create_wizard(json::array());
    int index = 0;
    for (const Case& c : cases) {
        const std::string id = "page" + std::to_string(index++);
        // json::array makes the one-element list an array explicitly; plain nested braces with a
        // single entry could be taken for the entry itself. The id differs in each round because a
        // known page would keep its old text.
        app.UpdateWizardPages(json::array({{{"id", id}, {"type", "html"}, {"text", json::parse(c.text)}}}));
        const auto html = children_of_type<wxHtmlWindow>(app.PageById(id));
        ASSERT_EQ(html.size(), 1u);
        const wxString* source = html[0]->GetParser()->GetSource();
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->utf8_string(), c.shown) << c.text;
    }
}

TEST_F(WizardPagesTest, HtmlPageWidgetsAndLayout)
{
    create_wizard(standard_pages());
    wxWizardPageSimple* page = app.PageById("greeting");
    expect_title_rows(page, "Step 1 of 3: Connect device");
    wxSizer* sizer = page->GetSizer();
    // The seven items are title, line, HTML window, stretching spacer, version link, legal notice
    // and a small spacer at the bottom.
    ASSERT_EQ(sizer->GetItemCount(), 7u);

    auto* html = dynamic_cast<wxHtmlWindow*>(sizer->GetItem(size_t{2})->GetWindow());
    ASSERT_NE(html, nullptr);
    EXPECT_EQ(html->GetMinSize(), wxSize(580, 280));
    EXPECT_EQ(html->GetWindowStyleFlag() & (wxHW_SCROLLBAR_AUTO | wxHW_NO_SELECTION),
              long{wxHW_SCROLLBAR_AUTO | wxHW_NO_SELECTION});
    EXPECT_EQ(html->GetBackgroundColour().GetAsString(), page->GetBackgroundColour().GetAsString());
    EXPECT_EQ(html->GetBackgroundStyle(), wxBG_STYLE_PAINT);
    expect_layout(sizer->GetItem(size_t{2}), {wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 15, 0}, "html");

    EXPECT_TRUE(sizer->GetItem(size_t{3})->IsSpacer());
    // This is the one stretching item checked on the page: it takes the spare height and so pushes
    // the version link and the legal notice to the bottom edge.
    EXPECT_EQ(sizer->GetItem(size_t{3})->GetProportion(), 1);
    expect_blue_link(sizer->GetItem(size_t{4})->GetWindow(), "Version 1.0.0-beta3", VELMOR_MAKER_URL);
    expect_layout(sizer->GetItem(size_t{4}), {wxLEFT, 25, 0}, "version link");
    auto* notice = dynamic_cast<wxStaticText*>(sizer->GetItem(size_t{5})->GetWindow());
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->GetLabel(), wxString::FromUTF8(VELMOR_LEGAL_NOTICE));
    expect_layout(sizer->GetItem(size_t{5}), {wxLEFT, 25, 0}, "legal notice");
    EXPECT_TRUE(sizer->GetItem(size_t{6})->IsSpacer());
    EXPECT_EQ(sizer->GetItem(size_t{6})->GetSize().GetHeight(), 5);
}

TEST_F(WizardPagesTest, VersionsPageWidgetsAndGrid)
{
    create_wizard(standard_pages());
    wxWizardPageSimple* page = app.PageById("versions");
    expect_title_rows(page, "Step 2 of 3: Select firmware package");

    for (wxStaticText* text : {app.m_model_text, app.m_new_version_text, app.m_current_version_text}) {
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(text->GetLabel().empty());
        EXPECT_TRUE(is_bold(text));
    }
    ASSERT_NE(app.m_status_text, nullptr);
    EXPECT_TRUE(app.m_status_text->GetLabel().empty());
    EXPECT_FALSE(is_bold(app.m_status_text));
    EXPECT_EQ(app.m_override_button->GetLabel(), "Override model...");
    EXPECT_EQ(app.m_choose_button->GetLabel(), "Choose version...");
    ASSERT_NE(app.m_details_pane, nullptr);
    EXPECT_TRUE(app.m_details_pane->IsCollapsed());
    // Widgets inside a wxCollapsiblePane must be children of its GetPane() window. With the
    // control itself as parent, the list would not fold away with the pane.
    EXPECT_EQ(app.m_files_view->GetParent(), app.m_details_pane->GetPane());
    EXPECT_TRUE(app.m_files_view->GetWindowStyleFlag() & wxDV_ROW_LINES);
    EXPECT_EQ(app.m_files_view->GetMinSize(), wxSize(wxDefaultCoord, 110));
    expect_layout(app.m_details_pane->GetPane()->GetSizer()->GetItem(app.m_files_view), {wxEXPAND | wxALL, 0, 0},
                  "files view");

    const char* titles[] = {"Update", "Component", "From", "To", "File"};
    ASSERT_EQ(app.m_files_view->GetColumnCount(), 5u);
    // The position of a column matters because the rows are read and written by index: 0 is the
    // tick box, 1 to 4 are texts. Only the tick box can be activated by the user; the texts are
    // inert.
    for (unsigned i = 0; i < 5; ++i) {
        wxDataViewColumn* column = app.m_files_view->GetColumn(i);
        EXPECT_EQ(column->GetTitle(), titles[i]);
        EXPECT_EQ(column->GetAlignment(), wxALIGN_LEFT);
        EXPECT_TRUE(column->IsResizeable());
        EXPECT_EQ(column->GetRenderer()->GetVariantType(), i == 0 ? "bool" : "string");
        EXPECT_EQ(column->GetRenderer()->GetMode(), i == 0 ? wxDATAVIEW_CELL_ACTIVATABLE : wxDATAVIEW_CELL_INERT);
    }

    wxSizer* sizer = page->GetSizer();
    ASSERT_EQ(sizer->GetItemCount(), 3u);
    auto* grid = dynamic_cast<wxGridBagSizer*>(sizer->GetItem(size_t{2})->GetSizer());
    ASSERT_NE(grid, nullptr);
    expect_layout(sizer->GetItem(size_t{2}), {wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 25, 1}, "grid");
    EXPECT_EQ(grid->GetVGap(), 5);
    EXPECT_EQ(grid->GetHGap(), 10);
    // Column 1 holds the values and takes spare width; row 5 holds the details pane and takes
    // spare height, so the file list gets the room when the pane is open.
    EXPECT_TRUE(grid->IsColGrowable(1));
    EXPECT_TRUE(grid->IsRowGrowable(5));

    // One expected grid cell. With `window` set, that very window must be there; with null, any
    // window with the given `label` will do, which covers the captions the app keeps no pointer
    // to. `columns` is the width in cells: {4, 1, 3} starts in row 4, column 1 and covers columns
    // 1 to 3.
    struct Cell {
        int row, column, columns;
        wxString label;
        wxWindow* window;
        int flags;
    };
    const int normal = wxEXPAND | wxALIGN_CENTER_VERTICAL;
    const Cell cells[] = {
        {0, 0, 1, "Device model:", nullptr, normal},
        {0, 1, 1, "", app.m_model_text, normal},
        {0, 2, 1, "", app.m_override_button, normal},
        {1, 0, 1, "Current version:", nullptr, normal},
        {1, 1, 1, "", app.m_current_version_text, normal},
        {2, 0, 1, "New version:", nullptr, normal},
        {2, 1, 1, "", app.m_new_version_text, normal},
        {2, 2, 1, "", app.m_choose_button, normal},
        {4, 0, 1, "Status:", nullptr, normal},
        {4, 1, 3, "", app.m_status_text, normal},
        {5, 0, 3, "", app.m_details_pane, wxEXPAND | wxALIGN_BOTTOM},
    };
    for (const Cell& cell : cells) {
        const std::string what = fmt_cell(cell.row, cell.column);
        wxGBSizerItem* item = grid->FindItemAtPosition(wxGBPosition(cell.row, cell.column));
        ASSERT_NE(item, nullptr) << what;
        if (cell.window != nullptr)
            EXPECT_EQ(item->GetWindow(), cell.window) << what;
        else
            EXPECT_EQ(item->GetWindow()->GetLabel(), cell.label) << what;
        EXPECT_EQ(item->GetSpan(), wxGBSpan(1, cell.columns)) << what;
        // Border and proportion are 0 in each cell: the distance between cells comes from the gaps
        // of the grid, checked above.
        expect_layout(item, {cell.flags, 0, 0}, what);
    }
    EXPECT_EQ(grid->FindItem(app.m_new_version_text)->GetMinSize().GetWidth(), 210);
    // Row 3 is missing from the table because it has no window: a spacer 30 high separates the
    // versions from the status line.
    wxGBSizerItem* gap = grid->FindItemAtPosition(wxGBPosition(3, 0));
    ASSERT_NE(gap, nullptr);
    EXPECT_TRUE(gap->IsSpacer());
    EXPECT_EQ(gap->GetMinSize(), wxSize(0, 30));
}

TEST_F(WizardPagesTest, ProgrammingPageWidgetsAndLayout)
{
    create_wizard(standard_pages());
    wxWizardPageSimple* page = app.PageById("programming");
    expect_title_rows(page, "Step 3 of 3: Updating device");

    EXPECT_TRUE(app.m_heading_text->GetLabel().empty());
    EXPECT_TRUE(is_bold(app.m_heading_text));
    EXPECT_TRUE(app.m_state_text->GetLabel().empty());
    EXPECT_EQ(app.m_warning_text->GetLabel(),
              wxString::FromUTF8("⚠️ Do not disconnect or power off the device until the update is complete."));
    EXPECT_EQ(app.m_gauge->GetRange(), 1000);
    EXPECT_TRUE(app.m_gauge->IsVertical() == false);

    wxSizer* sizer = page->GetSizer();
    ASSERT_EQ(sizer->GetItemCount(), 3u);
    expect_layout(sizer->GetItem(size_t{2}), {wxEXPAND | wxALL, 30, 1}, "inner sizer");
    wxSizer* inner = sizer->GetItem(size_t{2})->GetSizer();
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->GetItemCount(), 5u);
    EXPECT_EQ(inner->GetItem(size_t{0})->GetWindow(), app.m_heading_text);
    expect_layout(inner->GetItem(size_t{0}), {wxEXPAND | wxALL, 0, 0}, "heading");
    EXPECT_EQ(inner->GetItem(size_t{1})->GetWindow(), app.m_state_text);
    expect_layout(inner->GetItem(size_t{1}), {wxEXPAND | wxTOP, 20, 0}, "state");
    EXPECT_EQ(inner->GetItem(size_t{2})->GetWindow(), app.m_gauge);
    expect_layout(inner->GetItem(size_t{2}), {wxEXPAND | wxTOP | wxBOTTOM, 5, 0}, "gauge");
    EXPECT_EQ(inner->GetItem(size_t{3})->GetWindow(), app.m_warning_text);
    expect_layout(inner->GetItem(size_t{3}), {wxEXPAND | wxTOP, 20, 0}, "warning");
    EXPECT_EQ(inner->GetItem(size_t{4})->GetSizer(), app.m_log_row);
    expect_layout(inner->GetItem(size_t{4}), {wxEXPAND | wxTOP, 20, 0}, "log row");
    // The row exists from the start but is hidden, so a page that has just been built does not
    // suggest that something went wrong.
    EXPECT_FALSE(inner->GetItem(size_t{4})->IsShown());

    // Text, link and full stop are three widgets that read as one sentence. They share the
    // vertical centring, otherwise the parts would not line up.
    ASSERT_EQ(app.m_log_row->GetItemCount(), 3u);
    EXPECT_EQ(app.m_log_row->GetItem(size_t{0})->GetWindow()->GetLabel(),
              "If you think this is a bug, please send us the ");
    EXPECT_EQ(app.m_log_row->GetItem(size_t{1})->GetWindow(), app.m_log_link);
    // The expected address is computed from the current log file path instead of being written
    // out, because the log's place depends on the environment.
    expect_blue_link(app.m_log_link, "log file", wxString::FromUTF8(file_url_from_path(log_file_path())));
    EXPECT_EQ(app.m_log_row->GetItem(size_t{2})->GetWindow()->GetLabel(), ".");
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(app.m_log_row->GetItem(i)->GetFlag(), wxALIGN_CENTER_VERTICAL);
}

TEST_F(WizardPagesTest, NextReadsUpdateOnThePageBeforeProgramming)
{
    create_wizard(json::parse(R"([ { "id": "greeting", "type": "html" }, { "id": "versions", "type": "versions" },
                                    { "id": "notes", "type": "html" }, { "id": "programming", "type": "programming" } ])"));
    // Walks forward in list order. The versions page must keep another label although it is where
    // the update is chosen: the label depends on which page comes next in the chain, here "notes",
    // and not on the page's type.
    app.m_wizard->ShowPage(app.PageById("greeting"));
    app.m_wizard->ShowPage(app.PageById("versions"));
    EXPECT_NE(button(wxID_FORWARD)->GetLabel(), "Update >");
    app.m_wizard->ShowPage(app.PageById("notes"));
    EXPECT_EQ(button(wxID_FORWARD)->GetLabel(), "Update >");
    // Going back to the same page does not relabel it; the toolkit's own label is shown.
    app.m_wizard->ShowPage(app.PageById("versions"), false);
    app.m_wizard->ShowPage(app.PageById("notes"), false);
    EXPECT_NE(button(wxID_FORWARD)->GetLabel(), "Update >");
}

TEST_F(WizardPagesTest, WithoutProgrammingPageTheLastPageKeepsItsFinishLabel)
{
    create_wizard(json::parse(R"([ { "id": "greeting", "type": "html" }, { "id": "last", "type": "html" } ])"));
    app.m_wizard->ShowPage(app.PageById("greeting"));
    app.m_wizard->ShowPage(app.PageById("last"));
    // There is no programming page in this list, so a last page must not be mistaken for the page
    // before one.
    EXPECT_NE(button(wxID_FORWARD)->GetLabel(), "Update >");
}

TEST_F(WizardPagesTest, ArrivingOnProgrammingLocksNavigationAndQueuesOneStartUpdate)
{
    create_wizard(standard_pages());
    // Collects the id of each start event, so the test can tell none, one and several apart.
    std::vector<int> started;
    const auto record = [&](wxCommandEvent& event) { started.push_back(event.GetId()); };
    app.Bind(EVT_START_UPDATE, record);
    app.m_wizard->ShowPage(app.PageById("versions"));
    app.m_wizard->ShowPage(app.PageById("programming"));
    EXPECT_FALSE(button(wxID_FORWARD)->IsEnabled());
    EXPECT_FALSE(button(wxID_BACKWARD)->IsEnabled());
    EXPECT_TRUE(started.empty()) << "the update must start after the page change, not inside it";
    // Delivers the queued event by hand. Until here the handler must not have run, since the
    // wizard is still inside its page change while ShowPage works.
    app.ProcessPendingEvents();
    // The handler refers to local variables of this test by reference, so it has to be removed
    // before they go out of scope. Unbind finds it because the same named lambda is passed again.
    app.Unbind(EVT_START_UPDATE, record);
    // The braces make a vector with one element of value 0, not an empty one: exactly one event,
    // with id 0.
    EXPECT_EQ(started, std::vector<int>{0});
}

TEST_F(WizardPagesTest, NextOnGreetingStaysWhenNoDeviceIsFound)
{
    wxWizardPageSimple* first = create_wizard(standard_pages());
    app.m_wizard->ShowPage(first);
    // The standard pages come without search methods: nothing can be found, and Cancel gives up.
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectMessage("No device found",
                                                     "Please make sure the device is connected and powered on.",
                                                     wxICON_ERROR, wxID_CANCEL));
    EXPECT_EQ(app.m_wizard->GetCurrentPage(), first);
    // The search failed before a release could be chosen, so nothing may be selected.
    EXPECT_EQ(app.m_selected_version, "");
}

TEST_F(WizardPagesTest, BackReenablesNextAndRunsNoPageWork)
{
    create_wizard(standard_pages());
    app.m_wizard->ShowPage(app.PageById("versions"));
    // Both conditions are set up to be noticed: a pending confirmation would raise a question on a
    // forward move, and the disabled Next button shows whether going back really enables it again.
    app.m_confirmation = "Downgrading: An older version will be installed";
    button(wxID_FORWARD)->Disable();
    press(wxID_BACKWARD); // no dialog may appear: a backward move asks nothing
    EXPECT_TRUE(button(wxID_FORWARD)->IsEnabled());
    EXPECT_EQ(app.m_wizard->GetCurrentPage(), app.PageById("greeting"));
}

TEST_F(WizardPagesTest, ConfirmationCancelKeepsVersionsPageAndPreparesNothing)
{
    create_wizard(standard_pages());
    wxWizardPageSimple* versions = app.PageById("versions");
    app.m_wizard->ShowPage(versions);
    app.m_confirmation = "Downgrading: An older version will be installed";
    bool relabelled = false;
    // Preparing files would show a "File error" box; the hook fails the test if one appears.
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectDialog<wxMessageDialog>([&](wxMessageDialog* dialog) {
                      EXPECT_EQ(dialog->GetCaption(), "Confirm update");
                      // The stored confirmation has no full stop; the dialog adds it together with
                      // the question on a new line.
                      EXPECT_EQ(dialog->GetMessage(), "Downgrading: An older version will be installed.\n"
                                                      "Do you want to continue anyway?");
                      EXPECT_EQ(dialog->GetParent(), app.m_wizard);
                      EXPECT_TRUE(dialog->GetMessageDialogStyle() & wxICON_WARNING);
                      // The labels are recorded in a variable, and the check after the dialog also
                      // fails if this code never ran.
                      relabelled = dialog->GetOKLabel() == "Continue" && dialog->GetCancelLabel() == "Cancel";
                      return wxID_CANCEL;
                  }));
    EXPECT_TRUE(relabelled);
    EXPECT_EQ(app.m_wizard->GetCurrentPage(), versions);
    // Cancelling the question has to stop before any file is prepared, so the count stays at 0.
    EXPECT_EQ(app.m_file_count, 0u);
}

TEST_F(WizardPagesTest, AnEmptyPlanKeepsVersionsPage)
{
    create_wizard(standard_pages());
    wxWizardPageSimple* versions = app.PageById("versions");
    app.m_wizard->ShowPage(versions);
    const wxString none = "You need to select at least one file";

    wxTEST_DIALOG(press(wxID_FORWARD), ExpectMessage("Component selection", none, wxICON_INFORMATION, wxID_OK));
    EXPECT_EQ(app.m_wizard->GetCurrentPage(), versions);

    // With a confirmation pending, the question comes first, and only after OK is the empty
    // selection reported. The expected dialogs are listed in that order.
    app.m_confirmation = "Not all components will be updated";
    wxTEST_DIALOG(press(wxID_FORWARD), ExpectMessage("Confirm update",
                                                     "Not all components will be updated.\n"
                                                     "Do you want to continue anyway?",
                                                     wxICON_WARNING, wxID_OK, app.m_wizard),
                  ExpectMessage("Component selection", none, wxICON_INFORMATION, wxID_OK));
    EXPECT_EQ(app.m_wizard->GetCurrentPage(), versions);
}

TEST_F(WizardPagesTest, CancelWithAFlasherAsksItToStopAndKeepsTheWizardOpen)
{
    create_wizard(standard_pages());
    app.m_wizard->ShowPage(app.PageById("programming"));
    auto flasher = std::make_unique<RecordingFlasher>();
    // The app takes over ownership in the next step; this plain pointer is kept to read the flag
    // and is valid only while the app holds the flasher.
    RecordingFlasher* recording = flasher.get();
    app.m_flasher = std::move(flasher);
    press(wxID_CANCEL);
    EXPECT_TRUE(recording->cancelled);
    EXPECT_EQ(app.m_wizard->GetCurrentPage(), app.PageById("programming"));
    // A return code of 0 shows that the wizard was not ended: Cancel only passed the request on,
    // and the page stays while the flasher is still there.
    EXPECT_EQ(app.m_wizard->GetReturnCode(), 0);
}

TEST_F(WizardPagesTest, CancelWithoutAFlasherClosesTheWizard)
{
    create_wizard(standard_pages());
    app.m_wizard->ShowPage(app.PageById("greeting"));
    press(wxID_CANCEL);
    // With no flasher set there is nothing to wait for, so the same button ends the wizard with
    // the cancel code.
    EXPECT_EQ(app.m_wizard->GetReturnCode(), wxID_CANCEL);
}

} // namespace
