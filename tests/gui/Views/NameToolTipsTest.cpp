// Names in tool tips read as typed: every view that gives a name or a path a tool tip hands Qt a
// tip that its tool-tip label draws as exactly that text, loading nothing (no image from anywhere),
// for names that Qt would otherwise take for markup. The names come from a workspace saved by the
// real kavel.
#include <gtest/gtest.h>

#include <QDir>
#include <QListView>
#include <QTest>
#include <QTabWidget>
#include <QTreeView>
#include <functional>
#include <memory>

#include "gui/Actions/WorkspaceEditSpaceAction.h"
#include "gui/Commands/CommandService.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/Fuse/FuseWindow.h"
#include "gui/Views/Interaction/FileListModel.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "gui/Views/Interaction/FilesTreeModel.h"
#include "gui/Views/Main/MainView.h"
#include "gui/Views/Maintenance/SpaceWindow.h"
#include "gui/Views/Widgets/ElidedLabel.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/gui/support/ShownToolTip.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

struct Name {
    QString Path;     // may spell folders
    QString Segment;  // the same markup in one path segment, for names that hold no '/'
};

// A tag Qt knows, an escaped tag (which Qt's detection also takes for markup), and an image from an
// absolute path outside the workspace spelled in folders.
const Name kNames[] = {
    {"<b>bold<_b>.txt", "<b>bold<_b>.txt"},
    {"&lt;x&gt;", "&lt;x&gt;"},
    {"<img src=\"/tmp/kavel-tip.png\">", "<img src=\"kavel-tip.png\">"},
};

class NameToolTipsTest : public GuiWorkspaceFixture {
protected:
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        // Each name is a folder holding the file "f".
        for (const Name& name : kNames) Put(name.Path.toStdString() + "/f", "x");
        SaveOk();
        for (const Name& name : kNames) {
            ASSERT_TRUE(QDir().mkpath(Ws() + "/.kavel/snapshots/" + name.Segment));
        }
        ServiceFactory::State()->SetWorkspacePath(Ws(), false);
    }
    void TearDown() override {
        ServiceFactory::State()->SetWorkspacePath(QString(), false);
        GuiWorkspaceFixture::TearDown();
    }
};

// Opens the folders of path one by one from the root of the Files tab; the folder's index, or an
// invalid one when a folder is missing.
QModelIndex ExpandTo(QTreeView* tree, const FilesTabPresenter* files, const QString& path) {
    FilesTreeModel* model = files->TreeModel();
    QModelIndex at = model->IndexOf(model->Root());
    for (const QString& segment : path.split(QLatin1Char('/'))) {
        tree->expand(at);
        if (!WaitUntil([&] { return FilesTreeModel::NodeAt(at)->ChildrenLoaded; })) return {};
        QModelIndex next;
        for (int row = 0; row < model->rowCount(at); ++row) {
            if (model->index(row, 0, at).data().toString() == segment) next = model->index(row, 0, at);
        }
        if (!next.isValid()) return {};
        at = next;
    }
    return at;
}

ShownToolTip HoverRow(QAbstractItemView* view, const QModelIndex& index) {
    view->scrollTo(index);
    return HoverToolTip(view->viewport(), view->visualRect(index).center());
}

