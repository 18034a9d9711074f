/*
 * Checks the main view as it stands with no workspace open: element names and kinds, fixed texts,
 * start sizes and the navigation pane. Each test builds its own view from a fresh test composition
 * and reaches the elements by object name, so renaming an element breaks these tests as well as
 * the code that looks it up. The first two tests use a bare view that is never shown, since names
 * and texts don't depend on visibility. The last two put the view in a shown MainWindow, because
 * widths and visibility only mean something there.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTreeView>

#include "gui/Styles/KavelPathIcon.h"
#include "gui/Styles/SideNavButton.h"
#include "gui/Views/Main/MainWindow.h"
#include "gui/Views/Widgets/RootSplitView.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui {
namespace {

using test::Find;

// One table row ties several object names to one class. Names are split at every single space, so
// a list continued on a second literal needs the space at the end of the first, or two names would
// run together. Kind is compared with Qt's class names, so the project's own classes need their
// full namespace.
struct NamedKind {
    const char* Names;  // space-separated
    const char* Kind;   // the Qt class each must be (or derive from)
};

// The elements the code and the other windows reach by name, with their kinds.
const NamedKind kNamedElements[] = {
    {"MenuOpenRecent", "QMenu"},
    {"MenuThemeSystem MenuThemeDark MenuThemeLight", "QAction"},
    {"WorkingFolderPathText WorkingFolderStateText", "QLabel"},
    {"RootSplitView", "kavel::gui::RootSplitView"},
    {"NavWorkingFolderButton NavRevealButton NavInitializeButton NavSaveButton NavExtractButton NavSpaceButton "
     "NavVerifyButton NavDiffButton NavFuseButton NavRestoreButton NavRepairButton NavDeleteButton",
     "kavel::gui::SideNavButton"},
    {"NavWorkingFolderLabel NavRevealLabel NavInitializeLabel NavSaveLabel NavExtractLabel NavSpaceLabel "
     "NavVerifyLabel NavDiffLabel NavFuseLabel NavRestoreLabel NavRepairLabel NavDeleteLabel",
     "QLabel"},
    {"SpaceCombo AutosaveIntervalCombo AutosaveScanModeCombo AutosaveNoteDetailCombo", "QComboBox"},
    {"AutosaveToggle AutosaveNoteToggle AutosaveSettingsButton", "QAbstractButton"},
    {"AutosaveCountdownRing AutosaveCountdownArc", "QWidget"},
    {"AutosaveSaveStatusIcon AutosaveNoteStatusIcon", "kavel::gui::KavelPathIcon"},
    {"AutosaveSaveStatusText AutosaveNoteStatusText", "QLabel"},
    {"AutosaveSettingsPanel NotesOpenSurface WorkspaceOverlay BusyOverlay", "QFrame"},
    {"SnapshotJumpBox FilesSearchBox", "QLineEdit"},
    {"SnapshotList FilesList", "QListView"},
    {"DetailHeaderSpace DetailHeaderSeparator DetailHeaderDate", "QLabel"},
    {"DetailTabs", "QTabWidget"},
    {"OvFiles OvTotalSizeValue OvTotalSizeSpacer OvTotalSizeUnit OvSnapshotId OvDate OvVersion OvSpace", "QLabel"},
    {"FilesTab FilesTabContent NotesTab", "QWidget"},
    {"FilesTree", "QTreeView"},
    {"FilesStatus FilesListStatus WorkspaceOverlayNameText WorkspaceOverlayPathText", "QLabel"},
    {"NotesText", "QPlainTextEdit"},
};

TEST(MainViewLayoutTest, EveryNamedElementIsFoundOnceWithItsKind) {
    MainView view(test::NewMainComposition());
    int total = 0;
    for (const NamedKind& entry : kNamedElements) {
        for (const QString& name : QString::fromLatin1(entry.Names).split(QLatin1Char(' '))) {
            ++total;
            // The search covers the whole object tree below the view. Exactly one hit is required,
            // since a second object with the same name would make a lookup by name ambiguous. The
            // ASSERT also stops the test before found[0] is read from an empty list.
            const QList<QObject*> found = view.findChildren<QObject*>(name);
            ASSERT_EQ(found.size(), 1) << name.toStdString();
            EXPECT_TRUE(found[0]->inherits(entry.Kind)) << name.toStdString() << " is "
                                                        << found[0]->metaObject()->className();
        }
    }
    // The total counts names, not rows: the first four rows give 1 + 3 + 2 + 1 = 7, and the
    // navigation buttons add 12 to make 19. Adding a name to the table means raising this number
    // too.
    EXPECT_EQ(total, 73);  // the whole contract, so that a name dropped from the table is noticed
}

TEST(MainViewLayoutTest, TextsToolTipsAndShortcutsAreVerbatim) {
    MainView view(test::NewMainComposition());
    // An empty ToolTip means that the tool tip is not checked, while an empty Shortcut is checked
    // and means that the action must have none.
    struct ActionText {
        const char* Name;
        const char* Text;
        const char* ToolTip;
        const char* Shortcut;
    };
    const ActionText actions[] = {
        {"MenuOpenFolder", "Open Folder...", "Select the working folder (workspace root).", "Ctrl+O"},
        {"MenuRefresh", "Refresh", "", "F5"},
        {"MenuWorkspaceSave", "Save", "Create a storage-efficient snapshot.", ""},
        {"MenuWorkspaceSaveFull", "Save (Full Scan)", "Full scan: ignores cache and rescans all files (slow).", ""},
        {"MenuSnapshotDiff", "Diff",
         "Open Diff options. 1 snapshot = Snapshot vs Workspace, 2 snapshots = Snapshot vs Snapshot.", ""},
        {"CtxScopedSaveFilesFull", "Files (Full scan)...",
         "Rehash selected files and keep other entries from the base snapshot.", ""},
        {"MenuWorkspaceGC", "Run GC (Clean up)", "", ""},
    };
    for (const ActionText& expected : actions) {
        auto* action = Find<QAction>(&view, expected.Name);
        // A missing action ends the test here, because the lines below read through the pointer.
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text(), QString::fromUtf8(expected.Text)) << expected.Name;
        // Qt derives a tool tip from the action's text when none was set, so Refresh would report
        // "Refresh" and not an empty string. Such actions can't be compared with "".
        if (*expected.ToolTip != 0) {
            EXPECT_EQ(action->toolTip(), QString::fromUtf8(expected.ToolTip)) << expected.Name;
        }
        EXPECT_EQ(action->shortcut().toString(), QString::fromUtf8(expected.Shortcut)) << expected.Name;
    }
    // Access keys of the three menus, the recent list's placeholder, the help line and the tool tip
    // shared by a menu item and its navigation twin.
    auto* bar = Find<QMenuBar>(&view, "MainMenu");
    // The ampersand marks the access key and is part of the text, so the titles are compared with
    // it. Comparing the whole list also fixes the order and number of the menus.
    QStringList titles;
    for (QAction* menu : bar->actions()) titles << menu->text();
    EXPECT_EQ(titles, QStringList({"&File", "&Workspace", "&Setting"}));
    auto* recent = Find<QMenu>(&view, "MenuOpenRecent");
    // The count is asserted before item 0 is read. The placeholder is disabled, so it can't be
    // chosen as if it were a recent folder.
    ASSERT_EQ(recent->actions().size(), 1);
    EXPECT_EQ(recent->actions()[0]->text(), QStringLiteral("(Empty)"));
    EXPECT_FALSE(recent->actions()[0]->isEnabled());
    // Fuse has the same tool tip in the menu and the navigation pane. Save does not: the button's
    // text below differs from the one expected for MenuWorkspaceSave in the table, so the two must
    // not be merged.
    EXPECT_EQ(Find<QWidget>(&view, "NavFuseButton")->toolTip(), Find<QAction>(&view, "MenuSnapshotFuse")->toolTip());
    EXPECT_EQ(Find<QWidget>(&view, "NavSaveButton")->toolTip(), QStringLiteral("Create a deduplicated snapshot using CAS."));
    EXPECT_EQ(Find<QLabel>(&view, "WorkingFolderStateText")->text(), QStringLiteral("(not selected)"));
    EXPECT_EQ(Find<QLineEdit>(&view, "SnapshotJumpBox")->placeholderText(), QStringLiteral("Jump by id or date"));
    EXPECT_EQ(Find<QLabel>(&view, "NotesHelpText")->text(),
              QStringLiteral("Double-click to open | Right-click for menu | F5 Refresh"));
    auto* tabs = Find<QTabWidget>(&view, "DetailTabs");
    ASSERT_EQ(tabs->count(), 3);
    // The three labels are joined, so one comparison checks their texts and order. The widget
    // checks below then tie positions 1 and 2 to the right pages.
    EXPECT_EQ(tabs->tabText(0) + tabs->tabText(1) + tabs->tabText(2), QStringLiteral("OverviewFilesNotes"));
    EXPECT_EQ(tabs->widget(1), Find<QWidget>(&view, "FilesTab"));
    EXPECT_EQ(tabs->widget(2), Find<QWidget>(&view, "NotesTab"));
}

TEST(MainViewLayoutTest, StartStateAndWindowFrame) {
    // The view is created with new and handed to the window; the test keeps a plain pointer to
    // look things up and does not delete it.
    auto* view = new MainView(test::NewMainComposition());
    MainWindow window(view);
    // The window must be shown before the checks below. In a hidden window every child reports
    // isVisible() as false, so the list of hidden elements would pass without proving anything.
    window.show();
    EXPECT_EQ(window.size(), QSize(990, 690));
    EXPECT_EQ(window.minimumSize(), QSize(960, 540));
    EXPECT_EQ(MainWindow::BuildWindowTitle(QStringLiteral("1.2.3.4")), QStringLiteral("Kavel - v1.2.3"));
    EXPECT_EQ(MainWindow::BuildWindowTitle(QString()), QStringLiteral("Kavel"));

    auto* split = Find<RootSplitView>(view, "RootSplitView");
    EXPECT_FALSE(split->IsPaneOpen());
    EXPECT_EQ(split->Pane()->width(), 56);
    // NavSaveLabel is a sample of the navigation labels, which are hidden while the pane is
    // closed; the pane toggle test covers all of them.
    for (const char* hidden : {"WorkingFolderPathText", "WorkspaceOverlay", "BusyOverlay", "AutosaveSettingsPanel",
                               "AutosaveCountdownRing", "AutosaveSaveStatusText", "AutosaveNoteStatusText",
                               "NavSaveLabel"}) {
        EXPECT_FALSE(Find<QWidget>(view, hidden)->isVisible()) << hidden;
    }
    EXPECT_FALSE(Find<QAbstractButton>(view, "AutosaveToggle")->isChecked());
    EXPECT_EQ(Find<QComboBox>(view, "AutosaveIntervalCombo")->currentText(), QStringLiteral("1"));
    // These are lower bounds, as the columns share the space left by the pane. Together with the
    // closed pane they need 320 + 360 + 56 = 736, which fits into the minimum window width of 960.
    EXPECT_GE(Find<QWidget>(view, "SnapshotColumn")->width(), 320);
    EXPECT_GE(Find<QWidget>(view, "DetailColumn")->width(), 360);
}

TEST(MainViewLayoutTest, ThePaneToggleShowsAndHidesAllNavigationLabelsTogether) {
    auto* view = new MainView(test::NewMainComposition());
    MainWindow window(view);
    window.show();
    auto* toggle = Find<QAbstractButton>(view, "PaneToggleButton");
    // The values are the expected state after each click, not before it. The pane starts closed,
    // so the clicks give 140, 56 and 140; the third shows that it can be opened again after
    // closing. The width is read straight after the click, so the change must not be delayed or
    // animated.
    for (bool open : {true, false, true}) {
        toggle->click();
        EXPECT_EQ(Find<RootSplitView>(view, "RootSplitView")->Pane()->width(), open ? 140 : 56);
        // Without this count an empty label list would let the loop below pass with nothing
        // checked.
        ASSERT_EQ(view->NavigationLabels().size(), 12);
        for (QLabel* label : view->NavigationLabels()) EXPECT_EQ(label->isVisible(), open) << label->objectName().toStdString();
        // The buttons keep their own label flag, which must change in step with the label widgets
        // on every click.
        for (SideNavButton* button : view->NavigationButtons()) EXPECT_EQ(button->isLabelVisible(), open);
    }
}

} // namespace
} // namespace kavel::gui
