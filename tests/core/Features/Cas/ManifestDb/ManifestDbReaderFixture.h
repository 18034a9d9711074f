#pragma once
// Fixture databases for the manifest reader tests: the current manifest schema, written with SQL
// so that tests can also build the layouts of older databases, plus small helpers that insert
// snapshot rows, trees and chunk lists, and one that reads the message of an expected error.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {

// The current manifest schema (tables only; the reader needs no index or meta row).
inline constexpr const char* kCurrentManifestSchemaSql = R"SQL(
CREATE TABLE snapshots (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, space TEXT NOT NULL, snapshot_id TEXT NOT NULL,
  version TEXT NOT NULL, snapshot_root_rel TEXT NOT NULL, is_windows INTEGER NOT NULL,
  case_sensitive INTEGER NOT NULL, created_utc_ticks INTEGER NOT NULL, status INTEGER NOT NULL,
  root_tree_hash TEXT NULL, file_count INTEGER NOT NULL DEFAULT 0, dir_count INTEGER NOT NULL DEFAULT 0,
  symlink_count INTEGER NOT NULL DEFAULT 0, total_bytes INTEGER NOT NULL DEFAULT 0,
  new_file_content_hash_alg TEXT NULL, new_file_content_hash TEXT NULL,
  new_file_content_count INTEGER NOT NULL DEFAULT 0, new_file_content_bytes INTEGER NOT NULL DEFAULT 0,
  UNIQUE(space, snapshot_id));
CREATE TABLE contents (content_hash TEXT PRIMARY KEY, bytes INTEGER NOT NULL, first_seen_seq INTEGER NOT NULL);
CREATE TABLE content_chunks (content_hash TEXT NOT NULL, ord INTEGER NOT NULL, chunk_id TEXT NOT NULL,
  chunk_len INTEGER NOT NULL, PRIMARY KEY(content_hash, ord));
CREATE TABLE trees (tree_hash TEXT PRIMARY KEY, entry_count INTEGER NOT NULL, payload BLOB NOT NULL,
  first_seen_seq INTEGER NULL);
)SQL";

// A manifest database at <temp>/.kavel/store/manifests/manifest.db (the workspace layout, so
// that the tree store is <temp>/.kavel/store/trees), open for writing by the test.
class ManifestFixture {
public:
    explicit ManifestFixture(const char* schemaSql = kCurrentManifestSchemaSql) {
        m_dbPath = m_dir.Path() + "/.kavel/store/manifests/manifest.db";
        WriteFile(m_dbPath, "");
        m_db = SqliteConnection::Open(m_dbPath, SqliteOpenMode::ReadWrite);
        // Write-ahead logging as the real writer uses; no syncing, the fixture is throw-away.
        m_db.Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;");
        m_db.Execute(schemaSql);
    }

    const std::string& DbPath() const { return m_dbPath; }
    const std::string& Root() const { return m_dir.Path(); }
    std::string TreeStoreRoot() const { return m_dir.Path() + "/.kavel/store/trees"; }
    SqliteConnection& Db() { return m_db; }

    // Inserts a snapshot row of the current schema and gives its seq. A root given as the alias of
    // a tree added before is that tree's hash.
    std::int64_t AddSnapshot(const std::string& space, const std::string& id, int status = 1,
                             std::optional<std::string> root = std::string("ROOT"), bool caseSensitive = true,
                             std::optional<std::int64_t> seq = std::nullopt) {
        if (root) root = Id(*root);
        auto statement = m_db.Prepare(
            "INSERT INTO snapshots(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
            "created_utc_ticks, status, root_tree_hash, file_count, dir_count, symlink_count, total_bytes) "
            "VALUES(?1, ?2, ?3, 'cas:1', ?4, ?5, ?6, 638000000000000000, ?7, ?8, 3, 2, 1, 300);");
        if (seq) statement.Bind(1, *seq); else statement.BindNull(1);
        statement.Bind(2, space).Bind(3, id).Bind(4, ".kavel/snapshots/" + space + "/" + id);
        statement.Bind(5, caseSensitive ? 0 : 1).Bind(6, caseSensitive ? 1 : 0).Bind(7, status);
        statement.Bind(8, root);
        statement.Run();
        return m_db.LastInsertRowId();
    }

    // Stores a tree row with the payload of entries under the payload's hash (a tree's name) and
    // gives the hash; alias names the tree from then on (Id, AddSnapshot, and the folder entries
    // of trees added later, whose tree may be given by alias: trees are added children first).
    std::string AddTree(const std::string& alias, std::vector<TreePayloadCodec::TreeEntry> entries,
                        bool caseSensitive = true) {
        for (auto& entry : entries) {
            if (entry.Kind == TreeEntryKind::Directory) entry.A = Id(entry.A);
        }
        const auto payload = TreePayloadCodec::EncodePayload(entries, caseSensitive);
        std::string hash = Blake3HashCalculator::HashHex(payload);
        if (!TreeExists(hash)) AddTreePayload(hash, payload);
        m_aliases[alias] = hash;
        return hash;
    }
    // The hash of the tree added under alias; the text itself when no tree was.
    std::string Id(const std::string& alias) const {
        auto found = m_aliases.find(alias);
        return found == m_aliases.end() ? alias : found->second;
    }
    // Stores a tree row under exactly this hash, whatever the payload (the bytes a damaged row holds
    // when they do not hash to it). entryCount: the count in the payload's header when not given (0
    // when it has none).
    void AddTreePayload(const std::string& hash, const std::vector<std::uint8_t>& payload,
                        std::optional<std::int64_t> entryCount = std::nullopt) {
        auto statement = m_db.Prepare("INSERT INTO trees(tree_hash, entry_count, payload) VALUES(?1, ?2, ?3);");
        statement.Bind(1, hash)
            .Bind(2, entryCount.value_or(TreePayloadCodec::TryGetEntryCount(payload).value_or(0)))
            .BindBlob(3, payload);
        statement.Run();
    }

    void AddChunk(const std::string& content, int ord, const std::string& chunkId, int length = 100) {
        auto statement = m_db.Prepare("INSERT INTO content_chunks VALUES(?1, ?2, ?3, ?4);");
        statement.Bind(1, content).Bind(2, ord).Bind(3, chunkId).Bind(4, length);
        statement.Run();
    }

private:
    bool TreeExists(const std::string& hash) {
        auto statement = m_db.Prepare("SELECT 1 FROM trees WHERE tree_hash = ?1;");
        statement.Bind(1, hash);
        return statement.Step();
    }

    TempDir m_dir;
    std::string m_dbPath;
    SqliteConnection m_db;
    std::map<std::string, std::string> m_aliases;  // alias -> tree hash
};

// The message of the Error that action throws; a test failure (and empty text) when it throws none.
template <typename Error>
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    ADD_FAILURE() << "no error of the expected kind";
    return {};
}

using Entry = TreePayloadCodec::TreeEntry;

inline Entry FileEntry(const std::string& name, const std::string& hash = "C", std::int64_t length = 1,
                       std::int64_t ticks = 7) {
    return Entry::File(name, hash, length, ticks);
}
inline Entry DirEntry(const std::string& name, const std::string& tree) { return Entry::Directory(name, tree); }
inline Entry LinkEntry(const std::string& name, const std::string& target = "t") {
    return Entry::Symlink(name, "file", target);
}

} // namespace kavel::test
