// The text diff window with a loaded diff, grabbed in both themes at its opening size (written to
// $KAVEL_SCREENSHOT_DIR by scripts/screenshots), with the colours of an inserted row and of its
// minimap bucket checked in the grab.
#include <gtest/gtest.h>

#include <QDir>
#include <QFontInfo>

#include "gui/Services/GuiFiles.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Views/TextDiff/TextDiffCoordinator.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/TextDiff/TextDiffWindowTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {
namespace {

class TextDiffWindowGrabTest : public ::testing::TestWithParam<AppThemeMode> {
protected:
    void SetUp() override { ApplyMode(GetParam()); }
    void TearDown() override { ApplyMode(AppThemeMode::Dark); }
};

std::string Source(bool changed) {
    std::string text;
    for (int i = 1; i <= 120; ++i) {
        if (changed && i == 7) {
            text += "    const bool changed = leftHash != rightHash && !options.IgnoreWhitespace;\n";
            continue;
        }
        if (changed && (i == 15 || i == 16)) continue;
        text += "    value_" + std::to_string(i) + " = Compute(input[" + std::to_string(i) + "], " +
                std::to_string(i * 7 % 13) + ");\n";
        if (changed && i == 100) text += "    // inserted while reviewing\n    Validate(value_100);\n";
        if (i == 40) {
            text += "    const std::string message = \"a rather long line that runs well past the right edge of the pane, "
                    "so the shared horizontal scroll bar appears under both panes\";\n";
        }
    }
    return text;
}

// The window as the Files tab opens it (through the coordinator, the fake kavel writing the
// snapshot's copy), at its opening size.
TEST_P(TextDiffWindowGrabTest, TextDiffWindow) {
    const bool light = GetParam() == AppThemeMode::Light;
    FakeWorkspace ws;
    kavel::test::WriteFile((ws.Path() + "/src/Compute.cpp").toStdString(), Source(true));
    ws.Env().Set("FAKE_KAVEL_EXTRACT_TEXT", QString::fromStdString(Source(false)));
    QWidget owner;
    owner.resize(1200, 800);
    owner.show();
    auto dialogs = std::make_shared<ScriptedDialogs>();
    dialogs->Owner = &owner;
    TextDiffCoordinator coordinator(dialogs);
    QFuture<void> shown = coordinator.CompareSnapshotVsWorkingCopyAsync(
        &owner, ws.Path(), "main", "20260301T091502123Z_0195a4f3c2d87e6b9a1c4d5e6f708192", "src/Compute.cpp", false, {});
    TextDiffWindow* window = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            window = owner.findChild<TextDiffWindow*>();
            return window && Find(window, "StatsBadgesPanel")->isVisible();
        },
        30000));
    // The posted work after a load: the minimap's buckets and the sideways range (a long line).
    auto* bar = Find<DiffOverviewBar>(window, "OverviewBar");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bar->BucketRow().empty() && Find(window, "HScroll")->isVisible(); }));
    ASSERT_EQ(LabelText(window, "InsertedBadgeText"), "Inserted: 2");
    const QImage image = CheckGrab(window, QStringLiteral("text-diff-window"), QSize(990, 690));
    // Snapshot ids read in the mono font.
    for (const char* name : {"SnapshotIdCombo", "TargetSnapshotCombo"}) {
        auto* combo = Find<QComboBox>(window, name);
        EXPECT_TRUE(HasKavelClass(combo, "KavelMono")) << name;
        EXPECT_EQ(QFontInfo(combo->font()).family(), Theme::Instance().monoFont().family()) << name;
    }

    // The first inserted row (right pane) and its minimap bucket.
    auto* rows = Find<TextDiffRowsView>(window, "RowsList");
    int inserted = -1;
    for (int i = 0; i < rows->RowCount(); ++i) {
        if (rows->Result()->RowKinds[i] == DiffOverviewBar::kInserted) {
            inserted = i;
            break;
        }
    }
    ASSERT_GE(inserted, 0);
    // Its bucket, far below the viewport box (the rows are at the top).
    const int bucket = static_cast<int>(static_cast<qint64>(bar->BucketCount()) * inserted / rows->RowCount());
    const QPoint minimap = bar->mapTo(window, QPoint(bar->width() / 2, bucket));
    EXPECT_EQ(PixelAt(image, minimap.x(), minimap.y()), QColor(light ? "#7BB88F" : "#2B6543"));
    // The row itself once scrolled into view.
    rows->verticalScrollBar()->setValue(inserted - 2);
    const QImage scrolled = Grab(window);
    const QRect row = rows->RowRect(inserted);
    const QPoint rightPane = rows->viewport()->mapTo(window, QPoint(rows->LeftPaneWidth() + 40, row.center().y()));
    EXPECT_EQ(PixelAt(scrolled, rightPane.x(), rightPane.y()), QColor(light ? "#D7E9DD" : "#1D3B25"));
    SaveScreenshot(scrolled, QStringLiteral("text-diff-window-scrolled"));

    window->close();
    ASSERT_TRUE(WaitFinished(shown));
    for (const char* cache : {"/textdiffcache", "/comparecache"}) {
        EXPECT_TRUE(QDir(LocalDataFolder() + cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()) << cache;
    }
}

// Lines in other scripts, emoji, tabs and bytes that are not UTF-8, changed and scrolled to their
// end (for a look at how they are drawn; their layout is checked in TextDiffLineGridTest).
TEST_P(TextDiffWindowGrabTest, TextDiffWindowScripts) {
    kavel::test::TempDir dir;
    const std::string shared = "int main() {\n"
                               "\tconst char* hello = \"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D\";\n"
                               "\tconst char* arabic = \"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD8\xA7\xD9\x84"
                               "\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85 2024\";\n";
    const std::string left = shared + "\t// flags: \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA \xF0\x9F\x87\xAF\xF0\x9F\x87\xB5, "
                                      "caf\xE9\n\t// \xE4\xB8\xAD\xE6\x96\x87 wide, then tabs:\t\t|\n}\n";
    const std::string right = shared + "\t// flags: \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA \xF0\x9F\x87\xBA\xF0\x9F\x87\xB8, "
                                       "caf\xE8\n\t// \xE4\xB8\xAD\xE6\x96\x87 wide, then tabs:\t\t|\n}\n";
    kavel::test::WriteFile(dir / "scripts.txt.snapshot", left);
    kavel::test::WriteFile(dir / "scripts.txt", right);
    TextDiffRequest request;
    request.Left = LocalSide(QString::fromStdString(dir / "scripts.txt.snapshot"));
    request.Right = LocalSide(QString::fromStdString(dir / "scripts.txt"));
    OpenedWindow w(request);
    ASSERT_TRUE(w.ShowAndLoad());
    EXPECT_EQ(LabelText(w.Window.get(), "ModifiedBadgeText"), "Modified: 1");
    CheckGrab(w.Window.get(), QStringLiteral("text-diff-window-scripts"), QSize(990, 690));
}

INSTANTIATE_TEST_SUITE_P(BothThemes, TextDiffWindowGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
