// The diff result window over requests made in the test: header texts, the one list and its
// filter, keys and the path menu.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QLineEdit>
#include <QTableView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "gui/Views/Diff/DiffResultListModel.h"
#include "gui/Views/Diff/DiffResultWindow.h"
#include "tests/gui/Views/Diff/DiffWindowTestSupport.h"

namespace kavel::gui {
namespace {

using test::Find;
using test::Text;

// The summary counts come from the list sizes, with a fixed 2 for unchanged, so badges and lists
// agree unless a test overrides them. Mind the order: the arguments start with changed, while the
// summary starts with left only.
DiffResultWindowRequest Request(QStringList changed, QStringList rightOnly = {}, QStringList leftOnly = {}) {
    DiffResultWindowRequest request;
    request.WorkspaceRoot = "/home/u/work";
    request.CommandText = "kavel diff main @0 . --limit 200";
    request.Result.Space = "main";
    request.Result.Left = "@0";
    request.Result.Right = ".";
    request.Result.Summary = {static_cast<std::int64_t>(leftOnly.size()), static_cast<std::int64_t>(rightOnly.size()),
                              static_cast<std::int64_t>(changed.size()), 2};
    request.Result.Changed = DiffPathList::FromStrings(changed);
    request.Result.RightOnly = DiffPathList::FromStrings(rightOnly);
    request.Result.LeftOnly = DiffPathList::FromStrings(leftOnly);
    request.Result.Limit = 200;
    request.Left = {DiffLaunchSideKind::Snapshot, QString("main"), QString("@0")};
    request.Right = {DiffLaunchSideKind::Workspace, std::nullopt, std::nullopt};
    return request;
}

// The value of role in the row whose element name is name.
QString ModelText(const DiffResultListModel& model, const QString& name, int role) {
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row);
        if (index.data(DiffResultListModel::ElementNameRole).toString() == name) return index.data(role).toString();
    }
    // A missing row gives a text that names it, so the failed comparison tells which element name
    // was not found.
    return "(no row " + name + ")";
}

// The count text is the total alone without a filter, such as "3", and the matches over the total
// with one, such as "1 / 3".
QString Count(const DiffResultWindow& window, const char* name) {
    return ModelText(*window.Model(), name, DiffResultListModel::CountTextRole);
}

// The display texts of the rows of one section (after its header).
QStringList SectionRows(const DiffResultListModel& model, DiffPathSection section) {
    QStringList rows;
    // Reads up to the next header or the end of the model, since the last section has no header
    // after it. The placeholder row of an empty section is returned too, so callers compare with
    // "(none)" and not with an empty list.
    for (int row = model.HeaderRow(section) + 1; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row);
        if (index.data(DiffResultListModel::RowKindRole).toInt() == static_cast<int>(DiffResultListModel::RowKind::Header)) {
            break;
        }
        rows << index.data().toString();
    }
    return rows;
}

