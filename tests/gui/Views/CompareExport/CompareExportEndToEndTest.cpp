// The compare export with the real kavel: a changed file against the working folder, a file the
// snapshot lacks, the whole workspace (with a link loop), a declined root export, a workspace
// opened through a link, and a snapshot target preselected from the left side; the shell opener is
// the recording one.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QSemaphore>
#include "gui/Services/BackgroundTask.h"
#include <memory>
#include <unistd.h>

#include "gui/Views/Compare/SnapshotPickerUiHelper.h"
#include "tests/gui/Views/CompareExport/CompareExportTestSupport.h"

namespace kavel::gui::test {
namespace {

// Drives the compare export from opening the window to the files on disk and checks the result
// byte by byte. Tests write files and save snapshots first, then open the window through the
// coordinator, run the export and read the destination back with FolderEntries and FileBytes. The
// fixture shares one set of scripted seams, so recorded dialogs, progress windows and opened
// folders add up over a test. A window from Open must be closed with Close before the next Open,
// because the window is looked up among the owner's children. The last test opens two windows
// directly from the seams instead.
class CompareExportEndToEndTest : public GuiWorkspaceFixture {
protected:
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        m_owner.show();
        m_seams.Dialogs->Owner = &m_owner;
    }
    // Opens the window through the Files tab's launcher (in this workspace unless root names another).
    CompareExportWindow* Open(const QString& path, bool isDirectory, const QString& root = {}) {
        const QString workspace = root.isEmpty() ? Ws() : root;
        // The future is kept so that Close can wait for this call to end. "@0" is the newest
        // snapshot: after two saves it holds the content of the second.
        m_pending =
            m_coordinator.CompareSnapshotVsWorkingCopyAsync(&m_owner, workspace, "main", "@0", path, isDirectory, {});
        CompareExportWindow* window = nullptr;
        // EXPECT is used because ASSERT needs a function returning void. The failure is recorded
        // here and callers stop on a null window themselves.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return (window = m_owner.findChild<CompareExportWindow*>()) && window->isVisible(); }, 30000));
        // On a null window the dialogs keep their earlier owner.
        if (window) m_seams.Dialogs->Owner = window;
        return window;
    }
    void Close(CompareExportWindow* window) {
        window->reject();
        // A failed ASSERT here returns from Close only; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(WaitFinished(m_pending));
    }

