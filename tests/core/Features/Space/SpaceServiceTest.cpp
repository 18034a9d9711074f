// SpaceService on hand-made workspaces: the effective-space rule, manifest checks over older
// database shapes, and the rename of a read-only database.
#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Space/SpaceService.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using test::TempDir;
using test::WriteFile;

// Each test starts with a temporary workspace that has directories but no database. A test that
// needs one calls MakeDb for the table shape it wants.
class SpaceServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory of the space main has to exist on disk, because the rename test expects to
        // find it as snapshots/prod.
        posix::MakeDirectories(m_dir / ".kavel/snapshots/main");
        posix::MakeDirectories(m_dir / ".kavel/store/manifests");
    }
    std::string DbPath() const { return m_dir / ".kavel/store/manifests/manifest.db"; }
    // A snapshots table with or without the status column.
    SqliteConnection MakeDb(bool withStatus) const {
        auto db = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadWriteCreate);
        // No other table is created, so the rename has to cope with a database that lacks one for
        // tombstones.
        db.Execute(std::string("CREATE TABLE snapshots(seq INTEGER PRIMARY KEY, space TEXT, snapshot_id TEXT, "
                               "snapshot_root_rel TEXT") +
                   (withStatus ? ", status INTEGER" : "") + ");");
        return db;
    }

    TempDir m_dir;
    CancellationToken m_token;
};

TEST_F(SpaceServiceTest, EffectiveSpaceComesFromTheArgumentThePointerOrTheDefault) {
    SpaceService service(m_dir.Path());
    using E = SpaceService::EffectiveSpace;
    EXPECT_EQ(service.ResolveEffectiveSpace(std::nullopt), (E{"main", "default"}));
    WriteFile(m_dir / ".kavel/snapshots/current", "  work \r\n");
    // The pointer file's text is trimmed, whereas an argument that is not blank is taken as it
    // stands: " x " keeps its spaces.
    EXPECT_EQ(service.ResolveEffectiveSpace(std::nullopt), (E{"work", "current-file"}));
    EXPECT_EQ(service.ResolveEffectiveSpace(std::string(" x ")), (E{" x ", "cli"}));
    // A blank argument counts as none and falls through to the pointer file, just as a blank
    // pointer file falls through to the default.
    EXPECT_EQ(service.ResolveEffectiveSpace(std::string("  ")), (E{"work", "current-file"}));
    WriteFile(m_dir / ".kavel/snapshots/current", " \t\n");
    EXPECT_EQ(service.ResolveEffectiveSpace(std::nullopt), (E{"main", "default"}));

    EXPECT_THROW(SpaceService(" "), ArgumentError);
    TempDir bare;
    // A directory without .kavel is not taken for a workspace: creating a space there fails
    // instead of setting one up.
    EXPECT_THROW(SpaceService(bare.Path()).Create("work", m_token), InvalidOperationError);
}