TEST(DiffResultWindowTest, TheHeaderShowsTheRequest) {
    DiffResultWindowRequest request = Request({"a.txt"}, {"d", "d/x", "b.txt"});
    // The summary is set apart from the lists on purpose of the checks below: the LeftOnly badge
    // shows 1,234 from the summary, while the section header counts the 0 paths listed.
    request.Result.Summary = {1234, 3, 1, 1234567};
    DiffResultWindow window(request);
    // Watches the model's signals and indexes for consistency during the test, including the later
    // ApplyRequest. In this mode it logs what it finds as warnings.
    QAbstractItemModelTester tester(window.Model(), QAbstractItemModelTester::FailureReportingMode::Warning);
    // isVisible() is false for a child of a window that is not shown, so the visibility checks
    // below depend on this call.
    window.show();
    EXPECT_EQ(window.windowTitle(), "Diff Results");
    EXPECT_EQ(window.size(), QSize(990, 690));
    EXPECT_EQ(window.minimumSize(), QSize(760, 520));
    EXPECT_EQ(Text(&window, "HeaderTitleText"), "Diff Results");
    EXPECT_EQ(Text(&window, "LeftOnlyBadgeText"), "LeftOnly: 1,234");
    EXPECT_EQ(Text(&window, "RightOnlyBadgeText"), "RightOnly: 3");
    EXPECT_EQ(Text(&window, "ChangedBadgeText"), "Changed: 1");
    EXPECT_EQ(Text(&window, "UnchangedBadgeText"), "Unchanged: 1,234,567");
    EXPECT_EQ(Text(&window, "LeftInfoText"), "Left : Snapshot (main / @0)");
    EXPECT_EQ(Text(&window, "RightInfoText"), "Right: Workspace (/home/u/work)");
    EXPECT_FALSE(Find<QWidget>(&window, "PrefixInfoText")->isVisible());
    EXPECT_FALSE(Find<QWidget>(&window, "TruncatedInfoText")->isVisible());
    EXPECT_EQ(Text(&window, "HintText"), "Right-click a path to open Compare Text or Compare Export.");
    EXPECT_EQ(Find<QPlainTextEdit>(&window, "CommandTextBox")->toPlainText(), "kavel diff main @0 . --limit 200");
    EXPECT_EQ(SectionRows(*window.Model(), DiffPathSection::RightOnly), (QStringList{"d", "d/x", "b.txt"}));
    // The element names speak of added and removed, the display texts of right only and left only:
    // added is RightOnly, removed is LeftOnly.
    EXPECT_EQ(ModelText(*window.Model(), "AddedHeaderText", Qt::DisplayRole), "RightOnly");
    EXPECT_EQ(ModelText(*window.Model(), "RemovedHeaderText", Qt::DisplayRole), "LeftOnly");
    EXPECT_EQ(Count(window, "RemovedHeaderText"), "0");
    EXPECT_EQ(SectionRows(*window.Model(), DiffPathSection::LeftOnly), QStringList{"(none)"});

    // The command panel opens and closes with its toggle.
    auto* panel = Find<QWidget>(&window, "CommandPanel");
    EXPECT_FALSE(panel->isVisible());
    Find<QPushButton>(&window, "CommandToggleButton")->click();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(Text(&window, "CommandToggleText"), "Hide command");
    Find<QPushButton>(&window, "CommandToggleButton")->click();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(Text(&window, "CommandToggleText"), "Show command");

    // A snapshot right side, a prefix and a truncated list.
    request.Right = {DiffLaunchSideKind::Snapshot, QString(" "), QString("20260301T0915")};
    request.Result.Prefix = "src/";
    request.Result.Truncated = true;
    request.Result.Limit = 2000;
    // The same window takes the new request, so lines hidden for the first one must now appear.
    // The blank space name is shown as "?", and the limit gets a thousands separator.
    window.ApplyRequest(request);
    EXPECT_EQ(Text(&window, "RightInfoText"), "Right: Snapshot (? / 20260301T0915)");
    EXPECT_EQ(Text(&window, "PrefixInfoText"), "Prefix: src/");
    EXPECT_EQ(Text(&window, "TruncatedInfoText"), "List truncated at 2,000");
    EXPECT_TRUE(Find<QWidget>(&window, "TruncatedInfoText")->isVisible());
}

