// End-to-end tests of a workspace that cannot be written: seen through a read-only bind mount, and by
// a user who may read it but not write it. The commands that only read work, and still keep writers
// out; those that need scratch space put it in the system temporary folder and leave nothing there;
// a command that must write fails before it changes anything, with one line naming the cause and the
// path; no run writes a crash report; a killed restore waits for a run that can write.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/RepositoryLock.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Features/Restore/RestoreMovedStore.h"
#include "core/Features/Restore/RestoreRollback.h"
#include "tests/support/ReadOnlyBind.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

// How a run sees the workspace: the folder it runs in, as whom, and the line a command that must
// write fails with there.
struct View {
    std::string name;
    std::string root;
    bool unprivileged = false;
    std::string refusal;
};

class ReadOnlyWorkspaceEndToEndTest : public WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        // Every run is recorded in the activity log.
        Shell("sed -i 's/\"enabled\": false/\"enabled\": true/' .kavel/activity/settings.json");
        WriteFile(m_ws / "a.txt", "one\n");
        WriteFile(m_ws / "sub/b.txt", "bee\n");
        SaveOk();
        WriteFile(m_ws / "a.txt", "one\ntwo\n");
        ASSERT_EQ(Save({"-m", "second"}).exitCode, 0);
        ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
        m_newest = Sql("select snapshot_id from snapshots order by seq desc limit 1");
        // The older snapshot has lost its note.
        RemoveTree(m_ws / (".kavel/snapshots/main/" + Sql("select snapshot_id from snapshots order by seq limit 1") +
                           "/note.md"));
        // Every run may write its crash reports here: a test fails when one appears.
        Shell("chmod 0777 " + Quote(m_dataHome.Path()) + " " + Quote(m_out.Path()));
        // The system temporary folder of every run, which any user may write (as /tmp).
        Shell("chmod 1777 " + Quote(m_scratch.Path()));
    }

    // A view through a read-only bind mount of the workspace; nothing where mounting is not permitted.
    std::optional<View> ReadOnlyMount() {
        m_bind.emplace(m_ws.Path());
        if (!m_bind->Mounted()) return std::nullopt;
        const std::string root = m_bind->Path();
        return View{"read-only mount", root, false,
                    "Error: The workspace is on a read-only file system: '" + root + "/.kavel'.\n"};
    }

    // The workspace seen by "nobody", who may read it but not write it; nothing where this process
    // cannot run a program as that user or that user cannot reach the workspace.
    std::optional<View> ReadOnlyUser() {
        if (!posix::IsPrivilegedUser()) return std::nullopt;
        Shell("chmod -R u+rwX,go+rX,go-w " + Quote(m_ws.Path()));
        RunOptions probe;
        probe.unprivileged = true;
        if (RunProgram("/bin/sh", {"-c", "test -r " + Quote(Manifest()) + " && test -x " + Quote(KavelBinary())},
                       probe)
                .exitCode != 0) {
            return std::nullopt;
        }
        const std::string root = m_ws.Path();
        return View{"user who may only read", root, true,
                    "Error: No permission to write '" + root + "/.kavel/.lock'.\n"};
    }

    // Each of the two views that can be made here.
    std::vector<View> ReadOnlyViews() {
        std::vector<View> views;
        if (auto mount = ReadOnlyMount()) views.push_back(*mount);
        if (auto user = ReadOnlyUser()) views.push_back(*user);
        return views;
    }

    RunResult KavelIn(const View& view, const std::vector<std::string>& args,
                      const std::optional<std::string>& tempFolder = std::nullopt) const {
        RunOptions options = Opts();
        options.cwd = view.root;
        options.unprivileged = view.unprivileged;
        options.env["XDG_DATA_HOME"] = m_dataHome.Path();
        options.env["TMPDIR"] = tempFolder.value_or(m_scratch.Path());
        return RunKavel(args, options);
    }

    // Every entry of the workspace, .kavel included, with its kind, mode, size, time and content (but
    // the lock file, whose lines only say who last held it).
    std::string State() const {
        const std::string entries = "find . -path ./.kavel/.lock -prune -o ";
        return Shell(entries + "-printf '%y %m %s %T@ %p %l\\n' | sort && " + entries +
                     "-type f -print0 | sort -z | xargs -0 -r sha256sum");
    }
    std::string CrashReports() const { return Shell("find " + Quote(m_dataHome.Path()) + " -name 'crash-*'"); }
    std::string LeftInTemporaryFolder() const { return Shell("find " + Quote(m_scratch.Path()) + " -mindepth 1"); }

    // Runs the commands that only read and those that must write in view, and checks that the
    // workspace is as it was and no crash report was written.
    void ExpectReadersWorkAndWritersRefused(const View& view) {
        const std::string before = State();
        const std::string extractTo = m_out / (view.unprivileged ? "as-user" : "on-mount");
        struct Reader {
            std::vector<std::string> args;
            std::string output;  // a text of standard output
        };
        const std::vector<Reader> readers = {
            {{"history", "list"}, m_newest},
            {{"history", "show", "@0"}, "Snapshot    : " + m_newest},
            {{"note", "@0", "show"}, "second"},
            {{"note"}, m_newest},
            {{"space", "list"}, "* main"},
            {{"space", "current"}, "main"},
            {{"verify", "@0"}, "Tripwire(meta) : OK"},
            {{"validate", "@0"}, "Logical     : OK"},
            {{"diff", "@1", "@0"}, "Changed   : 1"},
            {{"diff", "@0", "."}, "Changed   : 0"},
            {{"diff-file", "@1", "@0", "a.txt"}, "Status: different"},
            {{"extract", "--output", extractTo, "@0"}, "OutputRoot  : " + extractTo},
            {{"repair", "status"}, "    status: complete"},
            {{"repair", "verify", "@0"}, "Status: complete"},
            {{"repair", "estimate", "@0"}, "Repair estimate for " + m_newest},
            {{"config", "show"}, "Status              : valid"},
            {{"config", "validate"}, "Result : OK"},
            {{"config", "path"}, view.root + "/.kavel/config.json"},
            {{"delete", "--keep", "1", "--dry-run"}, "Delete      : 1"},
            // Those with scratch files: in the system temporary folder here.
            {{"diff-text", "@1", "@0", "a.txt"}, "+two\n"},
            {{"diff-text", "@0", ".", "a.txt"}, "No differences."},
            {{"gc", "--dry-run"}, "DryRun      : True"},
            {{"repair", "run", "--dry-run", "@0"}, "Unrecoverable: 0"},
            {{"repair", "prune", "--dry-run"}, "Orphan repair shards: 0"},
            {{"repair", "clear", "--all-spaces", "--dry-run"}, "No repair data was deleted."},
            {{"activity"}, "  enabled                  : yes"},
            {{"activity", "list"}, "repair prepare @0"},
            {{"activity", "show", "@0"}, "  command line   : repair prepare @0"},
            {{"activity", "settings"}, "  enabled              : yes"},
            {{"activity", "verify"}, "Activity chain OK."},
        };
        for (const auto& reader : readers) {
            const auto r = KavelIn(view, reader.args);
            std::string what = view.name + ":";
            for (const auto& arg : reader.args) what += " " + arg;
            EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.out << r.err;
            EXPECT_NE(r.out.find(reader.output), std::string::npos) << what << "\n" << r.out;
            EXPECT_EQ(LeftInTemporaryFolder(), "") << what;
        }
        EXPECT_EQ(Exists(extractTo + "/a.txt") ? ReadFile(extractTo + "/a.txt") : "(none)", "one\ntwo\n");
        // A snapshot without a note shows an empty one, and nothing is made for it.
        const auto noNote = KavelIn(view, {"note", "@1", "show"});
        EXPECT_EQ(noNote.exitCode, 0) << view.name << "\n" << noNote.err;
        EXPECT_EQ(noNote.out, "\n") << view.name;


        const std::vector<std::vector<std::string>> writers = {
            {"save"},
            {"save", "--dir", "sub"},
            {"restore", "@1"},
            {"fuse", "@0", "@1"},
            {"note", "@0", "append", "x"},
            {"note", "@0", "clear"},
            {"space", "create", "work"},
            {"space", "use", "main"},
            {"space", "rename", "main", "work"},
            {"delete", "@1"},
            {"delete", "--keep", "1"},
            {"gc"},
            {"repair", "prepare", "@0"},
            {"repair", "run", "@0"},
            {"repair", "prune"},
            {"repair", "clear", "--all-spaces", "--force"},
            {"config", "set", "--parallel", "2"},
        };
        for (const auto& args : writers) {
            const auto r = KavelIn(view, args);
            EXPECT_EQ(r.exitCode, 1) << view.name << ": " << args[0] << "\n" << r.err;
            EXPECT_EQ(r.err, view.refusal) << view.name << ": " << args[0];
            EXPECT_EQ(r.out, "") << view.name << ": " << args[0];
        }
        EXPECT_EQ(State(), before) << view.name;
        EXPECT_EQ(CrashReports(), "") << view.name;
    }

    // A restore that was killed after it stashed a.txt and wrote the snapshot's bytes there.
    void LeaveUnfinishedRestore() const {
        const std::string stash = RestoreRecovery::StashRoot(m_ws.Path(), "run1") + "/a.txt";
        WriteFile(stash, "one\ntwo\n");
        WriteFile(m_ws / "a.txt", "one\n");
        auto journal = RestoreMovedStore::Create(
            RestoreRecovery::JournalRoot(m_ws.Path(), "run1") + "/" + RestoreRecovery::kJournalFileName, m_ws.Path());
        journal->Add(RestoreMovedItem{m_ws / "a.txt", stash, false, ""});
        journal->Commit();
        journal->Dispose();
    }

    TempDir m_dataHome;
    TempDir m_out;
    TempDir m_scratch;
    std::optional<ReadOnlyBind> m_bind;
    std::string m_newest;
};

