// The text diff window over local files: header, badges and rows after a load, the size gate, the
// failure display, cancelling, closing, the shared horizontal scroll and the painted rows.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cmath>

#include "gui/Views/TextDiff/TextDiffLineGrid.h"
#include "gui/Views/TextDiff/TextDiffLoader.h"
#include "tests/gui/Views/TextDiff/TextDiffWindowTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {
namespace {

using kavel::test::WriteFile;

// Opens the window over plain files in a temporary folder, with requests that carry only the two
// paths. A test usually writes its files, builds the request, shows the window until it has loaded
// or closed, and then reads labels, rows and scripted dialogs. Dialog answers have to be set
// before the window is shown, because showing it starts the load.
class TextDiffWindowTest : public ::testing::Test {
protected:
    QString Put(const std::string& name, const std::string& bytes) {
        WriteFile(m_dir / name, bytes);
        return Path(name);
    }
    // Only builds the path and creates nothing, so it also serves to name a file that is missing.
    QString Path(const std::string& name) const { return QString::fromStdString(m_dir / name); }
    // Growing an empty file by resize sets its length without writing the content, which reads
    // back as zeros. This keeps the tests at the 256 MB and 512 MB limits quick. The zeros also
    // make the file look binary once it is read.
    QString Sparse(const std::string& name, qint64 size) {
        QFile file(Path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(file.resize(size));
        return Path(name);
    }
    TextDiffRequest Request(const QString& left, const QString& right) const {
        TextDiffRequest request;
        request.Left = LocalSide(left);
        request.Right = LocalSide(right);
        return request;
    }
    static std::string Lines(int count) {
        std::string text;
        for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
        return text;
    }

    kavel::test::TempDir m_dir;
};

// Ten shared lines and two more on the right give 12 rows, 2 of them inserted. The header and
// status are checked before ShowAndLoad, as the loading text is hidden once the result is in. Row
// 10 is the first inserted one, and its LeftNumber of 0 marks a row without a left line.
TEST_F(TextDiffWindowTest, ShowsTheResultInBadgesRowsAndHeader) {
    OpenedWindow w(Request(Put("left.txt", Lines(10)), Put("right.txt", Lines(10) + "eleven\ntwelve\n")));
    EXPECT_EQ(w.Text("HeaderText"), "right.txt");
    EXPECT_EQ(w.Text("StatusText"), QString::fromUtf8("Loading\xE2\x80\xA6"));
    EXPECT_EQ(w.Window->windowTitle(), "Compare");
    ASSERT_TRUE(w.ShowAndLoad());
    EXPECT_EQ(w.Text("InsertedBadgeText"), "Inserted: 2");
    EXPECT_EQ(w.Text("DeletedBadgeText"), "Deleted: 0");
    EXPECT_EQ(w.Text("ModifiedBadgeText"), "Modified: 0");
    EXPECT_EQ(w.Text("LinesBadgeText"), "12 lines");
    EXPECT_TRUE(Find(w.Window.get(), "StatsBadgesPanel")->isVisible());
    EXPECT_FALSE(Find(w.Window.get(), "StatusText")->isVisible());
    EXPECT_FALSE(Find(w.Window.get(), "Banner")->isVisible());
    EXPECT_EQ(w.Text("SnapshotFileText"), "left.txt");
    EXPECT_EQ(w.Text("WorkspaceFileText"), "right.txt");
    EXPECT_EQ(w.Text("LeftCompareTypeText"), "snapshot");
    EXPECT_EQ(w.Text("RightCompareTypeText"), "workspace");
    ASSERT_EQ(w.Rows()->RowCount(), 12);
    EXPECT_EQ(w.Rows()->Result()->Rows[10].LeftNumber, 0);
    EXPECT_TRUE(w.Dialogs->Shown.empty());
    EXPECT_TRUE(w.Window->isVisible());
    // The bar follows the rows' scroll bar and holds the change flags.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Find<DiffOverviewBar>(w.Window.get(), "OverviewBar")->BucketRow().empty(); }));
}

// The right path does not exist and is compared as an empty text, just like the empty file on the
// left. Only the size label tells them apart: it stays blank when there is no file to measure.
// With no rows there is nothing to scroll sideways either.
TEST_F(TextDiffWindowTest, TwoEmptyFilesShowZeroBadgesAndNoBanner) {
    QDir().mkpath(Path("folder"));
    OpenedWindow w(Request(Put("a", ""), Path("missing")));
    ASSERT_TRUE(w.ShowAndLoad());
    EXPECT_EQ(w.Text("InsertedBadgeText"), "Inserted: 0");
    EXPECT_EQ(w.Text("LinesBadgeText"), "0 lines");
    EXPECT_EQ(w.Text("WorkspaceSizeText"), "");
    EXPECT_FALSE(Find(w.Window.get(), "Banner")->isVisible());
    EXPECT_FALSE(Find(w.Window.get(), "HScrollHost")->isVisible());

    // A folder is no file either: compared as an empty text, no message.
    OpenedWindow folder(Request(Path("folder"), Put("b", "b\n")));
    ASSERT_TRUE(folder.ShowAndLoad());
    EXPECT_EQ(folder.Text("InsertedBadgeText"), "Inserted: 1");
    EXPECT_TRUE(folder.Dialogs->Shown.empty());
}

TEST_F(TextDiffWindowTest, AFileAboveTheQuestionSizeAsksAndNoClosesWithoutAProgressWindow) {
    ProgressWatcher progress;
    // One byte above the limit is the smallest size that asks; the second half of the test uses
    // the limit itself, which does not. The question comes before the progress window, so
    // declining it must leave the watcher's count at 0.
    OpenedWindow w(Request(Put("small.txt", "x\n"), Sparse("big.bin", TextDiffLoader::kAskAboveBytes + 1)));
    w.Dialogs->Confirm = MessageWindowResult::No;
    w.Window->show();
    ASSERT_TRUE(w.WaitClosed());
    ASSERT_EQ(w.Dialogs->Shown.size(), 1u);
    const MessageWindowOptions& asked = w.Dialogs->Shown[0];
    EXPECT_EQ(asked.Title, "Large text diff");
    EXPECT_EQ(asked.Message, "This file is large. Opening a text diff may take time and use a lot of memory. Continue?");
    EXPECT_EQ(asked.Buttons, MessageWindowButtons::YesNo);
    EXPECT_EQ(asked.DefaultResult, MessageWindowResult::No);
    EXPECT_EQ(asked.Icon, MessageWindowIcon::Warning);
    EXPECT_TRUE(asked.Details->startsWith("Snapshot : " + Path("small.txt") + "\nTarget   : " + Path("big.bin")));
    EXPECT_TRUE(asked.Details->endsWith("Files larger than 256MB may take time and use a lot of memory. "
                                        "In-app text diff is not available above 512MB."));
    EXPECT_EQ(progress.Shown, 0);

    // Exactly 256 MiB is not asked about (the zeros then fail the sniff).
    OpenedWindow exact(Request(Put("small2.txt", "x\n"), Sparse("exact.bin", TextDiffLoader::kAskAboveBytes)));
    exact.Window->show();
    ASSERT_TRUE(exact.WaitClosed());
    ASSERT_EQ(exact.Dialogs->Shown.size(), 1u);
    EXPECT_EQ(exact.Dialogs->Shown[0].Title, "Text diff not available");
    EXPECT_EQ(exact.Dialogs->Shown[0].Message, "Binary files are not supported in this text diff view.");
}

// One byte above the upper limit. The file is also past the question size, yet a single dialog is
// expected, so the refusal replaces the question. Sizes are given in whole megabytes: 512 MB plus
// one byte reads as 512MB, and the two bytes on the right as 0MB. The details repeat the message
// below the two paths.
TEST_F(TextDiffWindowTest, AFileAboveTheLimitIsRefusedAndTheWindowCloses) {
    ProgressWatcher progress;
    OpenedWindow w(Request(Sparse("huge.txt", TextDiffLoader::kRefuseAboveBytes + 1), Put("b.txt", "b\n")));
    w.Window->show();
    ASSERT_TRUE(w.WaitClosed());
    ASSERT_EQ(w.Dialogs->Shown.size(), 1u);
    const MessageWindowOptions& shown = w.Dialogs->Shown[0];
    EXPECT_EQ(shown.Title, "Text diff not available");
    EXPECT_EQ(shown.Message, "File too large for in-app text diff (limit 512MB). Left: 512MB, Right: 0MB");
    EXPECT_EQ(shown.Icon, MessageWindowIcon::Error);
    EXPECT_EQ(shown.Details, "Snapshot : " + Path("huge.txt") + "\nTarget   : " + Path("b.txt") + "\n\n" + *shown.Message);
    EXPECT_EQ(w.Text("StatusText"), "Failed");
    EXPECT_TRUE(w.Window->ErrorShown());
    EXPECT_EQ(progress.Shown, 0);
}

TEST_F(TextDiffWindowTest, AReadFailureShowsTheGenericMessageWithTheReasonInTheDetails) {
    // A regular file whose read fails (EIO at offset 0), even for root.
    OpenedWindow w(Request("/proc/self/mem", Put("b.txt", "b\n")));
    w.Window->show();
    ASSERT_TRUE(w.WaitClosed());
    ASSERT_EQ(w.Dialogs->Shown.size(), 1u);
    EXPECT_EQ(w.Dialogs->Shown[0].Title, "Text diff not available");
    // The message stays general here, whereas a size refusal names its cause in the message
    // itself. What went wrong with the read goes into the details, after the two paths.
    EXPECT_EQ(w.Dialogs->Shown[0].Message, "Failed to open text diff.");
    EXPECT_TRUE(w.Dialogs->Shown[0].Details->startsWith("Snapshot : /proc/self/mem\nTarget   : " + Path("b.txt") + "\n\n"));
    EXPECT_GT(w.Dialogs->Shown[0].Details->size(), 60);
}

// The watcher cancels as soon as the progress window appears. Cancelling is no failure, so the
// window closes without a dialog, and no progress window may remain set afterwards.
TEST_F(TextDiffWindowTest, CancelInTheProgressWindowClosesTheWindowWithoutAMessage) {
    ProgressWatcher progress(/*cancelOnShow=*/true);
    OpenedWindow w(Request(Put("a.txt", "a\n"), Put("b.txt", "b\n")));
    w.Window->show();
    ASSERT_TRUE(w.WaitClosed());
    EXPECT_EQ(progress.Shown, 1);
    EXPECT_TRUE(w.Dialogs->Shown.empty());
    EXPECT_EQ(w.Window->CurrentProgressWindow(), nullptr);
}

TEST_F(TextDiffWindowTest, LongLinesAreCutWithABannerAndScrollSideways) {
    OpenedWindow w(Request(Put("a.txt", "short\n"), Put("b.txt", std::string(60001, 'x') + "\n")));
    ASSERT_TRUE(w.ShowAndLoad());
    EXPECT_TRUE(Find(w.Window.get(), "Banner")->isVisible());
    EXPECT_EQ(w.Text("BannerText"), "Some long lines were truncated for display (1).");
    EXPECT_EQ(w.Rows()->Result()->Rows[0].RightText, QString(60000, 'x') + QString::fromUtf8(" \xE2\x80\xA6 (truncated)"));
    // 60000 kept characters plus 14 for the suffix: a space, the ellipsis, another space and the
    // 11 characters of "(truncated)". The length that sets the scroll range is thus that of the
    // text shown, not the 60001 characters in the file.
    EXPECT_EQ(w.Window->MaxLineLength(), 60014);
    auto* hscroll = Find<QScrollBar>(w.Window.get(), "HScroll");
    ASSERT_TRUE(QTest::qWaitFor([&] { return hscroll->isVisible(); }));
    // Far to the right only the characters in view are painted.
    hscroll->setValue(hscroll->maximum());
    EXPECT_DOUBLE_EQ(w.Rows()->HorizontalOffset(), hscroll->maximum());
    w.Rows()->viewport()->repaint();
    EXPECT_GT(w.Rows()->LastPaintedCharacters(), 0);
    // The line has 60014 characters, so a count below 400 shows that painting starts at the scroll
    // offset and stops at the pane's edge. Painting the whole line would make each repaint slower
    // with its length.
    EXPECT_LT(w.Rows()->LastPaintedCharacters(), 400);
}

// The first column of row's text in the left pane that differs from the background, or -1.
int FirstInk(TextDiffRowsView* rows, int row) {
    // The rows' coordinates are used directly as image coordinates, which holds as long as the
    // grab has a device pixel ratio of 1.
    const QImage image = rows->viewport()->grab().toImage();
    const QRect band = rows->RowRect(row);
    const int left = TextDiffRowsView::kPaddingX + TextDiffRowsView::kNumberColumn;
    // The top left pixel of the text column stands for the background, so no glyph may reach it.
    // It is taken from the row itself, which lets a tinted row work as well.
    const QRgb background = image.pixel(left, band.top());
    // Goes column by column, so the first pixel that differs gives the leftmost ink whatever its
    // height in the row. The search ends before the padding of the left pane, which keeps the
    // right pane out of it.
    for (int x = left; x < rows->LeftPaneWidth() - TextDiffRowsView::kPaddingX; ++x) {
        for (int y = band.top(); y <= band.bottom(); ++y) {
            if (image.pixel(x, y) != background) return x;
        }
    }
    return -1;
}

TEST_F(TextDiffWindowTest, ScrollingSidewaysMovesEveryLineByTheScrolledPixels) {
    // Before "foo": a tab, and characters narrower than a column; right-to-left words, wide
    // characters and a byte that is not UTF-8 after a tab.
    const std::string text = "\tfoo\n\xE2\x80\x8B\xE2\x80\x8B    foo\n"
                             "\t\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D foo\n"
                             "\t\xE4\xB8\xAD\xE6\x96\x87\tfoo\n\t\xE9 foo\n";
    // Both sides hold the same text, so the five rows stay unchanged and have one plain
    // background, as FirstInk requires.
    OpenedWindow w(Request(Put("a.txt", text), Put("b.txt", text)));
    ASSERT_TRUE(w.ShowAndLoad());
    TextDiffRowsView* rows = w.Rows();
    for (int row = 0; row < 5; ++row) {
        // Each row starts again from offset 0, so that its unscrolled position is the reference
        // for all three distances.
        rows->SetHorizontalOffset(0);
        const int start = FirstInk(rows, row);
        ASSERT_GT(start, 0) << row;
        // With a character width of 8 these are 1, 8 and 16 pixels; rounding removes the error of
        // dividing and multiplying by the same width. Each line is indented by a tab or spaces, so
        // its first ink is still inside the text column after the longest scroll.
        for (double columns : {1.0 / rows->CharWidth(), 1.0, 2.0}) {  // a pixel, a column, two
            const int scrolled = static_cast<int>(std::lround(columns * rows->CharWidth()));
            rows->SetHorizontalOffset(scrolled);
            EXPECT_EQ(FirstInk(rows, row), start - scrolled) << "row " << row << ", " << scrolled << " pixels";
        }
    }
}

// At the scroll maximum the end of the widest line shows: its last piece lies inside the left
// pane's text column, and is drawn.
TEST_F(TextDiffWindowTest, TheEndOfEveryLineScrollsIntoView) {
    const std::string cjk = "\xE4\xB8\xAD";
    std::string tabsLeft, tabsRight, wideLeft, wideRight;
    // Five rows for each case. The tab rows differ only in their last 36 characters and the wide
    // rows only in their last one, so the changed part sits exactly at the end that has to scroll
    // into view.
    for (int i = 0; i < 5; ++i) {
        tabsLeft += std::string(12, '\t') + std::string(70, 'a') + std::string(36, 'b') + "\n";
        tabsRight += std::string(12, '\t') + std::string(70, 'a') + std::string(36, 'c') + "\n";
        std::string wide;
        for (int k = 0; k < 200; ++k) wide += cjk;
        wideLeft += wide + "X\n";
        wideRight += wide + "Y\n";
    }
    struct Case {
        std::string Name;
        std::string Left;
        std::string Right;
    };
    const Case cases[] = {
        {"tabs-end", std::string(100, '\t') + "END\n", std::string(100, '\t') + "END\n"},
        {"tabs-change", tabsLeft, tabsRight},
        {"wide", wideLeft, wideRight},
    };
    for (const Case& c : cases) {
        OpenedWindow w(Request(Put(c.Name + ".l", c.Left), Put(c.Name + ".r", c.Right)));
        ASSERT_TRUE(w.ShowAndLoad()) << c.Name;
        auto* hscroll = Find<QScrollBar>(w.Window.get(), "HScroll");
        ASSERT_TRUE(QTest::qWaitFor([&] { return hscroll->isVisible(); })) << c.Name;
        hscroll->setValue(hscroll->maximum());
        TextDiffRowsView* rows = w.Rows();
        const QString line = rows->Result()->Rows[0].LeftText;
        // Built with the font and character width of the view, so that its pieces fall on the same
        // columns as the painted ones.
        TextDiffLineGrid grid(rows->Font(), rows->CharWidth());
        TextDiffLineGrid::Piece last;
        // Walks the line piece by piece, each step starting where the previous piece ended, until
        // the index reaches the line's length. Afterwards last holds the final piece, and its
        // Column plus Columns is the line's width. An empty line would leave it at its default.
        for (TextDiffLineGrid::Position at; at.Index < line.size(); at = last.Next()) last = grid.PieceAt(line, at);
        EXPECT_EQ(w.Window->MaxLineColumns(), last.Column + last.Columns) << c.Name;
        const double textLeft = TextDiffRowsView::kPaddingX + TextDiffRowsView::kNumberColumn;
        const double textRight = rows->LeftPaneWidth() - TextDiffRowsView::kPaddingX;
        // The cell of the last character (of the last piece, when that is a cluster or a unit).
        const double end = textLeft + static_cast<double>(last.Column + last.Columns) * rows->CharWidth() -
                           rows->HorizontalOffset();
        // An Ascii piece can be a run of several characters of one column each, so its last
        // character starts one column before the end. Should "END" be one piece, this is the cell
        // of the D. A piece of another kind counts as a whole.
        const double start =
            end - static_cast<double>(last.Kind == TextDiffLineGrid::PieceKind::Ascii ? 1 : last.Columns) * rows->CharWidth();
        EXPECT_GE(start, textLeft) << c.Name;
        // The scroll bar holds whole pixels while the character width may be fractional, so the
        // end may lie up to one pixel past the edge.
        EXPECT_LE(end, textRight + 1) << c.Name;
        const QImage image = rows->viewport()->grab().toImage();
        const QRect band = rows->RowRect(0);
        const QRgb background = image.pixel(static_cast<int>(textLeft), band.top());
        bool inked = false;
        // Looks only inside the last cell. The position checks above would pass even if nothing
        // were drawn there; this one needs at least one pixel that differs from the background.
        for (int x = static_cast<int>(start); x < static_cast<int>(end) && !inked; ++x) {
            for (int y = band.top(); y <= band.bottom() && !inked; ++y) inked = image.pixel(x, y) != background;
        }
        EXPECT_TRUE(inked) << c.Name;
    }
}

TEST_F(TextDiffWindowTest, LinesThatDifferOnlyInBytesThatAreNotUtf8AreModified) {
    // (After a first line: at the start of a file, FF FE is a UTF-16 byte-order mark.)
    OpenedWindow w(Request(Put("a.txt", "one\n\xff\xfe\ncaf\xe9\n"), Put("b.txt", "one\n\xff\xfd\ncaf\xe8\n")));
    ASSERT_TRUE(w.ShowAndLoad());
    EXPECT_EQ(w.Text("ModifiedBadgeText"), "Modified: 2");
    EXPECT_EQ(w.Text("InsertedBadgeText"), "Inserted: 0");
    EXPECT_EQ(w.Text("DeletedBadgeText"), "Deleted: 0");
    // Each such byte takes the four columns of its "\xHH".
    EXPECT_EQ(w.Window->MaxLineColumns(), 2 * 4);
}

TEST_F(TextDiffWindowTest, TheScrollRangeComesFromTheLongestLineAndTheListWidth) {
    OpenedWindow w(Request(Put("a.txt", "a\n"), Put("b.txt", "b\n")));
    ASSERT_TRUE(w.ShowAndLoad());
    w.Window->resize(1017, 690);
    // The layout settles in the event loop after the resize. The range depends on the list's
    // width, so the figures below hold only once it is 1001.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.Rows()->width() == 1001; }));
    // Fixed values replace those of the font and the loaded files, so the result does not depend
    // on the machine. The text is 200 * 8 = 1600 pixels wide and 422 of them are visible in a
    // pane, which leaves a maximum of 1178. A single step is four characters, 32 pixels, and a
    // page is nine tenths of the visible width, 379.8 rounded to 380.
    w.Window->SetCharWidth(8);
    w.Window->SetMaxLineColumns(200);
    w.Window->UpdateHorizontalScrollRange();
    auto* hscroll = Find<QScrollBar>(w.Window.get(), "HScroll");
    EXPECT_TRUE(hscroll->isVisible());
    EXPECT_EQ(hscroll->maximum(), 1178);
    EXPECT_EQ(hscroll->singleStep(), 32);
    EXPECT_EQ(hscroll->pageStep(), 380);  // 379.8

    hscroll->setValue(1178);
    EXPECT_DOUBLE_EQ(w.Window->HorizontalOffset(), 1178);
    // A narrower result pulls the offset back to its maximum; one that fits resets it.
    w.Window->SetMaxLineColumns(150);
    w.Window->UpdateHorizontalScrollRange();
    // 150 * 8 = 1200 pixels less the 422 visible. The offset of 1178 is now out of range and must
    // follow the maximum in the window and in the rows alike, or the text would stay scrolled past
    // its end.
    EXPECT_EQ(hscroll->maximum(), 778);
    EXPECT_DOUBLE_EQ(w.Window->HorizontalOffset(), 778);
    EXPECT_DOUBLE_EQ(w.Rows()->HorizontalOffset(), 778);
    // 40 * 8 = 320 pixels fit into the 422 visible, so the bar is hidden and the offset returns to
    // 0. Otherwise the text would stay shifted with no bar to bring it back.
    w.Window->SetMaxLineColumns(40);
    w.Window->UpdateHorizontalScrollRange();
    EXPECT_FALSE(hscroll->isVisible());
    EXPECT_DOUBLE_EQ(w.Window->HorizontalOffset(), 0);
}

TEST_F(TextDiffWindowTest, EscapeDoesNothingAndEveryCloseCancelsTheLoad) {
    OpenedWindow w(Request(Put("a.txt", "a\n"), Put("b.txt", "b\n")));
    ASSERT_TRUE(w.ShowAndLoad());
    // The key press must leave the window open and emit no finished signal, while the direct
    // reject() further down still closes it at once. Ignoring Escape therefore has to happen in
    // the key handling and not in reject().
    QTest::keyClick(w.Window.get(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.Window->isVisible());
    EXPECT_EQ(w.Finished->count(), 0);
    w.Window->reject();
    EXPECT_EQ(w.Finished->count(), 1);
    EXPECT_FALSE(w.Window->isVisible());
}

TEST_F(TextDiffWindowTest, RowsTintOnHoverAndSelectNothing) {
    OpenedWindow w(Request(Put("a.txt", "one\ntwo\n"), Put("b.txt", "one\nTWO\n")));
    ASSERT_TRUE(w.ShowAndLoad());
    TextDiffRowsView* rows = w.Rows();
    EXPECT_EQ(rows->focusPolicy(), Qt::NoFocus);
    const QRect second = rows->RowRect(1);
    QTest::mouseMove(rows->viewport(), second.center());
    // The hover is set by a mouse event, which may arrive only after the event loop has run. The
    // click that follows must leave the hovered row as it is.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows->HoveredRow() == 1; }));
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, second.center());
    EXPECT_EQ(rows->HoveredRow(), 1);
}

// The limit counts the characters kept, without the dots and line breaks between them. Half of it,
// rounded down, comes from the start and the rest from the end: a limit of 5 keeps "ab" and "hij".
// Text within the limit comes back unchanged, and a limit of 0 gives an empty string.
TEST(TextDiffWindowTextTest, TruncateMiddleKeepsBothEnds) {
    EXPECT_EQ(TextDiffWindow::TruncateMiddle("abcdefghij", 4), "ab\n...\nij");
    EXPECT_EQ(TextDiffWindow::TruncateMiddle("abc", 5), "abc");
    EXPECT_EQ(TextDiffWindow::TruncateMiddle("abc", 0), "");
    EXPECT_EQ(TextDiffWindow::TruncateMiddle("", 5), "");
    EXPECT_EQ(TextDiffWindow::TruncateMiddle("abcdefghij", 5), "ab\n...\nhij");
}

// Only the left path is set, so the missing right one has to make the constructor throw. The
// window is never shown and no file is opened, so "/x" need not exist.
TEST(TextDiffWindowTextTest, RefusesRequestsWithoutFilePaths) {
    TextDiffRequest request;
    request.Left.FilePath = "/x";
    EXPECT_THROW(TextDiffWindow window(request), ArgumentNullError);
}

} // namespace
} // namespace kavel::gui::test