    QWidget m_owner;
    ExportSeams m_seams;
    // Must stay declared below m_seams: members are initialised in declaration order, and this one
    // calls m_seams.Seams().
    CompareExportCoordinator m_coordinator{m_seams.Seams()};
    QFuture<void> m_pending;
};

TEST_F(CompareExportEndToEndTest, AChangedFileAndAFileTheSnapshotLacksLeaveTheTwoSideFolders) {
    Put("docs/a.txt", "one\n");
    SaveOk();
    Put("docs/a.txt", "two, longer\n");
    // Written after the save, so only the working folder has it; the second half of the test
    // relies on that.
    Put("b.txt", "new\n");

    CompareExportWindow* window = Open("docs/a.txt", false);
    ASSERT_NE(window, nullptr);
    const QString dest = m_seams.Destination("changed");
    ASSERT_TRUE(RunExport(window, dest));
    // The streamed message is evaluated only when the check fails, that is when a dialog was
    // shown, so Last() is not asked for an entry of an empty list.
    EXPECT_TRUE(m_seams.Dialogs->Shown.empty()) << m_seams.Dialogs->Last().Message->toStdString();
    // The left name is built from the side, the space and the number in "@0". FolderEntries lists
    // hidden entries too, so a leftover working folder would fail this. The inner parentheses keep
    // the macro from splitting its arguments at the comma in the braces.
    EXPECT_EQ(FolderEntries(dest), (QStringList{"left_main_0", "right_workspace"}));
    EXPECT_EQ(FolderEntries(dest + "/left_main_0"), QStringList{"docs"});
    EXPECT_EQ(FolderEntries(dest + "/left_main_0/docs"), QStringList{"a.txt"});
    EXPECT_EQ(FileBytes(dest + "/left_main_0/docs/a.txt"), "one\n");
    EXPECT_EQ(FolderEntries(dest + "/right_workspace/docs"), QStringList{"a.txt"});
    EXPECT_EQ(FileBytes(dest + "/right_workspace/docs/a.txt"), "two, longer\n");
    EXPECT_EQ(m_seams.Shell->Opened, QStringList{dest});
    // The destination is checked again after the run: it now holds the two side folders, so a
    // second export into it is blocked.
    EXPECT_EQ(LabelText(window, "DestinationValidationText"), "Folder must be empty.");
    EXPECT_FALSE(Find<QAbstractButton>(window, "ExportButton")->isEnabled());
    EXPECT_EQ(FileBytes(Ws() + "/docs/a.txt"), "two, longer\n");
    Close(window);

    window = Open("b.txt", false);
    ASSERT_NE(window, nullptr);
    const QString missing = m_seams.Destination("missing");
    ASSERT_TRUE(RunExport(window, missing));
    // The side without the file gets an empty file of the same name, which keeps both trees alike,
    // plus a note that tells a missing file from one that is really empty.
    EXPECT_EQ(FolderEntries(missing + "/left_main_0"), (QStringList{"b.txt", "b.txt.missing.txt"}));
    EXPECT_EQ(FileBytes(missing + "/left_main_0/b.txt"), "");
    // The note starts with the UTF-8 byte order mark. A hex escape takes every hex digit that
    // follows; the "M" ends it here, while a text starting with A to F would be swallowed into the
    // last byte.
    EXPECT_EQ(FileBytes(missing + "/left_main_0/b.txt.missing.txt"), "\xEF\xBB\xBFMissing in snapshot: main @0 b.txt\n");
    EXPECT_EQ(FileBytes(missing + "/right_workspace/b.txt"), "new\n");
    Close(window);
}

TEST_F(CompareExportEndToEndTest, AWorkspaceFolderEndingInASpaceIsTheOneExported) {
    // "ws " beside "ws", each a workspace of its own with other contents (outside any workspace:
    // init refuses a folder inside one).
    kavel::test::TempDir outside;
    const QString base = QString::fromStdString(outside.Path());
    // If the path were trimmed anywhere on the way, the export would read "ws" instead and still
    // succeed. Each file therefore names its own folder, so the wrong source shows in the content.
    const QString spaced = base + "/ws ";
    for (const QString& folder : {base + "/ws", spaced}) {
        kavel::test::RunOptions options;
        options.cwd = folder.toStdString();
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const std::vector<std::string>& args : {std::vector<std::string>{"init"}, {"save"}}) {
            // Runs between init and save, so the snapshot holds the "then" text. The "now" text is
            // written after the save and exists only in the folder, which tells left from right.
            if (args[0] == "save") kavel::test::WriteFile(options.cwd + "/a.txt", ("then in " + folder + "\n").toStdString());
            const auto run = kavel::test::RunKavel(args, options);
            ASSERT_EQ(run.exitCode, 0) << run.err;
        }
        kavel::test::WriteFile(options.cwd + "/a.txt", ("now in " + folder + "\n").toStdString());
    }

    CompareExportWindow* window = Open("a.txt", false, spaced);
    ASSERT_NE(window, nullptr);
    const QString dest = m_seams.Destination("spaced");
    ASSERT_TRUE(RunExport(window, dest));
    EXPECT_EQ(FileBytes(dest + "/left_main_0/a.txt"), ("then in " + spaced + "\n").toUtf8());
    EXPECT_EQ(FileBytes(dest + "/right_workspace/a.txt"), ("now in " + spaced + "\n").toUtf8());
    Close(window);
}

