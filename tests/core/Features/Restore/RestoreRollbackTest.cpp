// Undoing a restore from its journal: each record is undone only as far as the run got with it,
// the user's items come back, the run's items go, and a rollback repeated (after being cut short)
// changes nothing more.
#include <gtest/gtest.h>

#include <string>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Restore/RestoreMovedStore.h"
#include "core/Features/Restore/RestoreRecordRules.h"
#include "core/Features/Restore/RestoreRollback.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

class RestoreRollbackTest : public ::testing::Test {
protected:
    std::string W(const std::string& rel) const { return m_root + "/" + rel; }
    std::string S(const std::string& rel) const { return m_root + "/.kavel/tmp/restore-stash/r/" + rel; }
    // The run's n-th temporary file in the folder of the relative path rel.
    std::string T(const std::string& folder, int n) const {
        return (folder.empty() ? m_root : W(folder)) + "/" + RestoreRecordRules::TempFileName("r", n);
    }
    void Put(const std::string& path, const std::string& text) {
        posix::MakeDirectories(path.substr(0, path.find_last_of('/')));
        WriteFile(path, text);
    }

    TempDir m_dir;
    std::string m_root = m_dir / "ws";
};

TEST_F(RestoreRollbackTest, UndoesEachRecordAsFarAsTheRunGotAndIsRepeatable) {
    auto journal = RestoreMovedStore::Create(m_root + "/.kavel/tmp/restore-moved/r/moved.sqlite", m_root);
    // stashed, then the run's file written in its place
    Put(S("moved"), "user moved");
    Put(W("moved"), "run");
    journal->Add({W("moved"), S("moved"), false, T("", 1)});
    // recorded, killed before the move: the user's file is still in place
    Put(W("untouched"), "user untouched");
    journal->Add({W("untouched"), S("untouched"), false, T("", 2)});
    // nothing stood there; the run's temporary file is half written
    Put(T("", 3), "partial");
    journal->Add({W("new"), "", false, T("", 3)});
    // a file stood where the snapshot has a folder; the run filled the folder
    Put(S("dir"), "user file in the way");
    posix::MakeDirectories(W("dir"));
    journal->Add({W("dir"), S("dir"), true, ""});
    Put(W("dir/inner"), "run");
    journal->Add({W("dir/inner"), "", false, T("dir", 4)});
    // a folder of the run that the user's own file shares: kept
    Put(W("kept/own"), "user own");
    journal->Add({W("kept"), "", true, ""});
    // stashed, moved, killed before the write
    Put(S("gap"), "user gap");
    journal->Add({W("gap"), S("gap"), false, T("", 5)});
    // the user's link to a folder elsewhere stood where the snapshot has a folder; the run filled
    // the folder. Once the link is back, the run's file below it names the folder elsewhere, whose
    // own file of that name a repeated rollback must leave alone.
    const std::string elsewhere = m_dir / "elsewhere";
    Put(elsewhere + "/inner", "elsewhere");
    posix::MakeDirectories(S(""));
    posix::CreateSymlink(elsewhere, S("lnk"));
    Put(W("lnk/inner"), "run");
    journal->Add({W("lnk"), S("lnk"), true, ""});
    journal->Add({W("lnk/inner"), "", false, T("lnk", 6)});
    journal->Commit();

    const auto expectRolledBack = [&] {
        EXPECT_EQ(ReadFile(W("moved")), "user moved");
        EXPECT_EQ(ReadFile(W("untouched")), "user untouched");
        EXPECT_FALSE(Exists(W("new")));
        EXPECT_FALSE(Exists(T("", 3)));
        EXPECT_EQ(ReadFile(W("dir")), "user file in the way");
        EXPECT_EQ(ReadFile(W("kept/own")), "user own");
        EXPECT_EQ(ReadFile(W("gap")), "user gap");
        EXPECT_EQ(posix::ReadLink(W("lnk")), elsewhere);
        EXPECT_EQ(ReadFile(elsewhere + "/inner"), "elsewhere");
    };
    EXPECT_EQ(RestoreRollback::Run(*journal, m_root, "r", 4), 4);
    expectRolledBack();
    EXPECT_EQ(RestoreRollback::Run(*journal, m_root, "r", 4), 0);
    expectRolledBack();
}

TEST_F(RestoreRollbackTest, RecoveryRollsBackUnfinishedRunsAndOnlyCleansFinishedOnes) {
    auto unfinished = RestoreMovedStore::Create(m_root + "/.kavel/tmp/restore-moved/r/moved.sqlite", m_root);
    Put(S("a"), "user a");
    Put(W("a"), "run a");
    unfinished->Add({W("a"), S("a"), false, ""});
    unfinished->Commit();
    unfinished->Dispose();

    // A finished run whose stash was not yet deleted: its stash is discarded, nothing moves back.
    auto finished = RestoreMovedStore::Create(m_root + "/.kavel/tmp/restore-moved/f/moved.sqlite", m_root);
    Put(m_root + "/.kavel/tmp/restore-stash/f/b", "replaced b");
    Put(W("b"), "restored b");
    finished->Add({W("b"), m_root + "/.kavel/tmp/restore-stash/f/b", false, ""});
    finished->MarkFinished();
    finished->Dispose();

    auto outcome = RestoreRecovery::FinishInterrupted(m_root, 2);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->Runs, 1);
    EXPECT_EQ(outcome->ItemsPutBack, 1);
    EXPECT_EQ(RestoreRecovery::FormatNotice(*outcome), "Rolled back an unfinished restore: 1 item put back.");
    EXPECT_EQ(ReadFile(W("a")), "user a");
    EXPECT_EQ(ReadFile(W("b")), "restored b");
    EXPECT_FALSE(Exists(m_root + "/.kavel/tmp/restore-stash"));
    EXPECT_FALSE(Exists(m_root + "/.kavel/tmp/restore-moved"));
    EXPECT_FALSE(RestoreRecovery::FinishInterrupted(m_root, 2).has_value());
}

TEST_F(RestoreRollbackTest, JournalOfAMovedWorkspaceIsReadBelowItsNewRoot) {
    const std::string oldRoot = m_dir / "old";
    auto journal = RestoreMovedStore::Create(m_root + "/.kavel/tmp/restore-moved/r/moved.sqlite", oldRoot);
    Put(S("x"), "user x");
    Put(W("x"), "run x");
    journal->Add({oldRoot + "/x", oldRoot + "/.kavel/tmp/restore-stash/r/x", false, ""});
    journal->Commit();
    journal->Dispose();
    ASSERT_TRUE(RestoreRecovery::FinishInterrupted(m_root, 1).has_value());
    EXPECT_EQ(ReadFile(W("x")), "user x");
    EXPECT_FALSE(Exists(oldRoot));
}

} // namespace
} // namespace kavel::test