TEST_F(ReadOnlyWorkspaceEndToEndTest, OnAReadOnlyMountReadersWorkAndWritersFailInOneLine) {
    const auto view = ReadOnlyMount();
    if (!view) GTEST_SKIP() << "a read-only bind mount needs root";
    ExpectReadersWorkAndWritersRefused(*view);
}

TEST_F(ReadOnlyWorkspaceEndToEndTest, ForAUserWhoMayOnlyReadReadersWorkAndWritersFailInOneLine) {
    const auto view = ReadOnlyUser();
    if (!view) GTEST_SKIP() << "running kavel as another user needs root, and a workspace that user can reach";
    ExpectReadersWorkAndWritersRefused(*view);
}

// The lock file locked through a descriptor opened for reading keeps writers out, and a writer's
// lock keeps such a reader out: only then is a lock "held".
TEST_F(ReadOnlyWorkspaceEndToEndTest, AReadOnlyLockAndAWritersLockExcludeEachOther) {
    const auto view = ReadOnlyMount();
    if (!view) GTEST_SKIP() << "a read-only bind mount needs root";
    const std::string held = "Another Kavel process is already running for this repository.\nLock: ";
    {
        const auto reader = cli::RepositoryLock::AcquireRepoFileLock(view->root, cli::RunAccess::OnlyReads);
        ASSERT_TRUE(reader.HoldsLock());
        EXPECT_FALSE(reader.CanWrite());
        const auto r = Kavel({"save"});
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_EQ(r.err, held + m_ws.Path() + "/.kavel/.lock\n");
    }
    {
        const auto writer = cli::RepositoryLock::AcquireRepoFileLock(m_ws.Path());
        ASSERT_TRUE(writer.CanWrite());
        const auto r = KavelIn(*view, {"history"});
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_EQ(r.err, held + view->root + "/.kavel/.lock\n");
    }
    EXPECT_EQ(KavelIn(*view, {"history"}).exitCode, 0);
}