TEST_F(CompareExportEndToEndTest, TheWholeWorkspaceAfterItsQuestionSkipsKavelAndKeepsLinks) {
    Put("a.txt", "a\n");
    // A .kavel below the root is ordinary content: only the one at the workspace root may be left
    // out.
    Put("deep/.kavel/kept", "k\n");
    SaveOk();
    // Made after the save, so the snapshot lacks it. It points at the workspace itself; a copy
    // that followed it would descend into the same folder again and again.
    ASSERT_EQ(::symlink(".", (Ws() + "/loop").toStdString().c_str()), 0);

    CompareExportWindow* window = Open("", true);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(LabelText(window, "HeaderText"), "( root )");
    // Declined (No, Escape and closing all answer No): nothing happens.
    m_seams.Dialogs->Confirm = MessageWindowResult::No;
    const QString declined = m_seams.Destination("declined");
    // RunExport is true for a declined run as well, since it only waits for ExportFinished. The
    // checks below show that nothing was written and no progress window was opened.
    ASSERT_TRUE(RunExport(window, declined));
    ASSERT_EQ(m_seams.Dialogs->Shown.size(), 1u);
    EXPECT_EQ(m_seams.Dialogs->LastTitle(), "Export entire project?");
    EXPECT_EQ(m_seams.Dialogs->Last().Message, "This exports the project root. It may take a long time for large projects.");
    EXPECT_EQ(m_seams.Dialogs->Last().Details, "Destination:\n" + declined + "\n\nTarget:\nSnapshot <-> Workspace");
    EXPECT_EQ(m_seams.Dialogs->Last().CancelResult, MessageWindowResult::No);
    EXPECT_TRUE(FolderEntries(declined).isEmpty());
    EXPECT_TRUE(m_seams.Dialogs->Progress.empty());

    m_seams.Dialogs->Confirm = MessageWindowResult::Yes;
    const QString dest = m_seams.Destination("root");
    ASSERT_TRUE(RunExport(window, dest));
    // Each side has its own progress window: index 0 is the left snapshot, index 1 the right side,
    // whose log is read below.
    ASSERT_EQ(m_seams.Dialogs->Progress.size(), 2u);
    const QString log = m_seams.Log(1);
    EXPECT_TRUE(log.contains("Skipping .kavel at workspace root.\n")) << log.toStdString();
    EXPECT_TRUE(log.contains("Skipped .kavel/\n")) << log.toStdString();
    // The three are a.txt, deep/.kavel/kept and the link loop, which counts as one entry.
    EXPECT_TRUE(log.contains("Copied 3 files.\n")) << log.toStdString();
    EXPECT_EQ(FolderEntries(dest), (QStringList{"left_main_0", "right_workspace"}));
    EXPECT_EQ(FolderEntries(dest + "/right_workspace"), (QStringList{"a.txt", "deep", "loop"}));
    EXPECT_TRUE(QFileInfo(dest + "/right_workspace/loop").isSymLink());
    EXPECT_EQ(FileBytes(dest + "/right_workspace/deep/.kavel/kept"), "k\n");
    EXPECT_EQ(FileBytes(dest + "/left_main_0/a.txt"), "a\n");
    EXPECT_EQ(FileBytes(dest + "/left_main_0/deep/.kavel/kept"), "k\n");
    EXPECT_FALSE(QFileInfo::exists(dest + "/left_main_0/.kavel"));
    Close(window);
}

