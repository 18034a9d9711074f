// Deleting many snapshots in batches: each batch is whole or not at all, whatever stops the run (a
// cancellation at any of its checks, a row that cannot be replaced, a folder that cannot move).
#include "core/Features/Delete/SnapshotDeleteService.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

constexpr int kSnapshots = 7;

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}
constexpr std::size_t kBatch = 3;

// The messages of an error and of every error it wraps, depth first.
void AddMessages(const std::exception_ptr& error, std::string& text) {
    try {
        std::rethrow_exception(error);
    } catch (const AggregateError& aggregate) {
        text += std::string(aggregate.what()) + "\n";
        for (const auto& inner : aggregate.InnerErrors()) AddMessages(inner, text);
    } catch (const std::exception& e) {
        text += std::string(e.what()) + "\n";
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr()) {
            AddMessages(nested->nested_ptr(), text);
        }
    }
}

class SnapshotDeleteServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = m_dir.Path();
        auto db = ManifestDb::Open(Manifest());
        for (int i = 1; i <= kSnapshots; ++i) {
            const std::string id = Id(i);
            db.Connection().Execute(
                "INSERT INTO snapshots(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, "
                "case_sensitive, created_utc_ticks, status) VALUES (" + std::to_string(i) + ", 'main', '" + id +
                "', 'cas:1', '.kavel/snapshots/main/" + id + "', 0, 1, 5, 1);");
            test::WriteFile(Folder(i) + "/note.md", "note " + id);
        }
    }

    static std::string Id(int i) { return "id0" + std::to_string(i); }
    std::string Manifest() const { return KavelPaths::GetManifestDbPath(m_root); }
    std::string Folder(int i) const { return KavelPaths::GetSnapshotIdPath(m_root, "main", Id(i)); }
    std::vector<std::string> Folders() const {
        std::vector<std::string> folders;
        for (int i = 1; i <= kSnapshots; ++i) folders.push_back(Folder(i));
        return folders;
    }
    std::string Query(const std::string& sql) const {
        auto connection = SqliteConnection::Open(Manifest(), SqliteOpenMode::ReadOnly);
        return connection.QueryText(sql).value_or("");
    }

    // The first `deleted` snapshots are deleted (no row, a tombstone, the folder in the trash), every
    // other one is whole where it was, and the trash holds nothing else.
    void ExpectFirstDeleted(int deleted) const {
        for (int i = 1; i <= kSnapshots; ++i) {
            SCOPED_TRACE(Id(i));
            const std::string key = "snapshot_id = '" + Id(i) + "'";
            const bool gone = i <= deleted;
            EXPECT_EQ(Query("SELECT count(*) FROM snapshots WHERE " + key + ";"), gone ? "0" : "1");
            EXPECT_EQ(Query("SELECT count(*) FROM snapshot_tombstones WHERE " + key + ";"), gone ? "1" : "0");
            EXPECT_EQ(test::Exists(Folder(i) + "/note.md"), !gone);
            EXPECT_EQ(test::Exists(m_root + "/.kavel/tmp/trash/main/" + Id(i) + "/snapshot-dir/note.md"), gone);
        }
        const std::string trash = m_root + "/.kavel/tmp/trash/main";
        const std::size_t entries = test::Exists(trash) ? posix::ListDirectory(trash).size() : 0;
        EXPECT_EQ(entries, static_cast<std::size_t>(deleted));
    }

    test::TempDir m_dir;
    std::string m_root;
    SnapshotDeleteService m_service;
};

TEST_F(SnapshotDeleteServiceTest, BatchesCommitInOrderAndReportEachCommit) {
    std::vector<std::size_t> commits;
    std::vector<std::int32_t> stages;
    m_service.DeleteMany(Folders(), [&](const DeleteProgress& p) { stages.push_back(p.Stage); },
                         [&](std::size_t deleted) {
                             commits.push_back(deleted);
                             // What is reported committed is deleted already.
                             EXPECT_EQ(Query("SELECT count(*) FROM snapshot_tombstones;"), std::to_string(deleted));
                         },
                         CancellationToken::None(), nullptr, kBatch);
    EXPECT_EQ(commits, (std::vector<std::size_t>{3, 6, 7}));
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), 0);
    EXPECT_EQ(stages.back(), 3);
    ExpectFirstDeleted(kSnapshots);
}