TEST_F(SpaceServiceTest, ManifestChecksFollowTheStatusColumnWhenPresent) {
    SpaceService service(m_dir.Path());
    EXPECT_FALSE(service.HasAnyLiveSnapshotsInManifestDb("main", m_token));  // no database

    {
        auto db = MakeDb(true);
        db.Execute("INSERT INTO snapshots(space, snapshot_id, status) VALUES('main', 'a', 2);");
    }
    // A row with status 2 counts for neither check, so a space holding just such rows looks empty.
    EXPECT_FALSE(service.HasAnyLiveSnapshotsInManifestDb("main", m_token));
    EXPECT_FALSE(service.HasAnySnapshotsInManifestDb("main", m_token));

    // The file has to go first, since CREATE TABLE would fail on the table that is already there.
    posix::RemoveFile(DbPath());
    {
        auto db = MakeDb(false);
        db.Execute("INSERT INTO snapshots(space, snapshot_id) VALUES('main', 'a');");
    }
    // With no status column there is nothing to filter by, so a row of the space is enough for
    // both checks.
    EXPECT_TRUE(service.HasAnyLiveSnapshotsInManifestDb("main", m_token));
    EXPECT_TRUE(service.HasAnySnapshotsInManifestDb("main", m_token));
    EXPECT_FALSE(service.HasAnySnapshotsInManifestDb("work", m_token));

    // A space name travels as a bound value, never as statement text.
    EXPECT_FALSE(service.HasAnySnapshotsInManifestDb("main' OR '1'='1", m_token));

    // An unreadable database must raise and not answer false, because false would let a rename or
    // delete go ahead as if the space had no snapshots.
    WriteFile(DbPath(), "not a database, just text long enough to be read as a header........");
    try {
        service.HasAnySnapshotsInManifestDb("main", m_token);
        FAIL();
    } catch (const InvalidOperationError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "failed to read manifest db: " + DbPath() + ". Rename/Delete is blocked for safety.");
    }
    // The Try form reports the same unreadable file through Succeeded instead of throwing.
    EXPECT_FALSE(service.TryGetManifestDbSpacePresence("main", m_token).Succeeded);
}

TEST_F(SpaceServiceTest, RenameMakesAReadOnlyDatabaseWritableAndWorksWithoutTombstones) {
    {
        auto db = MakeDb(true);
        db.Execute("INSERT INTO snapshots(space, snapshot_id, snapshot_root_rel, status) "
                   "VALUES('main', 'a', '.kavel/snapshots/main/a', 1);");
    }
    posix::ChangeMode(DbPath(), 0444);
    SpaceService service(m_dir.Path());
    service.Rename("main", "prod", m_token);
    {
        auto db = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadOnly);
        // Both columns have to change: the space itself and the directory segment inside the
        // stored relative path.
        EXPECT_EQ(db.QueryText("SELECT space || '|' || snapshot_root_rel FROM snapshots;"),
                  "prod|.kavel/snapshots/prod/a");
    }
    // 0200 is the owner's write bit, which mode 0444 cleared above, so finding it set shows that
    // the rename restored it.
    EXPECT_NE(posix::Stat(DbPath())->mode & 0200, 0u);
    EXPECT_TRUE(posix::Stat(m_dir / ".kavel/snapshots/prod"));
    EXPECT_FALSE(posix::Stat(service.GetSpaceRenameJournalPath()));
}

TEST_F(SpaceServiceTest, JournalRoundTripAndLenientPhase) {
    SpaceService service(m_dir.Path());
    const std::string path = service.GetSpaceRenameJournalPath();
    SpaceService::WriteSpaceRenameJournal(path, {"main", "prod", "__tmp_rename_x", 2});
    // The journal is plain text with one value per line: source, target, temporary name and phase.
    EXPECT_EQ(test::ReadFile(path), "main\nprod\n__tmp_rename_x\n2\n");
    EXPECT_EQ(SpaceService::ReadSpaceRenameJournalOrThrow(path),
              (SpaceService::RenameJournal{"main", "prod", "__tmp_rename_x", 2}));

    // The first text has a byte order mark, padding, CRLF and lone CR line ends, and no phase. The
    // second has a phase that is no number. Both read as phase 0 with trimmed names.
    for (const char* text : {"\xEF\xBB\xBF main \r\n prod\r __tmp_rename_x ", "main\nprod\n__tmp_rename_x\nabc\n"}) {
        WriteFile(path, text);
        EXPECT_EQ(SpaceService::ReadSpaceRenameJournalOrThrow(path),
                  (SpaceService::RenameJournal{"main", "prod", "__tmp_rename_x", 0}));
    }
    // Names get no such leniency: a second line that is blank after trimming is an error.
    WriteFile(path, "main\n \n__tmp\n1\n");
    EXPECT_THROW(SpaceService::ReadSpaceRenameJournalOrThrow(path), InvalidOperationError);
}

} // namespace
} // namespace kavel
