// The main view's own parts without a workspace: sizes, the theme menu and the reloader's overlap.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QTest>

#include "gui/Services/AppStateService.h"
#include "gui/Services/GuiManifestStore.h"
#include "gui/Styles/Theme.h"
#include "gui/Views/Interaction/MainViewReloader.h"
#include "gui/Views/Interaction/SnapshotSelectionCoordinator.h"
#include "gui/Views/Main/MainWindow.h"
#include "gui/Views/SnapshotList/SnapshotCardList.h"
#include "gui/Views/Widgets/MessageWindow.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

// Drives single parts of the main view and reads the result back from where a user or a later
// start would find it: label texts, checked actions, the settings file and painted pixels. The
// theme tests trigger the menu's actions on a shown window and share one process-wide theme, which
// their fixture resets. The reloader test leaves the view out and wires a reloader to its own
// list, model and state, with an index that makes the first read finish after the second.
TEST(MainViewTest, SplitsTheTotalSizeIntoValueAndUnit) {
    MainView view(NewMainComposition());
    // Each row is the input, then the expected value, spacer and unit. The text is split at a
    // space with something on both sides; with no space, or with one at the very start or end, it
    // stays whole in the value label.
    const char* split[][4] = {{"1.5 KB", "1.5", " ", "KB"}, {"-5", "-5", "", ""}, {" KB", " KB", "", ""},
                              {"1 ", "1 ", "", ""},          {"", "", "", ""}};
    for (const auto& row : split) {
        view.SetOverviewTotalSize(QString::fromLatin1(row[0]));
        EXPECT_EQ(Find<QLabel>(&view, "OvTotalSizeValue")->text(), QString::fromLatin1(row[1])) << row[0];
        EXPECT_EQ(Find<QLabel>(&view, "OvTotalSizeSpacer")->text(), QString::fromLatin1(row[2])) << row[0];
        EXPECT_EQ(Find<QLabel>(&view, "OvTotalSizeUnit")->text(), QString::fromLatin1(row[3])) << row[0];
    }
}