// The Files tab of a window: the tips of the folder's tree row and of its file's list row.
void ExpectFilesTabTips(QWidget* window, const FilesTabPresenter* files, const char* host) {
    Find<QTabWidget>(window, "DetailTabs")->setCurrentWidget(Find<QWidget>(window, "FilesTab"));
    ASSERT_TRUE(WaitUntil([&] { return files->TreeModel()->Root() != nullptr; })) << host;
    auto* tree = Find<QTreeView>(window, "FilesTree");
    auto* list = Find<QListView>(window, "FilesList");
    for (const Name& name : kNames) {
        const QModelIndex folder = ExpandTo(tree, files, name.Path);
        ASSERT_TRUE(folder.isValid()) << host << ": " << name.Path.toStdString();
        const ShownToolTip folderTip = HoverRow(tree, folder);
        EXPECT_EQ(folderTip.Text, name.Path) << host << " tree, tip " << folderTip.Tip.toStdString();
        EXPECT_TRUE(folderTip.Resources.isEmpty()) << host << " tree: " << folderTip.Resources.join(", ").toStdString();

        tree->selectionModel()->setCurrentIndex(folder, QItemSelectionModel::ClearAndSelect);
        ASSERT_TRUE(WaitUntil([&] {
            return files->ListModel()->rowCount() == 1 &&
                   files->ListModel()->index(0).data(FileListModel::RelativePathRole).toString() == name.Path + "/f";
        })) << host << ": " << name.Path.toStdString();
        const ShownToolTip fileTip = HoverRow(list, files->ListModel()->index(0));
        EXPECT_EQ(fileTip.Text, name.Path + "/f") << host << " list, tip " << fileTip.Tip.toStdString();
        EXPECT_TRUE(fileTip.Resources.isEmpty()) << host << " list: " << fileTip.Resources.join(", ").toStdString();
    }
}

TEST_F(NameToolTipsTest, EveryViewDrawsTheNameAsTyped) {
    const std::function<void()> views[] = {
        [&] {
            MainView view(NewMainComposition());
            view.resize(990, 690);
            view.show();
            ASSERT_TRUE(WaitUntil([&] { return view.PrimaryIndex() == 0; }));
            ExpectFilesTabTips(&view, view.FilesPresenter(), "main view");
        },
        [&] {
            FuseWindow window(GuiCompositionRoot::CreateFuseWindowComposition());
            window.resize(990, 760);
            window.show();
            ASSERT_TRUE(WaitUntil([&] { return window.Rows().size() == 1 && window.SelectedIndex() == 0; }));
            ExpectFilesTabTips(&window, window.FilesPresenter(), "fuse window");
        },
        [&] {
            auto dialogs = std::make_shared<ScriptedDialogs>();
            auto action = std::make_shared<WorkspaceEditSpaceAction>(std::make_shared<CommandService>(2000));
            action->UseSeams({dialogs, nullptr, nullptr});
            SpaceWindow window(Ws(), action);
            dialogs->Owner = &window;
            window.show();
            ASSERT_TRUE(WaitUntil([&] { return !window.IsOperationRunning() && window.Model().rowCount() > 1; }));
            auto* list = Find<QListView>(&window, "SpacesList");
            for (const Name& name : kNames) {
                QModelIndex row;
                for (int i = 0; i < window.Model().rowCount(); ++i) {
                    if (window.Model().Items()[i].Name == name.Segment) row = window.Model().index(i);
                }
                ASSERT_TRUE(row.isValid()) << name.Segment.toStdString();
                const ShownToolTip tip = HoverRow(list, row);
                EXPECT_EQ(tip.Text, name.Segment) << "space manager, tip " << tip.Tip.toStdString();
                EXPECT_TRUE(tip.Resources.isEmpty()) << "space manager: " << tip.Resources.join(", ").toStdString();
            }
        },
        [&] {
            // The cut labels of the main view, fuse, diff, text diff, compare export, activity and
            // repair windows: the whole text is the tip.
            QWidget host;
            auto* label = new ElidedLabel(&host);
            host.resize(40, 24);
            label->setGeometry(0, 0, 40, 24);
            host.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
            for (const Name& name : kNames) {
                label->setText(name.Path);
                label->repaint();
                ASSERT_NE(label->DisplayedText(), name.Path);
                const ShownToolTip tip = HoverToolTip(label, label->rect().center());
                EXPECT_EQ(tip.Text, name.Path) << "elided label, tip " << tip.Tip.toStdString();
                EXPECT_TRUE(tip.Resources.isEmpty()) << "elided label: " << tip.Resources.join(", ").toStdString();
            }
        },
    };
    for (const auto& view : views) view();
}

} // namespace
} // namespace kavel::gui::test
