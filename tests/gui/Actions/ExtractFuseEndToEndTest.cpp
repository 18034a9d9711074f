// The extract, extract-and-open and fuse actions against workspaces made by the real kavel.
#include <gtest/gtest.h>

#include <QDir>
#include <unistd.h>

#include "gui/Actions/WorkspaceActions.h"
#include "gui/Commands/CommandService.h"
#include "tests/gui/Actions/ActionTestSupport.h"

namespace kavel::gui {
namespace {

using test::Await;

// Repeats the main paths of the three actions with the real kavel, checking files on disk and rows
// in the store instead of a log of arguments. Tests write files with Put, save them, run an action
// made by Make, and inspect the result with shell commands or SQL. Dialogs, picker and shell
// remain scripted, so no one has to answer a window. Output goes to a temporary directory outside
// the workspace.
class ExtractFuseEndToEndTest : public test::GuiWorkspaceFixture {
protected:
    void SetUp() override {
        // The base fixture is set up first and torn down last, so the workspace is there for as
        // long as the windows are.
        test::GuiWorkspaceFixture::SetUp();
        m_owner.show();
        m_dialogs->Owner = &m_owner;
        m_picker->Folder = Out();
    }
    void TearDown() override {
        for (const auto& window : m_dialogs->Progress) delete window.data();
        test::GuiWorkspaceFixture::TearDown();
    }
    // Builds just the action a test needs and connects it to the shared runner and seams, which
    // SetUp has already given an owner and an output folder.
    template <typename A>
    std::shared_ptr<A> Make() {
        auto action = std::make_shared<A>(m_runner);
        action->UseSeams({m_dialogs, m_picker, m_shell});
        return action;
    }
    QString Out() const { return QString::fromStdString(m_outside.Path()) + "/out"; }
    std::string Details() const { return m_dialogs->Last().Details.value_or(QString()).toStdString(); }
    // Counts only rows with status 1. The name is pasted into the SQL text, so it must not contain
    // a quote, and std::stoi throws if the query prints no number.
    int Snapshots(const std::string& space) const {
        return std::stoi(Sql("select count(*) from snapshots where status=1 and space='" + space + "';"));
    }

    QWidget m_owner;
    kavel::test::TempDir m_outside;
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<test::ScriptedPicker> m_picker = std::make_shared<test::ScriptedPicker>();
    std::shared_ptr<test::RecordingShell> m_shell = std::make_shared<test::RecordingShell>();
    std::shared_ptr<CommandService> m_runner = std::make_shared<CommandService>(2000);
};

TEST_F(ExtractFuseEndToEndTest, ExtractWritesTheSavedFilesAndRefusesALinkIntoTheStore) {
    Put("docs/a.txt", "alpha\n");
    Put("docs/deep/b.bin", std::string(70000, 'b'));
    Put(".hidden", "dot\n");
    Put("name with space.txt", "s\n");
    SaveOk();
    // The working copy now differs from the snapshot, so an extract that copied the current files
    // instead of the saved ones would be noticed.
    Put("docs/a.txt", "changed after the save\n");
    auto extract = Make<WorkspaceExtractOutputAction>();
    ASSERT_TRUE(Await(extract->TryExtractAsync(nullptr, Ws(), "main", "@0"), 60000)) << Details();
    // Puts the saved content back, so that the workspace can serve as the expected result for the
    // diff.
    Put("docs/a.txt", "alpha\n");
    // diff prints nothing and succeeds only when both trees match, so the output is exactly
    // "same". The store is excluded because it is not part of a snapshot's files.
    EXPECT_EQ(Shell("diff -r --exclude=.kavel . '" + Out().toStdString() + "' && echo same"), "same");
    EXPECT_EQ(m_shell->Opened, QStringList{Out()});

    // A link to .kavel is refused here before kavel would refuse it; kavel is not even started.
    const QString link = QString::fromStdString(m_outside.Path()) + "/link";
    ASSERT_EQ(::symlink((Ws() + "/.kavel").toUtf8().constData(), link.toUtf8().constData()), 0);
    // The folder "new" does not exist, but through the link it would be created inside .kavel.
    m_picker->Folder = link + "/new";
    EXPECT_FALSE(Await(extract->TryExtractAsync(nullptr, Ws(), "main", "@0"), 60000));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("The output folder must not be under the Kavel root."));
    // Looks in the store itself, to be sure that the refusal came before anything was created
    // there.
    EXPECT_FALSE(QDir(Ws() + "/.kavel/new").exists());
}

TEST_F(ExtractFuseEndToEndTest, ExtractAndOpenWritesOnlyTheChosenItems) {
    Put("docs/a.txt", "alpha\n");
    Put("docs/sub/c.txt", "gamma\n");
    Put("src/main.c", "int main;\n");
    Put("top.txt", "top\n");
    SaveOk();
    auto open = Make<WorkspaceOpenExtractedSnapshotItemAction>();
    using EI = WorkspaceOpenExtractedSnapshotItemAction::ExtractItem;
    ASSERT_TRUE(Await(open->TryExtractAndOpenManyAsync(nullptr, Ws(), "main", "@0",
                                                       {EI{"docs/sub", true}, EI{"/top.txt", false}}),
                      60000))
        << Details();
    // Lists every extracted file, so docs/a.txt or src/main.c would show up here if more than the
    // selection had been written. The leading slash of "/top.txt" does not matter.
    EXPECT_EQ(Shell("cd '" + Out().toStdString() + "' && find . -type f | sort"), "./docs/sub/c.txt\n./top.txt");
    EXPECT_EQ(Shell("cat '" + Out().toStdString() + "/docs/sub/c.txt'"), "gamma");
}

TEST_F(ExtractFuseEndToEndTest, FuseAddsOneSnapshotToTheOutputSpace) {
    Put("a.txt", "left\n");
    SaveOk();
    ASSERT_EQ(Kavel({"space", "create", "s"}).exitCode, 0);
    Put("b.txt", "right\n");
    ASSERT_EQ(Save({"--space", "s"}).exitCode, 0);
    // Taken after both saves, so the later difference is due to the fuse alone.
    const int before = Snapshots("main");
    auto fuse = Make<WorkspaceFuseAction>();
    EXPECT_FALSE(Await(fuse->TryFuseAsync(nullptr, Ws(), "main", "@0", "@0", "main", "s", ""), 60000));
    // Same selectors in different spaces are refused as the same snapshot name.
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Invalid selection"));
    // Real ids are used because "@0" on both sides is refused by its text. The space has had one
    // save, so the query gives a single id; it is trimmed before use.
    const std::string left = Sql("select snapshot_id from snapshots where space='main';");
    const std::string right = Sql("select snapshot_id from snapshots where space='s';");
    EXPECT_TRUE(Await(fuse->TryFuseAsync(nullptr, Ws(), "main", QString::fromStdString(left).trimmed(),
                                         QString::fromStdString(right).trimmed(), "main", "s", ""),
                      60000))
        << Details();
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Fuse completed"));
    // Exactly one more: the refused fuse added nothing and the accepted one added a single
    // snapshot.
    EXPECT_EQ(Snapshots("main"), before + 1);
}

} // namespace
} // namespace kavel::gui
