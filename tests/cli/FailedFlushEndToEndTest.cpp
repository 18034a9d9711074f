// End-to-end: commands whose flushes fail, through the test shim (KAVEL_TEST_FAIL_FLUSH_OF fails
// every flush of one path, KAVEL_TEST_FAULT one flush by its number).
//   - The flush of the folder that receives a database's new log, which SQLite makes itself and
//     whose error it ignores: the command that changed the database fails with the cause, for the
//     manifest (save, delete), the restore journal and the activity log.
//   - A restore whose journal cannot be marked finished: the journal is removed instead and the
//     run stands, with a warning line; where that removal cannot be made durable (its folder's
//     flush fails too, or the journal is not removed at all) the restore fails with the cause and
//     keeps its stash, which the next command that changes the workspace removes once the journal
//     is gone (and rolls back with, where it stands). The folder of the journals swapped for a link
//     meanwhile is met, never followed: nothing is looked for or flushed through it, and a stash
//     whose journal it may hide stays.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SweepWorkspace.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class FailedFlushEndToEndTest : public WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        m_real = fs::canonical(m_ws.Path()).string();
    }

    // A run of kavel under the shim, with the shim's settings env.
    RunResult Shimmed(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) const {
        RunOptions options = Opts();
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        for (const auto& [name, value] : env) options.env[name] = value;
        return RunKavel(args, options);
    }

    // Two snapshots of a.txt ("one", then "two"), and a.txt changed again since.
    void MakeHistory() const {
        Shell("echo one > a.txt && echo kept > b.txt");
        SaveOk();
        Shell("echo two > a.txt");
        SaveOk();
        Shell("echo three > a.txt");
    }

    // What stands below .kavel/tmp/restore-stash (nothing where the folder is gone).
    std::string Stashes() const {
        return Shell("find .kavel/tmp/restore-stash -mindepth 1 2>/dev/null | sort; true");
    }

    // The number of the flush (of the fsync, fdatasync and syncfs calls, counted as the shim's
    // KAVEL_TEST_FAULT counts them) with which `restore @1` marks its journal finished: the first
    // after the flush of the workspace root, the last folder whose entries it changed. Read from a
    // clean run on a copy of the workspace.
    long FinishedMarkFlush() const {
        TempDir scratch;
        const std::string copy = scratch / "ws";
        CopyTree(m_ws.Path(), copy);
        const std::string log = scratch / "sync.log";
        RunOptions options;
        options.cwd = copy;
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["KAVEL_TEST_SYNC_LOG"] = log;
        const auto run = RunKavel({"restore", "@1"}, options);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::string root = fs::canonical(copy).string();
        std::istringstream lines(ReadFile(log));
        long flushes = 0;
        long rootFlush = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("rename ", 0) == 0) continue;
            ++flushes;
            if (line.substr(line.find(' ') + 1) == root) rootFlush = flushes;
        }
        EXPECT_GT(rootFlush, 0) << "the restore flushed no workspace root: " << ReadFile(log);
        return rootFlush + 1;
    }

    // `restore @1` with the flush of its finished mark failing and its journal's file refusing its
    // removal: the journal still stands after it.
    RunResult RestoreWhoseJournalOutlivesItsRemoval() const {
        const long mark = FinishedMarkFlush();
        return Shimmed({"restore", "@1"}, {{"KAVEL_TEST_FAULT", "fsync:" + std::to_string(mark)},
                                           {"KAVEL_TEST_FAIL_REMOVE_AT", m_real + "/.kavel/tmp/restore-moved/*/moved.sqlite"}});
    }

    // args run under the shim with env, once for each open of .kavel/tmp/restore-moved that the
    // command makes, that folder swapped for a link to a folder beside the workspace right after
    // that open (as another program could), until a run opens it no more. Each run must leave the
    // folder beside the workspace as it was and say why it failed, if it did; judge(outside, calls)
    // then looks at the link's target and the log of flushes, before the workspace is put back.
    void SweepJournalsFolderSwaps(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                                  const std::function<void(const std::string&, const std::string&)>& judge) const {
        constexpr int kMostOpens = 20;
        TempDir scratch;
        const std::string base = fs::canonical(scratch.Path()).string();
        const std::string outside = base + "/outside";
        const std::string log = base + "/sync.log";
        const std::string before = base + "/before";
        CopyTree(m_ws.Path(), before);
        env["KAVEL_TEST_SWAP_AT_OPEN"] = m_real + "/.kavel/tmp/restore-moved";
        env["KAVEL_TEST_SWAP_LINK_TO"] = outside;
        env["KAVEL_TEST_SYNC_LOG"] = log;
        int n = 1;
        for (; n <= kMostOpens; ++n) {
            SCOPED_TRACE("swapped at its open " + std::to_string(n));
            Shell("mkdir '" + outside + "' && echo keep > '" + outside + "/keep.txt'");
            env["KAVEL_TEST_SWAP_AT_OPEN_COUNT"] = std::to_string(n);
            const auto run = Shimmed(args, env);
            const std::string calls = Exists(log) ? ReadFile(log) : "";
            if (calls.find("swap ") == std::string::npos) break;
            EXPECT_EQ(Shell("cd '" + outside + "' && find . | sort && cat keep.txt"), ".\n./keep.txt\nkeep")
                << run.err;
            if (run.exitCode != 0) {
                EXPECT_NE(run.err, "");
            }
            judge(outside, calls);
            RemoveTree(log);
            RemoveTree(outside);
            RemoveTree(m_ws.Path());
            CopyTree(before, m_ws.Path());
        }
        EXPECT_GT(n, 1) << "the folder of the journals was never opened";
        EXPECT_LE(n, kMostOpens) << "the folder of the journals was opened more than " << kMostOpens << " times";
    }

    std::string m_real;  // the workspace's path, links resolved, as the shim names it
};