TEST(DiffResultWindowTest, TheFilterNarrowsEverySectionAndCounts) {
    DiffResultWindow window(Request({"src/a.TXT", "Src/readme.txt", "docs/x"}, {"x/a\\b/y", "other"}));
    window.show();
    auto* filter = Find<QLineEdit>(&window, "FilterBox");
    EXPECT_EQ(Count(window, "ModifiedHeaderText"), "3");
    // White space separates terms, however much of it there is, and a path must contain each term.
    // With match case on, "src" and "TXT" are both found in src/a.TXT, while Src/readme.txt
    // contains neither in that case.
    QTest::keyClicks(filter, "src  TXT");
    EXPECT_EQ(Count(window, "ModifiedHeaderText"), "1 / 3");
    EXPECT_EQ(SectionRows(*window.Model(), DiffPathSection::Changed), QStringList{"src/a.TXT"});
    EXPECT_EQ(Count(window, "AddedHeaderText"), "0 / 2");
    EXPECT_EQ(SectionRows(*window.Model(), DiffPathSection::RightOnly), QStringList{"(none)"});
    // The empty text stays hidden as long as one section still has a match, even though RightOnly
    // is down to its placeholder.
    EXPECT_FALSE(Find<QWidget>(&window, "EmptyStateBorder")->isVisible());

    // Match case off also keeps Src/readme.txt.
    EXPECT_TRUE(window.IsMatchCase());
    Find<QPushButton>(&window, "MatchCaseButton")->click();
    EXPECT_FALSE(window.IsMatchCase());
    EXPECT_EQ(Find<QWidget>(&window, "MatchCaseBorder")->property("matchCase").toString(), "false");
    EXPECT_EQ(Count(window, "ModifiedHeaderText"), "2 / 3");
    EXPECT_EQ(SectionRows(*window.Model(), DiffPathSection::Changed), (QStringList{"src/a.TXT", "Src/readme.txt"}));

    // Esc clears the filter; Ctrl+F focuses the box and selects its text.
    QTest::keyClick(filter, Qt::Key_Escape);
    EXPECT_TRUE(filter->text().isEmpty());
    EXPECT_EQ(Count(window, "ModifiedHeaderText"), "3");
    EXPECT_TRUE(window.isVisible());
    filter->setText("zzz");
    EXPECT_TRUE(Find<QWidget>(&window, "EmptyStateBorder")->isVisible());
    EXPECT_EQ(Text(&window, "EmptyStateText"), "No displayed paths match the current filter.");
    auto* list = Find<QTableView>(&window, "PathList");
    list->setFocus();
    // Sent to the list, not the box: the shortcut has to work from elsewhere in the window, and
    // with Shift held as well.
    QTest::keyClick(list, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(filter->selectedText(), "zzz");
    QTest::keyClick(filter, Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(filter->selectedText(), "zzz");

    // '\' in a term or a path counts as '/'; white space alone is no filter.
    filter->setText("a\\b");
    // The slashes are levelled for matching alone; the row still shows the path as it was written.
    EXPECT_EQ(SectionRows(*window.Model(), DiffPathSection::RightOnly), QStringList{"x/a\\b/y"});
    filter->setText("   ");
    EXPECT_FALSE(window.Model()->FilterActive());
    EXPECT_EQ(Count(window, "AddedHeaderText"), "2");
    // Esc with a blank filter leaves the window open.
    QTest::keyClick(filter, Qt::Key_Escape);
    EXPECT_TRUE(window.isVisible());
}

TEST(DiffResultWindowTest, TheFilterMatchesPathsOutsideAscii) {
    const QStringList paths{"Ärger/a.txt", "ärger/b.TXT", "x/Ärger", "plain/a.txt", "日本/ä.txt", "ab/c", "a", "b"};
    DiffResultWindow window(Request(paths));
    auto* filter = Find<QLineEdit>(&window, "FilterBox");
    // Builds the expected rows by asking Matches about one path at a time, so the test holds the
    // window's filtering of whole lists to the same answers, in list order. An empty outcome
    // becomes "(none)", as SectionRows returns it.
    const auto expect = [&](const QString& text, bool matchCase) {
        QStringList expected;
        for (const QString& path : paths) {
            if (DiffResultListModel::Matches(path, DiffResultListModel::FilterTerms(text), matchCase)) expected << path;
        }
        if (expected.isEmpty()) expected << "(none)";
        EXPECT_EQ(SectionRows(*window.Model(), DiffPathSection::Changed), expected) << text.toStdString() << matchCase;
    };
    for (const bool matchCase : {true, false}) {
        // The button toggles, so it is clicked just when the window's state differs from the
        // wanted one.
        if (window.IsMatchCase() != matchCase) Find<QPushButton>(&window, "MatchCaseButton")->click();
        // The texts mix umlauts in both cases, a script without case, and pairs of terms. The
        // order of terms does not matter: "b/c a" finds "ab/c", which contains both.
        for (const char* text : {"ärger", "ÄRGER", "txt", "TXT", "a.txt", ".TXT Ä", "日本", "ä", "ab/c", "b/c a"}) {
            filter->setText(QString::fromUtf8(text));
            expect(QString::fromUtf8(text), matchCase);
        }
    }
    // Splitting drops the outer and repeated blanks and turns '\' into '/', but leaves the case
    // alone; case is left to the comparison.
    EXPECT_EQ(DiffResultListModel::FilterTerms(" ärger  a\\b "), (QStringList{"ärger", "a/b"}));
}

TEST(DiffResultWindowTest, AnEmptyResultShowsNoneAndTheEmptyText) {
    DiffResultWindow window(Request({}));
    window.show();
    for (const DiffPathSection section : DiffResultListModel::kSections) {
        EXPECT_EQ(SectionRows(*window.Model(), section), QStringList{"(none)"});
    }
    const QString text =
        "No listed paths. This can happen when summary-only (--no-list) was used or the diff has no path entries.";
    EXPECT_TRUE(Find<QWidget>(&window, "EmptyStateBorder")->isVisible());
    EXPECT_EQ(Text(&window, "EmptyStateText"), text);
    // Typing a filter must not switch to the "no match" message, because there were no paths to
    // filter out. The counts do change form, to "0 / 0".
    Find<QLineEdit>(&window, "FilterBox")->setText("x");
    EXPECT_EQ(Text(&window, "EmptyStateText"), text);
    EXPECT_EQ(Count(window, "ModifiedHeaderText"), "0 / 0");
}

TEST(DiffResultWindowTest, ThePathMenuOpensTheCompareLauncher) {
    QStringList opened;
    // Stands in for the compare launcher: it records its arguments as one text and returns a
    // finished future, so no further window opens. It holds opened by reference, which therefore
    // has to be declared before the window and outlive it.
    DiffCompareOpener opener = [&opened](QWidget*, const DiffResultWindowRequest& request, DiffPathSection section,
                                         const QString& path, bool textDiff) {
        opened << QString("%1|%2|%3|%4").arg(request.WorkspaceRoot).arg(static_cast<int>(section)).arg(path).arg(textDiff);
        return QtFuture::makeReadyFuture();
    };
    DiffResultWindow window(Request({"a.txt"}, {"docs/"}, {"old\\"}), nullptr, opener);
    window.show();
    const DiffResultListModel& model = *window.Model();
    // Takes the first row below the section's header, which is a path here since each section has
    // one. The caller owns the returned menu, hence the unique_ptr.
    const auto menuFor = [&](DiffPathSection section) {
        return std::unique_ptr<QMenu>(window.CreatePathMenu(model.index(model.HeaderRow(section) + 1)));
    };
    EXPECT_EQ(window.CreatePathMenu(model.index(0)), nullptr);  // a header
    const struct {
        DiffPathSection Section;
        bool TextEnabled;
    } cases[] = {{DiffPathSection::Changed, true}, {DiffPathSection::RightOnly, false}, {DiffPathSection::LeftOnly, false}};
    // A text comparison is offered for changed paths alone, while the export comparison is enabled
    // in each section.
    for (const auto& c : cases) {
        auto menu = menuFor(c.Section);
        ASSERT_TRUE(menu);
        ASSERT_EQ(menu->actions().size(), 2);
        EXPECT_EQ(menu->actions()[0]->text(), "Compare Text...");
        EXPECT_EQ(menu->actions()[0]->isEnabled(), c.TextEnabled);
        EXPECT_EQ(menu->actions()[1]->text(), "Compare Export...");
        EXPECT_TRUE(menu->actions()[1]->isEnabled());
    }
    // The temporary menu lives until the end of the statement, so its action runs before the menu
    // is deleted.
    menuFor(DiffPathSection::Changed)->actions()[0]->trigger();
    menuFor(DiffPathSection::RightOnly)->actions()[1]->trigger();
    // The fields are root, section number, path and the text flag: Changed is 0 and RightOnly is
    // 1. The trailing slash of "docs/" reaches the opener unchanged.
    EXPECT_EQ(opened, (QStringList{"/home/u/work|0|a.txt|1", "/home/u/work|1|docs/|0"}));
}

TEST(DiffResultWindowTest, TheWidgetCountDoesNotGrowWithTheRows) {
    QStringList many;
    // Spreads the files over 97 folders, so a folder term and a file term together pick out a few
    // scattered rows: i = 587 gives dir5/file587.txt, which the filter below matches.
    for (int i = 0; i < 20000; ++i) many << QString("dir%1/file%2.txt").arg(i % 97).arg(i);
    DiffResultWindow small(Request({"a"}));
    DiffResultWindow large(Request(many, many, many));
    small.show();
    large.show();
    // Rows must not bring widgets of their own; a window with 60,000 paths has as many widgets as
    // one with a single path.
    EXPECT_EQ(large.findChildren<QWidget*>().size(), small.findChildren<QWidget*>().size());
    // Each of the three sections has 20,000 paths and one header row.
    EXPECT_EQ(large.Model()->rowCount(), 3 * 20001);
    // Filtering the large lists (in slices on the pool) keeps list order.
    Find<QLineEdit>(&large, "FilterBox")->setText("DIR5/ 7.TXT");
    Find<QPushButton>(&large, "MatchCaseButton")->click();
    QStringList expected;
    for (const QString& path : many) {
        if (DiffResultListModel::Matches(path, {"DIR5/", "7.TXT"}, false)) expected << path;
    }
    // Without a match the section would hold the placeholder and the order of the rows would go
    // untested.
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(SectionRows(*large.Model(), DiffPathSection::LeftOnly), expected);

    // Typed a key at a time, each filter narrowing the last, the result is the same; match case on
    // narrows too, and erasing widens again.
    auto* filter = Find<QLineEdit>(&large, "FilterBox");
    filter->clear();
    QTest::keyClicks(filter, "DIR5/ 7.TXT");
    EXPECT_EQ(SectionRows(*large.Model(), DiffPathSection::Changed), expected);
    // The typed terms are upper case and the paths lower case, so nothing is left until match case
    // is off again.
    Find<QPushButton>(&large, "MatchCaseButton")->click();
    EXPECT_EQ(SectionRows(*large.Model(), DiffPathSection::Changed), QStringList{"(none)"});
    Find<QPushButton>(&large, "MatchCaseButton")->click();
    // Removes the final T, leaving "DIR5/ 7.TX". A shorter term can match more, so the rows of the
    // previous filter are not enough to work from.
    QTest::keyClick(filter, Qt::Key_Backspace);
    QStringList wider;
    for (const QString& path : many) {
        if (DiffResultListModel::Matches(path, {"DIR5/", "7.TX"}, false)) wider << path;
    }
    EXPECT_EQ(SectionRows(*large.Model(), DiffPathSection::RightOnly), wider);
}

// A filter narrows the previous one when whatever it matches was matched before, so the earlier
// matches are enough to search. Longer or additional terms narrow; dropping a term or turning
// match case off does not. "src" with match case narrows "SR" without it, since a path containing
// "src" also contains "sr" in some case. With no terms on either side the answer is false.
TEST(DiffResultListModelTest, WhichFiltersNarrowThePreviousOne) {
    const struct {
        QStringList Terms;
        bool MatchCase;
        QStringList Previous;
        bool PreviousMatchCase;
        bool Narrows;
    } cases[] = {
        {{"src"}, true, {"sr"}, true, true},
        {{"src", "a"}, true, {"src"}, true, true},
        {{"src"}, true, {"src", "a"}, true, false},
        {{"src"}, false, {"src"}, true, false},
        {{"src"}, true, {"SR"}, false, true},
        {{"src"}, true, {"SR"}, true, false},
        {{"src"}, true, {}, true, false},
        {{}, true, {"src"}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiffResultListModel::Narrows(c.Terms, c.MatchCase, c.Previous, c.PreviousMatchCase), c.Narrows)
            << c.Terms.join(' ').toStdString() << " after " << c.Previous.join(' ').toStdString();
    }
}

} // namespace
} // namespace kavel::gui
