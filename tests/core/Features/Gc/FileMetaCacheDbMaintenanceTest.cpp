// Tests of the file-metadata cache maintenance: the purge reads chunk lists as a save does, counts
// unreadable lists as affected and commits all or nothing; the maintenance tidies the database.
#include <gtest/gtest.h>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/SqliteFileMetaCache.h"
#include "core/Features/Gc/FileMetaCacheDbMaintenance.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

class FileMetaCacheDbMaintenanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        posix::MakeDirectories(KavelPaths::GetStoreRoot(m_root.Path()));
        m_db = SqliteConnection::Open(KavelPaths::GetFileMetaDbPath(m_root.Path()), SqliteOpenMode::ReadWriteCreate);
        m_db.Execute(
            "CREATE TABLE file_meta_cache (logical_path TEXT PRIMARY KEY, length INTEGER NOT NULL, last_write_utc TEXT "
            "NOT NULL, content_hash TEXT NOT NULL, chunks_json TEXT NOT NULL, chunks_blob BLOB);");
    }
    void Row(const std::string& path, std::int64_t length, const std::string& json,
             const std::optional<std::string>& blob = std::nullopt) {
        auto insert = m_db.Prepare("INSERT INTO file_meta_cache VALUES ($p, $l, 't', 'h', $j, $b);");
        insert.Bind("$p", path).Bind("$l", length).Bind("$j", json);
        if (blob) {
            insert.BindBlob("$b", std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(blob->data()),
                                                                 blob->size()));
        } else {
            insert.BindNull("$b");
        }
        insert.Run();
    }
    std::string Paths() {
        std::string paths;
        auto rows = m_db.Prepare("SELECT logical_path FROM file_meta_cache ORDER BY logical_path;");
        while (rows.Step()) paths += rows.GetText(0) + ";";
        return paths;
    }
    static std::string List(std::initializer_list<const char*> ids) {
        std::string json = "[";
        for (const char* id : ids) {
            if (json.size() > 1) json += ",";
            json += std::string("{\"ChunkId\":\"") + id + "\",\"Offset\":0,\"Length\":1}";
        }
        return json + "]";
    }

    test::TempDir m_root;
    SqliteConnection m_db;
    FileMetaCacheDbMaintenance m_maintenance;
};

TEST_F(FileMetaCacheDbMaintenanceTest, PurgeRemovesEveryRowThatCouldNameADeletedChunk) {
    Row("a.one-of-several", 3, List({"K1", "D1", "K2"}));
    Row("b.kept", 2, List({"K1", "K2"}));
    Row("c.blob-wins", 1, List({"K1"}), List({"D2"}));  // a save reads the blob
    Row("d.unreadable", 5, "{not json");
    Row("e.empty-file", 0, "[]");
    Row("f.kept-empty-list-blob", 0, "[]", std::string("[]"));
    std::vector<std::string> ids;
    for (int i = 0; i < 1001; ++i) ids.push_back("X" + std::to_string(i));
    ids.push_back("D1");
    ids.push_back("D2");
    ids.push_back("");
    EXPECT_TRUE(m_maintenance.PurgeDeletedCas(m_root.Path(), ids, {}));
    EXPECT_EQ(Paths(), "b.kept;");

    // The same from a file, with blank lines and repeats.
    Row("g.named", 1, List({"D3"}));
    test::WriteFile(m_root / "ids.txt", "D3\n\nD3\r\nX\n");
    EXPECT_TRUE(m_maintenance.PurgeDeletedCasFromFile(m_root.Path(), GcSpillFolder::Open(m_root.Path()), "ids.txt", {}));
    EXPECT_EQ(Paths(), "b.kept;");
}

TEST_F(FileMetaCacheDbMaintenanceTest, FailedPurgeChangesNothing) {
    Row("a", 1, List({"D1"}));
    // Another writer holds the database beyond the purge's busy time-out.
    m_db.Execute("BEGIN IMMEDIATE;");
    EXPECT_FALSE(m_maintenance.PurgeDeletedCas(m_root.Path(), {"D1"}, {}));
    m_db.Execute("ROLLBACK;");
    EXPECT_EQ(Paths(), "a;");
    // A cancellation before the start is raised.
    CancellationSource source;
    source.Cancel();
    EXPECT_THROW(m_maintenance.PurgeDeletedCas(m_root.Path(), {"D1"}, source.Token()), OperationCanceledError);
}

TEST_F(FileMetaCacheDbMaintenanceTest, WithoutDatabaseNothingIsCreated) {
    test::TempDir empty;
    EXPECT_EQ(m_maintenance.Maintain(empty.Path(), true, {}), std::make_pair(false, false));
    EXPECT_TRUE(m_maintenance.PurgeDeletedCas(empty.Path(), {"A"}, {}));
    EXPECT_FALSE(test::Exists(KavelPaths::GetFileMetaDbPath(empty.Path())));
    Row("zero", 0, "[]");
    Row("one", 1, List({"K"}));
    EXPECT_EQ(m_maintenance.Maintain(m_root.Path(), false, {}), std::make_pair(true, false));
    EXPECT_EQ(Paths(), "one;");
    EXPECT_EQ(m_maintenance.Maintain(m_root.Path(), true, {}), std::make_pair(true, true));
}

// The rows the purge and the tidying keep are read back as the save wrote them, inode and change
// time included.
TEST(FileMetaCacheDbMaintenanceOfSavedRowsTest, KeptRowsKeepEveryColumn) {
    test::TempDir root;
    const std::string db = KavelPaths::GetFileMetaDbPath(root.Path());
    auto entry = [](const std::string& path, const std::string& chunk) {
        FileMetaCacheEntry e{path, 1, 638501636961234567LL, std::string(64, 'A'), {{chunk, 0, 1}}};
        e.Inode = 0x8000000000000002ULL;
        e.ChangeTimeUtcTicks = 638501636971234567LL;
        return e;
    };
    SqliteFileMetaCache(db).UpsertMany({entry("kept", "K1"), entry("gone", "D1")});
    FileMetaCacheDbMaintenance maintenance;
    EXPECT_TRUE(maintenance.PurgeDeletedCas(root.Path(), {"D1"}, {}));
    EXPECT_EQ(maintenance.Maintain(root.Path(), true, {}), std::make_pair(true, true));
    SqliteFileMetaCache cache(db);
    EXPECT_EQ(cache.GetMany({"kept", "gone"}), (std::unordered_map<std::string, FileMetaCacheEntry>{{"kept", entry("kept", "K1")}}));
}

} // namespace
} // namespace kavel