// The folder of a log that SQLite makes (and flushes, ignoring the error) for a change the command
// promises: its flush failing fails the command, which names the database and the cause.
TEST_F(FailedFlushEndToEndTest, AFailedFlushOfTheFolderOfADatabasesNewLogFailsTheCommand) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* folder;  // below the workspace; '*' for any name
        const char* named;   // in the error
    };
    const Case cases[] = {
        {"a save's manifest", {"save", "-m", "third"}, ".kavel/store/manifests", "The manifest database"},
        {"a delete's manifest", {"delete", "@1"}, ".kavel/store/manifests", "The manifest database"},
        {"a restore's journal", {"restore", "@1"}, ".kavel/tmp/restore-moved/*", "The restore journal"},
        {"a cleared activity log", {"activity", "clear", "--force"}, ".kavel/activity", "The activity log"},
    };
    MakeHistory();
    Shell("sed -i 's/\"enabled\": false/\"enabled\": true/' .kavel/activity/settings.json");
    ASSERT_EQ(Kavel({"history", "list"}).exitCode, 0);  // the activity log holds a record
    TempDir copies;
    for (const Case& each : cases) {
        const std::string before = copies / "before";
        CopyTree(m_ws.Path(), before);
        const auto run = Shimmed(each.args, {{"KAVEL_TEST_FAIL_FLUSH_OF", m_real + "/" + each.folder}});
        EXPECT_EQ(run.exitCode, 1) << each.what << ": " << run.err;
        EXPECT_NE(run.err.find(std::string(each.named) + " could not be flushed to disk (input/output error)."),
                  std::string::npos)
            << each.what << ": " << run.err;
        // The next command finds the workspace sound.
        EXPECT_EQ(Kavel({"validate", "@0"}).exitCode, 0) << each.what;
        RemoveTree(m_ws.Path());
        CopyTree(before, m_ws.Path());
        RemoveTree(before);
    }
}