// Without a lock file, and none makeable, a run that only reads goes on unlocked; a lock file the user
// may not read stops it with one line.
TEST_F(ReadOnlyWorkspaceEndToEndTest, AMissingOrUnreadableLockFile) {
    std::optional<View> mount = ReadOnlyMount();
    std::optional<View> user = ReadOnlyUser();
    if (!mount && !user) GTEST_SKIP() << "needs root";
    if (mount) {
        RemoveTree(m_ws / ".kavel/.lock");
        const auto r = KavelIn(*mount, {"history", "show", "@0"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("Snapshot    : " + m_newest), std::string::npos) << r.out;
        EXPECT_FALSE(Exists(m_ws / ".kavel/.lock"));
        EXPECT_EQ(KavelIn(*mount, {"save"}).err, mount->refusal);
        WriteFile(m_ws / ".kavel/.lock", "");
    }
    if (user) {
        // Unlocked where another user may write: the databases are read with the check around each
        // read.
        RemoveTree(m_ws / ".kavel/.lock");
        const auto r = KavelIn(*user, {"history", "show", "@0"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("Snapshot    : " + m_newest), std::string::npos) << r.out;
        WriteFile(m_ws / ".kavel/.lock", "");
        Shell("chmod 0600 .kavel/.lock");
        for (const std::vector<std::string>& args : {std::vector<std::string>{"history"}, {"save"}}) {
            const auto r = KavelIn(*user, args);
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(r.err, args[0] == "save" ? user->refusal
                                               : "Error: No permission to read '" + user->root + "/.kavel/.lock'.\n");
        }
    }
    EXPECT_EQ(CrashReports(), "");
}

// Where the system temporary folder refuses the write too, or is missing, a command that needs scratch
// space fails in one line naming the causes, with exit 1 and no crash report, and changes nothing.
TEST_F(ReadOnlyWorkspaceEndToEndTest, ScratchSpaceRefusedEverywhereFailsInOneLine) {
    const std::vector<View> views = ReadOnlyViews();
    if (views.empty()) GTEST_SKIP() << "needs root";
    const std::string before = State();
    for (const View& view : views) {
        // A folder of the workspace itself: on the read-only mount there, and not the user's to write.
        const std::string temp = view.root + "/sub";
        auto refusal = [&](const std::string& area) {
            const std::string inWorkspace =
                view.unprivileged ? "No permission to write '" + view.root + "/.kavel/tmp/" + area + "'."
                                  : "The workspace is on a read-only file system: '" + view.root + "/.kavel'.";
            const std::string inTemp = view.unprivileged
                                           ? "No permission to write '" + temp + "'."
                                           : "The temporary folder is on a read-only file system: '" + temp + "'.";
            return inWorkspace + " " + inTemp + " Set TMPDIR to a folder that kavel can write to.\n";
        };
        struct Case {
            std::vector<std::string> args;
            std::string lines;  // the end of standard error
        };
        const Case cases[] = {
            {{"diff-text", "@1", "@0", "a.txt"}, "Error: " + refusal("diff-text")},
            {{"gc", "--dry-run"}, "Error: GC failed.\n" + refusal("gc")},
            {{"repair", "prune", "--dry-run"}, "Error: " + refusal("gc")},
        };
        for (const Case& c : cases) {
            const auto r = KavelIn(view, c.args, temp);
            EXPECT_EQ(r.exitCode, 1) << view.name << ": " << c.args[0] << "\n" << r.err;
            EXPECT_TRUE(r.err.ends_with(c.lines)) << view.name << ": " << c.args[0] << "\n" << r.err;
            EXPECT_EQ(r.out, "") << view.name << ": " << c.args[0];
        }
        const std::string missing = view.root + "/no-such-folder";
        const auto r = KavelIn(view, {"diff-text", "@1", "@0", "a.txt"}, missing);
        EXPECT_EQ(r.exitCode, 1) << view.name << "\n" << r.err;
        EXPECT_TRUE(r.err.ends_with("Error: The temporary folder '" + missing +
                                    "' is missing or not a folder; set TMPDIR to a folder that kavel can write to.\n"))
            << view.name << "\n" << r.err;
    }
    EXPECT_EQ(State(), before);
    EXPECT_EQ(CrashReports(), "");
}

// Words that only get the usage text touch nothing, so where the workspace cannot be written they
// get it (exit 2), not the refusal of a command that must write.
TEST_F(ReadOnlyWorkspaceEndToEndTest, BadWordsOfACommandWithADryRunGetTheUsageNotTheRefusal) {
    const std::vector<View> views = ReadOnlyViews();
    if (views.empty()) GTEST_SKIP() << "needs root";
    struct Case {
        std::vector<std::string> args;
        std::string line;  // the first line of standard error
    };
    const Case cases[] = {
        {{"gc", "--dry-run", "--bogus"}, "Error: Unknown argument '--bogus'."},
        {{"gc", "--bogus"}, "Error: Unknown argument '--bogus'."},
        {{"delete", "--keep", "1", "--dry-run", "--bogus"}, "Error: Unknown argument '--bogus'."},
        {{"repair"}, "Error: Missing repair subcommand."},
        {{"repair", "undo"}, "Error: Unknown repair subcommand 'undo'."},
        {{"repair", "run", "--dry-run"}, ""},
        {{"repair", "prune", "--dry-run", "--bogus"}, ""},
        {{"repair", "clear", "--dry-run"},
         "Error: repair clear requires exactly one scope: --space <space> or --all-spaces."},
    };
    const std::string before = State();
    for (const View& view : views) {
        for (const Case& c : cases) {
            const auto r = KavelIn(view, c.args);
            std::string what = view.name + ":";
            for (const auto& arg : c.args) what += " " + arg;
            EXPECT_EQ(r.exitCode, 2) << what << "\n" << r.err;
            EXPECT_NE(r.err.find("Usage:"), std::string::npos) << what << "\n" << r.err;
            EXPECT_EQ(r.err.find(view.refusal), std::string::npos) << what << "\n" << r.err;
            if (!c.line.empty()) {
                EXPECT_TRUE(r.err.starts_with(c.line + "\n")) << what << "\n" << r.err;
            }
        }
    }
    EXPECT_EQ(State(), before);
    EXPECT_EQ(CrashReports(), "");
}

// A manifests folder the user may not read holds a manifest.db that cannot be read, not a missing
// one: said so, with the exit code of a failed read.
TEST_F(ReadOnlyWorkspaceEndToEndTest, AManifestsFolderTheUserMayNotReadIsNoMissingManifest) {
    const auto user = ReadOnlyUser();
    if (!user) GTEST_SKIP() << "running kavel as another user needs root, and a workspace that user can reach";
    Shell("chmod 0700 .kavel/store/manifests");
    const auto r = KavelIn(*user, {"history"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, "manifest.db cannot be read: " + user->root +
                         "/.kavel/store/manifests/manifest.db (permission denied).\n");
    EXPECT_EQ(CrashReports(), "");
}

// A killed restore cannot be rolled back where the workspace cannot be written: one line says so,
// the commands that only read go on, and the next command that can write rolls it back.
TEST_F(ReadOnlyWorkspaceEndToEndTest, AnUnfinishedRestoreWaitsForARunThatCanWrite) {
    LeaveUnfinishedRestore();
    const std::vector<View> views = ReadOnlyViews();
    if (views.empty()) GTEST_SKIP() << "needs root";
    const std::string notice = "An unfinished restore cannot be rolled back here, since the workspace cannot be "
                               "written; the next command that can write it rolls it back.\n";
    for (const View& view : views) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"history", "list"}, {"diff", "@0", "."}, {"note", "@0", "show"}}) {
            const auto r = KavelIn(view, args);
            EXPECT_EQ(r.exitCode, 0) << view.name << ": " << args[0] << "\n" << r.err;
            EXPECT_EQ(r.err.substr(0, notice.size()), notice) << view.name << ": " << args[0];
        }
        EXPECT_EQ(ReadFile(m_ws / "a.txt"), "one\n") << view.name;
        EXPECT_EQ(KavelIn(view, {"save"}).err, view.refusal) << view.name;
    }
    const auto r = Kavel({"history"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Rolled back an unfinished restore: 1 item put back."), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(m_ws / "a.txt"), "one\ntwo\n");
    EXPECT_EQ(Shell("find .kavel/tmp -path '*restore*'"), "");
}

// A user who may write the lock file but nothing else passes the lock step: the writer's first write
// fails in one line with exit 1, without a crash report.
TEST_F(ReadOnlyWorkspaceEndToEndTest, AWritersFirstWriteRefusedWritesNoCrashReport) {
    const auto user = ReadOnlyUser();
    if (!user) GTEST_SKIP() << "running kavel as another user needs root, and a workspace that user can reach";
    Shell("chown 65534 .kavel/.lock && rm -rf .kavel/store/cas");
    const std::string before = State();
    const auto r = KavelIn(*user, {"save"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, "Error: Access to the path '" + user->root + "/.kavel/store/cas' is denied.\n");
    EXPECT_EQ(State(), before);
    EXPECT_EQ(CrashReports(), "");
}

} // namespace
} // namespace kavel::test