TEST_F(CompareExportEndToEndTest, AWorkspaceOpenedThroughALinkExportsItsContentAndKeepsExportsOutOfIt) {
    Put("a.txt", "a\n");
    Put("sub/b.txt", "b\n");
    SaveOk();
    // Created after the save and left empty: it is a valid destination but for its place, and
    // later appears on the right side only.
    QDir().mkpath(Ws() + "/inner");
    const QString link = m_seams.Destination("links") + "/ws";
    ASSERT_EQ(::symlink(Ws().toStdString().c_str(), link.toStdString().c_str()), 0);
    // Asking for "links" again gives the same folder, as mkpath accepts one that exists. Both
    // links thus lie outside the workspace, and only resolving them reveals that they lead into
    // it.
    const QString into = m_seams.Destination("links") + "/into";
    ASSERT_EQ(::symlink((Ws() + "/inner").toStdString().c_str(), into.toStdString().c_str()), 0);

    CompareExportWindow* window = Open("", true, link);
    ASSERT_NE(window, nullptr);
    // An empty folder of the workspace, by its own path or through a link to it.
    for (const QString& inside : {Ws() + "/inner", into, link + "/inner"}) {
        Find<QLineEdit>(window, "DestinationPathBox")->setText(inside);
        EXPECT_EQ(LabelText(window, "DestinationValidationText"), "Destination must be outside the workspace.")
            << inside.toStdString();
        EXPECT_FALSE(Find<QAbstractButton>(window, "ExportButton")->isEnabled());
        // Calls the handler directly, since a disabled button ignores clicks. The handler has to
        // refuse by itself, without a question or a message.
        window->ExportButton_Click();
        EXPECT_TRUE(m_seams.Dialogs->Shown.empty());
    }
    EXPECT_TRUE(FolderEntries(Ws() + "/inner").isEmpty());

    const QString dest = m_seams.Destination("root");
    ASSERT_TRUE(RunExport(window, dest));
    ASSERT_EQ(m_seams.Dialogs->Progress.size(), 2u);
    // Counts a.txt and sub/b.txt; the empty folder inner is copied but adds nothing to the number.
    EXPECT_TRUE(m_seams.Log(1).contains("Copied 2 files.\n")) << m_seams.Log(1).toStdString();
    EXPECT_EQ(FolderEntries(dest), (QStringList{"left_main_0", "right_workspace"}));
    // The workspace root is resolved, unlike links inside it: the side folder must be a real
    // folder with the content, not a copy of the link.
    EXPECT_FALSE(QFileInfo(dest + "/right_workspace").isSymLink());
    EXPECT_EQ(FolderEntries(dest + "/right_workspace"), (QStringList{"a.txt", "inner", "sub"}));
    EXPECT_EQ(FileBytes(dest + "/right_workspace/sub/b.txt"), "b\n");
    EXPECT_EQ(FileBytes(dest + "/left_main_0/sub/b.txt"), "b\n");
    EXPECT_TRUE(FolderEntries(Ws() + "/inner").isEmpty());
    Close(window);
}

TEST_F(CompareExportEndToEndTest, ASnapshotTargetPreselectsTheLeftSideAndExportsBothSnapshots) {
    Put("docs/a.txt", "first\n");
    SaveOk();
    Put("docs/a.txt", "second\n");
    Put("docs/c.txt", "c\n");
    SaveOk();
    CompareExportWindow* window = Open("docs", true);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(LabelText(window, "WorkspaceSizeText"), "");
    auto* type = Find<QComboBox>(window, "CompareTargetCombo");
    type->setCurrentIndex(1);
    auto* snapshots = Find<QComboBox>(window, "TargetSnapshotCombo");
    // The list fills in later, so the test waits for both saves and for a selection before it
    // changes the index.
    ASSERT_TRUE(QTest::qWaitFor([&] { return snapshots->count() == 2 && snapshots->currentIndex() >= 0; }, 30000));
    EXPECT_EQ(Find<QComboBox>(window, "TargetSpaceCombo")->currentText(), "main");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return LabelText(window, "WorkspaceSizeText") == "Size: (will extract on export)"; }, 10000));
    EXPECT_EQ(LabelText(window, "FooterText"), "Snapshot <-> Snapshot");
    // Choosing a snapshot target must not extract anything yet; that work waits for the export.
    EXPECT_TRUE(m_seams.Dialogs->Progress.empty());
    // The older snapshot on the right.
    snapshots->setCurrentIndex(1);
    // Taken from the combo because the right folder's name ends in this text.
    const QString older = snapshots->currentText();
    const QString dest = m_seams.Destination();
    ASSERT_TRUE(RunExport(window, dest));
    ASSERT_EQ(m_seams.Dialogs->Progress.size(), 2u);
    EXPECT_EQ(m_seams.Heading(1), "Extract right snapshot");
    const QString right = "right_main_" + older;
    EXPECT_EQ(FolderEntries(dest), (QStringList{"left_main_0", right}));
    EXPECT_EQ(FileBytes(dest + "/left_main_0/docs/a.txt"), "second\n");
    EXPECT_EQ(FileBytes(dest + "/left_main_0/docs/c.txt"), "c\n");
    // c.txt came with the second save, so its absence proves that the older snapshot was
    // extracted.
    EXPECT_EQ(FolderEntries(dest + "/" + right + "/docs"), QStringList{"a.txt"});
    EXPECT_EQ(FileBytes(dest + "/" + right + "/docs/a.txt"), "first\n");
    Close(window);
}