// The flush of the mark failing once: the journal goes instead, its removal flushed, and the run
// stands with a warning line that names the cause; nothing of the run is left.
TEST_F(FailedFlushEndToEndTest, ARestoreWhoseFinishedMarkCannotBeFlushedRemovesItsJournalAndSaysSo) {
    MakeHistory();
    const long mark = FinishedMarkFlush();
    const auto run = Shimmed({"restore", "@1"}, {{"KAVEL_TEST_FAULT", "fsync:" + std::to_string(mark)}});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(Lower(run.err).find("input/output error"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Warning: The restore journal could not be marked finished ("), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("); it was removed instead, and the restore stands."), std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile(m_ws / "a.txt"), "one\n");
    EXPECT_EQ(Stashes(), "");
    EXPECT_EQ(Shell("ls .kavel/tmp/restore-moved 2>/dev/null; true"), "");
}

// Every flush from the mark on failing: the journal is removed, but its removal is not known to be
// on the disk, so the stash stays and the restore fails with the cause; the next command that
// changes the workspace finds no journal and removes the stash; the restore stands.
TEST_F(FailedFlushEndToEndTest, ARestoreThatCannotRecordItsEndKeepsItsStashForTheNextCommandToRemove) {
    MakeHistory();
    const long mark = FinishedMarkFlush();
    const auto run = Shimmed({"restore", "@1"}, {{"KAVEL_TEST_FAULT", "fsync:" + std::to_string(mark) + "+"}});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("could not be recorded as finished on the disk"), std::string::npos) << run.err;
    EXPECT_NE(Lower(run.err).find("input/output error"), std::string::npos) << run.err;
    EXPECT_NE(Stashes(), "");
    EXPECT_EQ(ReadFile(m_ws / "a.txt"), "one\n");
    const auto next = Kavel({"save", "-m", "after"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(Stashes(), "");
    EXPECT_EQ(ReadFile(m_ws / "a.txt"), "one\n");
}

// A stash left without its journal, and the next command unable to flush the folder the journal
// was removed from: the stash stays, for the command after it to remove once that flush succeeds.
TEST_F(FailedFlushEndToEndTest, AStashStaysWhileItsJournalsRemovalCannotBeFlushed) {
    MakeHistory();
    const long mark = FinishedMarkFlush();
    const auto run = Shimmed({"restore", "@1"}, {{"KAVEL_TEST_FAULT", "fsync:" + std::to_string(mark) + "+"}});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const std::string stashed = Stashes();
    ASSERT_NE(stashed, "");
    const auto refused =
        Shimmed({"save", "-m", "after"}, {{"KAVEL_TEST_FAIL_FLUSH_OF", m_real + "/.kavel/tmp/restore-moved"}});
    EXPECT_EQ(refused.exitCode, 0) << refused.err;
    EXPECT_EQ(Stashes(), stashed);
    const auto next = Kavel({"save", "-m", "again"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(Stashes(), "");
    EXPECT_EQ(ReadFile(m_ws / "a.txt"), "one\n");
}

// The mark's flush failing and the journal's file refusing its removal: the journal still stands,
// so the stash must too; the restore fails, and the next command completes the run from the journal
// it finds (no stash, no journal left after it; the working folder whole).
TEST_F(FailedFlushEndToEndTest, ARestoreWhoseJournalOutlivesItsRemovalKeepsItsStash) {
    MakeHistory();
    const auto run = RestoreWhoseJournalOutlivesItsRemoval();
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("The restore journal could not be removed"), std::string::npos) << run.err;
    EXPECT_NE(Stashes(), "");
    const auto next = Kavel({"save", "-m", "after"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(Stashes(), "");
    EXPECT_EQ(Shell("ls .kavel/tmp/restore-moved 2>/dev/null; true"), "");
    const std::string a = ReadFile(m_ws / "a.txt");
    EXPECT_TRUE(a == "one\n" || a == "three\n") << a;
    EXPECT_EQ(ReadFile(m_ws / "b.txt"), "kept\n");
}

// The mark's flush failing once, the folder of the journals swapped for a link at each of the
// restore's opens of it in turn: the journal is removed, looked for and its removal flushed below
// the folder opened on the way, never through the link.
TEST_F(FailedFlushEndToEndTest, AJournalRemovedForItsMarkIsNeverLookedForOrFlushedThroughALink) {
    MakeHistory();
    const long mark = FinishedMarkFlush();
    SweepJournalsFolderSwaps({"restore", "@1"}, {{"KAVEL_TEST_FAULT", "fsync:" + std::to_string(mark)}},
                             [](const std::string& outside, const std::string& calls) {
                                 EXPECT_EQ(calls.find("fsync " + outside), std::string::npos) << calls;
                             });
}

// A journal that outlived its removal, its stash beside it, and the folder of the journals swapped
// for a link at each of the next command's opens of it in turn: a journal that may still stand is
// never left without its stash (where the link hides it, the stash stays).
TEST_F(FailedFlushEndToEndTest, AStashStaysWhileItsJournalMayStandBeyondALink) {
    MakeHistory();
    const auto run = RestoreWhoseJournalOutlivesItsRemoval();
    EXPECT_EQ(run.exitCode, 1) << run.err;
    ASSERT_NE(Stashes(), "");
    SweepJournalsFolderSwaps({"save", "-m", "after"}, {}, [this](const std::string&, const std::string&) {
        const std::string journals = Shell("find .kavel/tmp -name moved.sqlite -type f");
        if (journals != "") {
            EXPECT_NE(Stashes(), "") << journals;
        }
    });
}

} // namespace
} // namespace kavel::test
