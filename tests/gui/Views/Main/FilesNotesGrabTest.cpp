// The Files and Notes tabs over a workspace saved by the real kavel, grabbed in both themes
// (scripts/screenshots writes the PNGs).
#include <gtest/gtest.h>

#include <QDir>
#include <QPlainTextEdit>
#include <cstdlib>

#include "gui/Services/GuiManifestStore.h"
#include "gui/Services/SnapshotNotesService.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Views/Interaction/NotesPresenter.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/gui/Views/Interaction/FilesTabTestSupport.h"

namespace kavel::gui::test {
namespace {

using kavel::test::WriteFile;

class FilesNotesGrabTest : public ThemedWorkspaceTest {
protected:
    // The grab must succeed in every run, but a PNG is written only when KAVEL_SCREENSHOT_DIR is
    // set, for example as files-tab-dark.png. The folder is created when it does not exist yet.
    void Save(QWidget* window, const QString& name) {
        const QImage image = Grab(window);
        ASSERT_FALSE(image.isNull());
        if (const char* folder = std::getenv("KAVEL_SCREENSHOT_DIR")) {
            const QString theme = GetParam() == AppThemeMode::Dark ? "dark" : "light";
            QDir().mkpath(QString::fromLocal8Bit(folder));
            image.save(QString::fromLocal8Bit(folder) + "/" + name + "-" + theme + ".png");
        }
    }

    KavelGuiPathService m_paths;
    // The store needs the paths and the index needs both, so the order of these members matters.
    SqliteGuiManifestStore m_store{&m_paths};
    WorkspaceSnapshotIndexService m_index{&m_paths, &m_store};
};

TEST_P(FilesNotesGrabTest, FilesTabWithRolesAndNotesTab) {
    for (const char* name : {"main.c", "util.c", "util.h", "parser.c", "parser.h", "lexer.c"}) Put(std::string("src/") + name, name);
    // Gives src a subfolder next to its six files; the list below still counts "6 items", so
    // folders are left out of that number.
    Put("src/lib/x.c", "x");
    Put("docs/readme.md", "# readme");
    Put("assets/logo.svg", std::string(40000, 's'));
    Shell("ln -s src/main.c main-link");
    SaveOk();
    const auto items = m_index.ListSnapshots(Ws(), "main");
    ASSERT_EQ(items.size(), 1);

    FilesTabHarness tab(&m_store);
    tab.window.resize(990, 690);
    // The presenter gets a pointer into items, which stays alive and unchanged to the end of the
    // test.
    ASSERT_TRUE(WaitFinished(tab.presenter->UpdateFromSelectionIfVisibleAsync(Ws(), &items[0])));
    ManifestDirectoryNode* root = tab.presenter->TreeModel()->Root();
    tab.tree->expand(tab.presenter->TreeModel()->IndexOf(root));
    // Expanding starts a load that finishes later, so the children may be read only once
    // ChildrenLoaded is set.
    ASSERT_TRUE(WaitForCondition([&] { return tab.presenter->TreeModel()->Root()->ChildrenLoaded; }));
    // The root is asked for again after the load and not reused from before it.
    root = tab.presenter->TreeModel()->Root();
    ManifestDirectoryNode* src = nullptr;
    ManifestDirectoryNode* docs = nullptr;
    // The pointers taken here are borrowed; the nodes belong to their parent.
    for (const auto& child : root->Children()) {
        if (child->Name == "src") src = child.get();
        if (child->Name == "docs") docs = child.get();
    }
    ASSERT_TRUE(src && docs);
    tab.tree->expand(tab.presenter->TreeModel()->IndexOf(src));
    ASSERT_TRUE(WaitForCondition([&] { return src->ChildrenLoaded; }));
    tab.presenter->SetTreeSelectionToSingle(src, true, true);
    // The status text is the sign that the list has been filled for src.
    ASSERT_TRUE(WaitForCondition([&] { return tab.listStatus->text() == "6 items"; }));
    // Select adds docs to the selection without moving the current index, so src stays the primary
    // row.
    tab.tree->selectionModel()->select(tab.presenter->TreeModel()->IndexOf(docs), QItemSelectionModel::Select);
    tab.list->selectionModel()->select(tab.presenter->ListModel()->index(1), QItemSelectionModel::Select);
    QTest::qWait(50);
    // Contents that need more room would have enlarged the window and changed the size of the
    // picture.
    EXPECT_EQ(tab.window.size(), QSize(990, 690));
    const QImage image = Grab(&tab.window);
    const QRect primary = tab.tree->visualRect(tab.presenter->TreeModel()->IndexOf(src));
    // A point 4 pixels inside the row's right edge, mapped from the tree's viewport to the window
    // because the image shows the whole window.
    const QPoint inside = tab.tree->viewport()->mapTo(&tab.window, QPoint(primary.right() - 4, primary.center().y()));
    EXPECT_EQ(PixelAt(image, inside.x(), inside.y()), ThemeColor("KavelSideNavHoverColor"));
    Save(&tab.window, "files-tab");

    // The Notes tab with a note.
    QPlainTextEdit notes;
    notes.setObjectName("NotesText");
    SnapshotNotesService service(&m_paths);
    NotesPresenter presenter(&notes, &service, &m_paths);
    // The note is put straight into the saved snapshot's folder, before the presenter is asked to
    // load it.
    WriteFile(m_ws / (".kavel/snapshots/main/" + items[0].SnapshotId().toStdString() + "/note.md"),
              "Release candidate 2\n\n- parser: faster lexing of long lines\n- docs: readme updated\n");
    auto* page = tab.notesTab;
    auto* layout = new QVBoxLayout(page);
    notes.setParent(page);
    layout->addWidget(&notes);
    // The page must be the current tab, otherwise the grab would show the Files tab again.
    tab.tabs->setCurrentWidget(page);
    ASSERT_TRUE(WaitFinished(presenter.UpdateFromSelectionAsync(Ws(), std::nullopt, "main", &items[0])));
    EXPECT_TRUE(notes.toPlainText().startsWith("Release candidate 2"));
    QTest::qWait(50);
    Save(&tab.window, "notes-tab");
    // The editor lives on the stack, so it is taken from the page before the page could delete it
    // as a child.
    notes.setParent(nullptr);
}

// The names replace the numeric suffixes, so a failure tells which theme it happened in.
INSTANTIATE_TEST_SUITE_P(BothThemes, FilesNotesGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
