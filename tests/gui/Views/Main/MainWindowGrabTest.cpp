// The main window over a real workspace, grabbed in both themes (scripts/screenshots writes the PNGs).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QListView>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Styles/Theme.h"
#include "gui/Views/Interaction/FilesTreeModel.h"
#include "gui/Views/Main/MainViewAutosave.h"
#include "gui/Views/Main/MainWindow.h"
#include "gui/Views/Widgets/ElidedLabel.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

class MainWindowGrabTest : public GuiWorkspaceFixture, public ::testing::WithParamInterface<AppThemeMode> {
protected:
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        ApplyMode(GetParam());
    }
    void TearDown() override {
        ServiceFactory::State()->SetWorkspacePath(QString(), false);
        ApplyMode(AppThemeMode::Dark);
        GuiWorkspaceFixture::TearDown();
    }
};

TEST_P(MainWindowGrabTest, MainWindowShowingAWorkspace) {
    for (const char* content : {"one", "two", "three"}) {
        Put("notes/plan.txt", content);
        SaveOk();
    }
    ServiceFactory::State()->SetWorkspacePath(Ws(), false);
    MainWindow window(new MainView(NewMainComposition()));
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return window.View()->PrimaryIndex() == 0 && !window.View()->Rows()->isEmpty(); }));
    Settle(100);
    CheckGrab(&window, QStringLiteral("main"), QSize(990, 690));
    window.View()->OnPaneToggleClick();
    CheckGrab(&window, QStringLiteral("main-pane-open"), QSize(990, 690));

    // Autosave on, its settings panel open and both readouts shown.
    auto* toggle = window.View()->findChild<QAbstractButton*>(QStringLiteral("AutosaveToggle"));
    ASSERT_NE(toggle, nullptr);
    toggle->click();
    ASSERT_TRUE(toggle->isChecked());
    // The label beside the switch takes the switch's checked foreground.
    auto* label = window.View()->findChild<QLabel*>(QStringLiteral("AutosaveToggleLabel"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->palette().color(QPalette::WindowText),
              Theme::Instance().brush(QStringLiteral("KavelSideNavHoverForegroundBrush")).color());
    MainViewAutosave& autosave = window.View()->Autosave();
    autosave.SetAutosaveSettingsPanelVisible(true);
    const QDateTime at(QDate(2026, 1, 2), QTime(10, 59));
    autosave.SetAutosaveSaveStatus(2, at);
    autosave.SetAutosaveNoteStatus(3, at);
    Settle(300);
    const QImage shot = CheckGrab(&window, QStringLiteral("main-autosave"), QSize(990, 690));
    // Nothing of the strip is cut off: the snapshot column holds all of it, every text at full width.
    QWidget* column = window.View()->findChild<QWidget*>(QStringLiteral("SpaceCombo"))->parentWidget();
    EXPECT_GE(column->width(), column->minimumSizeHint().width());
    for (const char* name : {"AutosaveToggleLabel", "AutosaveSaveStatusText", "AutosaveNoteStatusText"}) {
        auto* text = window.View()->findChild<QLabel*>(QLatin1String(name));
        ASSERT_NE(text, nullptr) << name;
        EXPECT_TRUE(text->isVisible()) << name;
        EXPECT_GE(text->width(), text->sizeHint().width()) << name;
        const QRect inColumn(text->mapTo(column, QPoint()), text->size());
        EXPECT_TRUE(column->rect().contains(inColumn)) << name;
    }
    // Both readout icons are drawn in the success colour, the countdown arc in the accent.
    const auto inked = [&](const char* name, const char* brush) {
        auto* widget = window.View()->findChild<QWidget*>(QLatin1String(name));
        if (widget == nullptr) return -1;
        const QColor ink = Theme::Instance().brush(QLatin1String(brush)).color();
        const QRect area(widget->mapTo(&window, QPoint()), widget->size());
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                count += std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) +
                             std::abs(c.blue() - ink.blue()) <= 60;
            }
        }
        return count;
    };
    EXPECT_GE(inked("AutosaveSaveStatusIcon", "KavelStatusSuccessBrush"), 6);
    EXPECT_GE(inked("AutosaveNoteStatusIcon", "KavelStatusSuccessBrush"), 6);
    EXPECT_GE(inked("AutosaveCountdownRing", "KavelAccentBrush"), 12);
    // The checked track is drawn in the control accent (left of the knob).
    const QImage track = toggle->grab().toImage();
    const QColor accent = Theme::Instance().brush(QStringLiteral("KavelControlAccentBrush")).color();
    const QColor drawn = track.pixelColor(track.width() * 8 / 40, track.height() / 2);
    EXPECT_LE(std::abs(drawn.red() - accent.red()) + std::abs(drawn.green() - accent.green()) +
                  std::abs(drawn.blue() - accent.blue()),
              12);
    autosave.StopAutosaveTimer(true);
}

