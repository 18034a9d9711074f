// Undoing a restore from its journal: each record is undone only as far as the run got with it,
// the user's items come back, the run's items go, and a rollback repeated (after being cut short)
// changes nothing more.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "core/Common/Base/Errors.h"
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
    // The user's items were there before the run began (and made its journal); the stashed ones
    // stand in the stash, as the run's moves left them.
    Put(S("moved"), "user moved");
    Put(W("untouched"), "user untouched");
    Put(S("dir"), "user file in the way");
    Put(W("kept/own"), "user own");
    Put(S("gap"), "user gap");
    const std::string elsewhere = m_dir / "elsewhere";
    Put(elsewhere + "/inner", "elsewhere");
    posix::CreateSymlink(elsewhere, S("lnk"));
    auto journal = RestoreMovedStore::Create(m_root + "/.kavel/tmp/restore-moved/r/moved.sqlite", m_root);
    // stashed, then the run's file written in its place
    Put(W("moved"), "run");
    journal->Add({W("moved"), S("moved"), false, T("", 1)});
    // recorded, killed before the move: the user's file is still in place
    journal->Add({W("untouched"), S("untouched"), false, T("", 2)});
    // nothing stood there; the run's temporary file is half written
    Put(T("", 3), "partial");
    journal->Add({W("new"), "", false, T("", 3)});
    // a file stood where the snapshot has a folder; the run filled the folder
    posix::MakeDirectories(W("dir"));
    journal->Add({W("dir"), S("dir"), true, ""});
    Put(W("dir/inner"), "run");
    journal->Add({W("dir/inner"), "", false, T("dir", 4)});
    // a folder of the run that the user's own file shares: kept
    journal->Add({W("kept"), "", true, ""});
    // stashed, moved, killed before the write
    journal->Add({W("gap"), S("gap"), false, T("", 5)});
    // the user's link to a folder elsewhere stood where the snapshot has a folder; the run filled
    // the folder. Once the link is back, the run's file below it names the folder elsewhere, whose
    // own file of that name a repeated rollback must leave alone.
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

// After a run was killed, the stash lost the user's items: a folder of it was removed, or replaced
// by a link to a folder elsewhere. The rollback would put nothing back and leave the run's files in
// their place: instead it names the item, changes nothing and keeps the journal, so that the next
// commands keep saying so.
TEST_F(RestoreRollbackTest, AStashThatLostItsItemsIsNamedAndNothingIsRolledBack) {
    for (const bool linked : {false, true}) {
        m_root = m_dir / (linked ? "ws-linked" : "ws-removed");
        Put(S("d/a"), "user a");
        Put(S("d/b"), "user b");
        const std::string journalPath = m_root + "/.kavel/tmp/restore-moved/r/moved.sqlite";
        auto journal = RestoreMovedStore::Create(journalPath, m_root);
        const auto journalBorn = posix::BirthTimeTicks(journalPath);
        if (!linked && !journalBorn) {
            std::cout << "[ SKIPPED  ] this file system keeps no birth times\n";
            continue;
        }
        // The run's files are made after its journal (a later tick of the clock the file system
        // stamps with).
        while (!linked) {
            Put(W("probe"), "");
            const bool later = posix::BirthTimeTicks(W("probe")).value_or(0) > *journalBorn;
            posix::RemoveFile(W("probe"));
            if (later) break;
        }
        Put(W("d/a"), "run a");
        Put(W("d/b"), "run b");
        journal->Add({W("d/a"), S("d/a"), false, T("d", 1)});
        journal->Add({W("d/b"), S("d/b"), false, T("d", 2)});
        journal->Commit();
        RemoveTree(S("d"));
        if (linked) {
            Put(m_dir / "elsewhere/a", "elsewhere a");
            posix::CreateSymlink(m_dir / "elsewhere", S("d"));
        }
        const std::string expected = linked ? "a link stands on the way to '" + S("d/b") + "', the item stashed from '" +
                                                  W("d/b") + "'"
                                            : "'" + S("d/b") + "', the item stashed from '" + W("d/b") + "', is gone";
        try {
            RestoreRollback::Run(*journal, m_root, "r", 2);
            ADD_FAILURE() << "rolled back";
        } catch (const RestoreJournalDamagedError& error) {
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
        }
        journal->Dispose();
        const auto outcome = RestoreRecovery::FinishInterrupted(m_root, 2);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->Runs, 0);
        ASSERT_EQ(outcome->Damaged.size(), 1u);
        EXPECT_NE(outcome->Damaged[0].find(expected), std::string::npos) << outcome->Damaged[0];
        EXPECT_NE(outcome->Damaged[0].find("nothing was rolled back"), std::string::npos) << outcome->Damaged[0];
        EXPECT_TRUE(Exists(journalPath));
        EXPECT_EQ(ReadFile(W("d/a")), "run a");
        EXPECT_EQ(ReadFile(W("d/b")), "run b");
        if (linked) {
            EXPECT_EQ(ReadFile(m_dir / "elsewhere/a"), "elsewhere a");
        }
    }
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