TEST_F(CompareExportEndToEndTest, TwoWindowsExportingIntoOneFolderBothSucceed) {
    Put("docs/a.txt", "first\n");
    SaveOk();
    Put("docs/a.txt", "second\n");
    SaveOk();
    Put("docs/a.txt", "now\n");
    // The snapshots are the real ones; the extractions go to the fake kavel, which takes no
    // repository lock, so that both runs can overlap from start to end.
    KavelProgramScope fake(FakeKavelPath());
    // The backslash and the n reach the fake as two characters; the files checked at the end hold
    // a real line break.
    EnvScope env{{"FAKE_KAVEL_EXTRACT_TEXT", "extracted\\n"}};
    // One window: the older snapshot against the working folder; the other: the newest snapshot
    // against the older one. Their side folders differ, their destination is the same.
    auto older = m_seams.Open(ExportRequest(Ws(), "docs/a.txt", false, "@1"));
    auto newest = m_seams.Open(ExportRequest(Ws(), "docs/a.txt", false, "@0"));
    Find<QComboBox>(newest.get(), "CompareTargetCombo")->setCurrentIndex(1);
    auto* snapshots = Find<QComboBox>(newest.get(), "TargetSnapshotCombo");
    ASSERT_TRUE(QTest::qWaitFor([&] { return snapshots->count() == 2 && snapshots->currentIndex() >= 0; }, 30000));
    snapshots->setCurrentIndex(1);
    const QString right = "right_main_" + snapshots->currentText();
    const QString dest = m_seams.Destination();
    // Both spies exist before either click, so no finish signal can be missed.
    QSignalSpy olderDone(older.get(), &CompareExportWindow::ExportFinished);
    QSignalSpy newestDone(newest.get(), &CompareExportWindow::ExportFinished);
    for (CompareExportWindow* window : {older.get(), newest.get()}) {
        Find<QLineEdit>(window, "DestinationPathBox")->setText(dest);
        // Both windows must accept the folder while it is still empty; once one run has written
        // there, the other would be refused.
        ASSERT_TRUE(Find<QAbstractButton>(window, "ExportButton")->isEnabled());
    }
    // Both pass their check and start before either has made its staging folder: the desktop's
    // worker threads are held meanwhile, then both runs make theirs at once.
    {
        const int threads = BackgroundWorkerLimit();
        struct Hold {
            QSemaphore Held;
            QSemaphore Release;
        };
        // Shared with every task by value, so the semaphores outlive this block even if a task is
        // still finishing when the test leaves it.
        const auto hold = std::make_shared<Hold>();
        for (int i = 0; i < threads; ++i) {
            StartBackground([hold] {
                hold->Held.release();
                hold->Release.acquire();
            });
        }
        // Succeeds only when as many tasks as there are workers are running at once, so neither
        // export can get a thread before both have been clicked.
        const bool allHeld = hold->Held.tryAcquire(threads, 30000);
        if (allHeld) {
            older->ExportButton_Click();
            newest->ExportButton_Click();
        }
        // Comes before the ASSERT, which may return from the test: without it the workers would
        // stay blocked. There is one permit per task, so tasks that start late get through too.
        hold->Release.release(threads);
        ASSERT_TRUE(allHeld);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return olderDone.count() == 1 && newestDone.count() == 1; }, 120000));
    EXPECT_TRUE(m_seams.Dialogs->Shown.empty()) << m_seams.Dialogs->Last().Message->toStdString();
    EXPECT_TRUE(olderDone[0][0].toBool());
    EXPECT_TRUE(newestDone[0][0].toBool());
    // The older window leaves left_main_1 and right_workspace, the newest one left_main_0 and the
    // right snapshot folder. Neither run may remove or replace the other's folders or leave any of
    // its own staging behind.
    EXPECT_EQ(FolderEntries(dest), (QStringList{"left_main_0", "left_main_1", right, "right_workspace"}));
    for (const QString& side : {QString("left_main_0"), QString("left_main_1"), right}) {
        EXPECT_EQ(FileBytes(dest + "/" + side + "/docs/a.txt"), "extracted\n") << side.toStdString();
    }
    // The working folder is copied without the fake, so the real text arrives here.
    EXPECT_EQ(FileBytes(dest + "/right_workspace/docs/a.txt"), "now\n");
}

} // namespace
} // namespace kavel::gui::test