// Cancelled at each of its checks in turn, a run leaves whole batches deleted and the rest whole.
TEST_F(SnapshotDeleteServiceTest, CancelledAtAnyCheckLeavesWholeBatches) {
    // A folder of this test's own: beside the workspace (its temporary folder's parent) it was one
    // place for every run of the suite on the machine at once.
    const test::TempDir copies;
    const std::string pristine = copies.Path() + "/pristine";
    test::RunShell("rm -rf " + Quote(pristine) + " && cp -a " + Quote(m_root + "/.kavel") + " " +
                   Quote(pristine));
    bool finished = false;
    for (std::int64_t check = 1; !finished && check < 200; ++check) {
        SCOPED_TRACE("cancelled at check " + std::to_string(check));
        test::RunShell("rm -rf " + Quote(m_root + "/.kavel") + " && cp -a " + Quote(pristine) + " " +
                       Quote(m_root + "/.kavel"));
        CancellationSource source;
        source.CancelAtCheck(check);
        std::size_t committed = 0;
        try {
            m_service.DeleteMany(Folders(), {}, [&](std::size_t deleted) { committed = deleted; }, source.Token(),
                                 nullptr, kBatch);
            finished = true;
        } catch (const OperationCanceledError&) {
        }
        EXPECT_EQ(committed % kBatch == 0 || committed == kSnapshots, true) << committed;
        ExpectFirstDeleted(finished ? kSnapshots : static_cast<int>(committed));
    }
    EXPECT_TRUE(finished);
    test::RunShell("rm -rf " + Quote(pristine));
}

// A row that cannot be replaced rolls its whole batch back, every folder of it going back; the
// batches before it stay deleted.
TEST_F(SnapshotDeleteServiceTest, AFailedRowPutsItsWholeBatchBack) {
    {
        auto connection = SqliteConnection::Open(Manifest(), SqliteOpenMode::ReadWrite);
        connection.Execute("CREATE TRIGGER keep_id05 BEFORE DELETE ON snapshots WHEN old.snapshot_id = 'id05' "
                           "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    }
    std::vector<std::size_t> commits;
    try {
        m_service.DeleteMany(Folders(), {}, [&](std::size_t deleted) { commits.push_back(deleted); },
                             CancellationToken::None(), nullptr, kBatch);
        FAIL() << "the run went on";
    } catch (const AggregateError&) {
        std::string text;
        AddMessages(std::current_exception(), text);
        EXPECT_NE(text.find("Failed while staging delete to trash."), std::string::npos) << text;
        EXPECT_NE(text.find("Failed to delete manifest-db entry for (main,id05)"), std::string::npos) << text;
    }
    EXPECT_EQ(commits, (std::vector<std::size_t>{3}));
    ExpectFirstDeleted(3);
}

// A folder that cannot move (here: a mount of its own) ends the run once the snapshots of its
// batch before it have committed; it stays whole where it is.
TEST_F(SnapshotDeleteServiceTest, AFolderThatCannotMoveEndsTheRunAfterTheSnapshotsBeforeIt) {
    if (test::RunShell("mount -t tmpfs kavel-test " + Quote(Folder(5))).exitCode != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    test::WriteFile(Folder(5) + "/note.md", "note " + Id(5));
    std::vector<std::size_t> commits;
    std::optional<std::string> failure;
    try {
        m_service.DeleteMany(Folders(), {}, [&](std::size_t deleted) { commits.push_back(deleted); },
                             CancellationToken::None(), nullptr, kBatch);
    } catch (const AggregateError&) {
        failure.emplace();
        AddMessages(std::current_exception(), *failure);
    }
    test::RunShell("umount " + Quote(Folder(5)) + " || umount -l " + Quote(Folder(5)));
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("Failed to stage snapshot path to trash: '" + Folder(5) + "'"), std::string::npos)
        << *failure;
    EXPECT_EQ(commits, (std::vector<std::size_t>{3, 4}));
    // The mount's note is gone with it; the folder itself stayed.
    EXPECT_TRUE(test::Exists(Folder(5)));
    test::WriteFile(Folder(5) + "/note.md", "note " + Id(5));
    ExpectFirstDeleted(4);
}

} // namespace
} // namespace kavel