// A snapshot list that cannot be read: the reason stands in the list's place.
TEST_P(MainWindowGrabTest, MainWindowWhoseSnapshotListCannotBeRead) {
    Put("notes/plan.txt", "one");
    SaveOk();
    const std::filesystem::path manifests = m_ws.Path() + "/.kavel/store/manifests";
    for (const char* companion : {"manifest.db-wal", "manifest.db-shm"}) std::filesystem::remove(manifests / companion);
    std::ofstream(manifests / "manifest.db", std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
    ServiceFactory::State()->SetWorkspacePath(Ws(), false);
    MainWindow window(new MainView(NewMainComposition()));
    window.show();
    auto* failure = window.View()->findChild<QLabel*>(QStringLiteral("SnapshotListFailure"));
    ASSERT_NE(failure, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return failure->isVisible(); }));
    Settle(100);
    CheckGrab(&window, QStringLiteral("main-list-unreadable"), QSize(990, 690));
}

// The Files tab of the main window: the tree and the list take the spare height with the status line
// at the tab's bottom, and a selected tree row is one colour across, its branch area included.
TEST_P(MainWindowGrabTest, FilesTabFillsTheTabAndSelectedRowsAreOneColour) {
    Put("notes/deep/plan.txt", "one");
    Put("notes/todo.txt", "two");
    Put("src/a.c", "int a;");
    SaveOk();
    ServiceFactory::State()->SetWorkspacePath(Ws(), false);
    MainWindow window(new MainView(NewMainComposition()));
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return window.View()->PrimaryIndex() == 0 && !window.View()->Rows()->isEmpty(); }));
    auto* tabs = window.View()->findChild<QTabWidget*>(QStringLiteral("DetailTabs"));
    auto* filesTab = window.View()->findChild<QWidget*>(QStringLiteral("FilesTab"));
    auto* tree = window.View()->findChild<QTreeView*>(QStringLiteral("FilesTree"));
    auto* status = window.View()->findChild<ElidedLabel*>(QStringLiteral("FilesStatus"));
    ASSERT_TRUE(tabs && filesTab && tree && status);
    tabs->setCurrentWidget(filesTab);
    // The snapshot's tree, then the root's children once loaded.
    ASSERT_TRUE(WaitUntil([&] { return status->text().startsWith(QLatin1String("Snapshot: ")) && tree->model()->rowCount() > 0; }));
    // "Snapshot: <id>" is longer than its half of the status line: cut with an ellipsis, on one line,
    // inside the tab.
    Settle(50);
    EXPECT_TRUE(status->DisplayedText().endsWith(QChar(0x2026))) << status->DisplayedText().toStdString();
    EXPECT_LE(status->mapTo(filesTab, QPoint(status->width(), 0)).x(), filesTab->width());
    EXPECT_LE(status->height(), status->fontMetrics().height() + 4);
    const QModelIndex root = tree->model()->index(0, 0);
    tree->expand(root);
    ASSERT_TRUE(WaitUntil([&] { return FilesTreeModel::NodeAt(root)->ChildrenLoaded; }));
    QModelIndex notes;
    for (int row = 0; row < tree->model()->rowCount(root); ++row) {
        if (tree->model()->index(row, 0, root).data().toString() == QLatin1String("notes")) notes = tree->model()->index(row, 0, root);
    }
    ASSERT_TRUE(notes.isValid());
    const QRect row = tree->visualRect(notes);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    ASSERT_TRUE(WaitUntil([&] { return status->text() == QLatin1String("notes"); }));
    Settle(100);
    const QImage shot = CheckGrab(&window, QStringLiteral("main-files"), QSize(990, 690));

    const QRect tabRect(filesTab->mapTo(&window, QPoint()), filesTab->size());
    const QRect statusRect(status->mapTo(&window, QPoint()), status->size());
    EXPECT_LE(tabRect.bottom() - statusRect.bottom(), 12) << tabRect.bottom() << " " << statusRect.bottom();
    EXPECT_GE(tree->height(), tabRect.height() - 120);

    // The whole selected row, from the tree's left edge (the branch area) to its right end.
    const QColor hover = Theme::Instance().color(QStringLiteral("KavelSideNavHoverColor"));
    EXPECT_EQ(hover, GetParam() == AppThemeMode::Dark ? QColor(0x0D, 0x16, 0x30) : QColor(0xC8, 0xD5, 0xE8));
    const QRect selected = tree->visualRect(notes);
    for (const int x : {1, selected.left() - 8, selected.left() + 2, tree->viewport()->width() - 3}) {
        const QPoint at = tree->viewport()->mapTo(&window, QPoint(x, selected.top() + 2));
        EXPECT_EQ(shot.pixelColor(at), hover) << "x=" << x;
    }
}

INSTANTIATE_TEST_SUITE_P(BothThemes, MainWindowGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