// TearDown also runs after a failed ASSERT, so a test that stops early still leaves the dark theme
// to the next one.
class MainViewThemeTest : public ::testing::Test {
protected:
    void TearDown() override { ApplyMode(AppThemeMode::Dark); }
    // Gives an empty text when the file cannot be opened, so a missing file fails the comparison
    // instead of stopping the test.
    QString SettingsText() const {
        QFile file(AppThemeService::GetSettingsPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

TEST_F(MainViewThemeTest, ChoosingAThemeStoresItChecksItAndPaintsThePane) {
    ApplyMode(AppThemeMode::Light);
    auto* view = new MainView(NewMainComposition());
    MainWindow window(view);
    window.show();
    // Starting from light, each step is a real change, and the second dark shows that an earlier
    // choice can be taken again.
    for (const char* mode : {"MenuThemeDark", "MenuThemeLight", "MenuThemeDark"}) {
        Find<QAction>(view, mode)->trigger();
        const bool dark = QLatin1String(mode) == QLatin1String("MenuThemeDark");
        EXPECT_TRUE(SettingsText().contains(dark ? QStringLiteral("\"theme\": \"dark\"") : QStringLiteral("\"theme\": \"light\"")))
            << SettingsText().toStdString();
        EXPECT_EQ(Find<QAction>(view, "MenuThemeDark")->isChecked(), dark);
        EXPECT_EQ(Find<QAction>(view, "MenuThemeLight")->isChecked(), !dark);
        EXPECT_FALSE(Find<QAction>(view, "MenuThemeSystem")->isChecked());
        // A pixel of the navigation pane is the theme's background.
        QWidget* pane = Find<QWidget>(view, "NavPane");
        // The grab is of the whole window, so the point in the pane is mapped to window
        // coordinates first.
        const QPoint inside = pane->mapTo(&window, QPoint(pane->width() / 2, pane->height() - 60));
        EXPECT_EQ(PixelAt(Grab(&window), inside.x(), inside.y()), Theme::Instance().brush("KavelBgBrush").color()) << mode;
    }
}

TEST_F(MainViewThemeTest, AThemeThatCannotBeStoredIsReportedAndStillApplied) {
    const QString settings = AppThemeService::GetSettingsPath();
    // A folder now stands at this name, so no file can be opened for writing there and storing the
    // theme fails.
    QDir().mkpath(settings + QStringLiteral(".tmp"));
    auto* view = new MainView(NewMainComposition());
    MainWindow window(view);
    window.show();
    Find<QAction>(view, "MenuThemeLight")->trigger();
    MessageWindow* message = nullptr;
    // The message is a window of its own, not a child to be found by name below the view, so the
    // top-level widgets are searched while events run.
    ASSERT_TRUE(WaitUntil([&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<MessageWindow*>(top); found && found->isVisible()) message = found;
        }
        return message != nullptr;
    }, 3000));
    EXPECT_FALSE(Theme::Instance().isDark());
    EXPECT_TRUE(Find<QAction>(view, "MenuThemeLight")->isChecked());
    message->close();
    Settle();
    EXPECT_TRUE(window.isVisible());  // the program goes on
}

// An index whose first snapshot read is slow: two quick reloads overlap.
class SlowFirstIndex : public WorkspaceSnapshotIndexService {
public:
    // The base constructor runs before any member of this class would exist, so the two objects it
    // is given are static.
    SlowFirstIndex() : WorkspaceSnapshotIndexService(&m_paths, &m_store) {}
    QStringList ListSpaces(const QString&) const override { return {QStringLiteral("main")}; }
    // Read number n returns n rows with n in their ids: the second gives read2-row0 and
    // read2-row1. Size and ids thus tell which read a list came from. The counter is atomic
    // because reads run on worker threads.
    SnapshotListRead ReadSnapshots(const QString&, const QString&) const override {
        const int call = ++m_calls;
        if (call == 1) QThread::msleep(300);
        SnapshotListRead listing;
        for (int i = 0; i < call; ++i) {
            listing.Items << SnapshotListItem(QStringLiteral("main"), QStringLiteral("read%1-row%2").arg(call).arg(i), i,
                                              0, QString(), 0, 0);
        }
        return listing;
    }
    mutable std::atomic<int> m_calls{0};

private:
    static inline KavelGuiPathService m_paths;
    static inline SqliteGuiManifestStore m_store{&m_paths};
};

TEST(MainViewReloaderTest, TheReloadStartedLastWinsWhenReadsOverlap) {
    kavel::test::TempDir ws;
    QDir().mkpath(QString::fromStdString(ws.Path()) + "/.kavel");
    AppStateService state;
    state.SetWorkspacePath(QString::fromStdString(ws.Path()), false);
    QComboBox spaces;
    QListView list;
    SnapshotListModel model;
    // In Qt setModel gives the view a new selection model, so it comes before the coordinator is
    // handed the list.
    list.setModel(&model);
    list.setSelectionMode(QAbstractItemView::ExtendedSelection);
    SnapshotSelectionCoordinator coordinator(&list, &model, "KavelPrimary", "KavelSecondary");
    SnapshotRows shown;
    int cleared = 0;
    // The callbacks write to locals by reference; the reloader is declared after them and so is
    // destroyed first.
    MainViewReloader::Callbacks callbacks;
    callbacks.SetRows = [&](const SnapshotRows& rows) { shown = rows; };
    callbacks.ClearOverview = [&] { ++cleared; };
    MainViewReloader reloader(&state, nullptr, std::make_shared<SlowFirstIndex>(), &spaces, &list, &model, &coordinator,
                              callbacks);

    QFuture<void> first = reloader.ReloadSnapshotsAsync(true);
    QThread::msleep(50);  // the first read has started
    QFuture<void> second = reloader.ReloadSnapshotsAsync(false);
    // The second read ends while the first still sleeps its 300 ms. The superseded reload's future
    // must finish too, and the pause after it gives a wrongly applied late result time to show up.
    ASSERT_TRUE(WaitFinished(second));
    ASSERT_TRUE(WaitFinished(first));
    Settle(100);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->size(), 2);
    EXPECT_EQ(shown->at(0).SnapshotId(), QStringLiteral("read2-row0"));
    EXPECT_EQ(model.Rows(), shown);
    EXPECT_EQ(cleared, 0);  // the superseded reload cleared nothing either

    // Cancel supersedes too: nothing of a cancelled reload is applied.
    QFuture<void> cancelled = reloader.ReloadAllAsync(true);
    // Cancelling comes before any event is processed, so no result can have been delivered yet.
    // Rows of a third read would carry read3 in their ids and differ from those shown.
    reloader.Cancel();
    ASSERT_TRUE(WaitFinished(cancelled));
    Settle(50);
    EXPECT_EQ(model.Rows(), shown);
}

} // namespace
} // namespace kavel::gui::test
