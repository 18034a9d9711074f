/*
 * Holds the SQL text that brings a manifest database up to its schema and hands it out as one
 * ordered list; nothing here runs a statement. The table constants, the index texts and the meta
 * upserts are joined by BuildStatements, and Statements keeps the result. IF NOT EXISTS leaves a
 * table that is already there untouched, so a column added to a constant below does not reach an
 * existing database by itself.
 */
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"

namespace kavel {

namespace {

// The primary key is also the conflict target MetaUpsert names; without a unique key SQLite would
// reject its ON CONFLICT(key).
constexpr const char* kCreateMeta =
    "CREATE TABLE IF NOT EXISTS meta (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ");";

// The row is inserted as pending before the results are known, so the hash columns allow NULL and
// the counters default to 0 until the completing UPDATE fills them. The same snapshot_id may occur
// in two spaces. A reused seq would tie contents and trees rows to the wrong snapshot through
// first_seen_seq.
constexpr const char* kCreateSnapshots =
    "CREATE TABLE IF NOT EXISTS snapshots (\n"
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  space TEXT NOT NULL,\n"
    "  snapshot_id TEXT NOT NULL,\n"
    "  version TEXT NOT NULL,\n"
    "  snapshot_root_rel TEXT NOT NULL,\n"
    "  is_windows INTEGER NOT NULL,\n"
    "  case_sensitive INTEGER NOT NULL,\n"
    "  created_utc_ticks INTEGER NOT NULL,\n"
    "  status INTEGER NOT NULL,\n"
    "  root_tree_hash TEXT NULL,\n"
    "  file_count INTEGER NOT NULL DEFAULT 0,\n"
    "  dir_count INTEGER NOT NULL DEFAULT 0,\n"
    "  symlink_count INTEGER NOT NULL DEFAULT 0,\n"
    "  total_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  new_file_content_hash_alg TEXT NULL,\n"
    "  new_file_content_hash TEXT NULL,\n"
    "  new_file_content_count INTEGER NOT NULL DEFAULT 0,\n"
    "  new_file_content_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  UNIQUE(space, snapshot_id)\n"
    ");";

// There is no AUTOINCREMENT here: the insert has to supply the seq the snapshot had, or SQLite
// would pick one of its own.
constexpr const char* kCreateSnapshotTombstones =
    "CREATE TABLE IF NOT EXISTS snapshot_tombstones (\n"
    "  seq INTEGER PRIMARY KEY,\n"
    "  space TEXT NOT NULL,\n"
    "  snapshot_id TEXT NOT NULL,\n"
    "  version TEXT NOT NULL,\n"
    "  snapshot_root_rel TEXT NOT NULL,\n"
    "  is_windows INTEGER NOT NULL,\n"
    "  case_sensitive INTEGER NOT NULL,\n"
    "  created_utc_ticks INTEGER NOT NULL,\n"
    "  deleted_utc_ticks INTEGER NOT NULL,\n"
    "  root_tree_hash TEXT NULL,\n"
    "  file_count INTEGER NOT NULL DEFAULT 0,\n"
    "  dir_count INTEGER NOT NULL DEFAULT 0,\n"
    "  symlink_count INTEGER NOT NULL DEFAULT 0,\n"
    "  total_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  UNIQUE(space, snapshot_id)\n"
    ");";

// The key on content_hash turns a second INSERT OR IGNORE into no change, which is how the
// snapshot writer tells new content from known content.
constexpr const char* kCreateContents =
    "CREATE TABLE IF NOT EXISTS contents (\n"
    "  content_hash TEXT PRIMARY KEY,\n"
    "  bytes INTEGER NOT NULL,\n"
    "  first_seen_seq INTEGER NOT NULL\n"
    ");";

// A content of three chunks has ord 0, 1 and 2, and the same chunk_id may repeat under different
// ord values. SQLite applies the cascade only on connections that have foreign keys switched on.
constexpr const char* kCreateContentChunks =
    "CREATE TABLE IF NOT EXISTS content_chunks (\n"
    "  content_hash TEXT NOT NULL,\n"
    "  ord INTEGER NOT NULL,\n"
    "  chunk_id TEXT NOT NULL,\n"
    "  chunk_len INTEGER NOT NULL,\n"
    "  PRIMARY KEY(content_hash, ord),\n"
    "  FOREIGN KEY(content_hash) REFERENCES contents(content_hash) ON DELETE CASCADE\n"
    ");";

// An external tree is stored with a zero-length blob, not NULL, which the NOT NULL on payload
// would refuse.
constexpr const char* kCreateTrees =
    "CREATE TABLE IF NOT EXISTS trees (\n"
    "  tree_hash TEXT PRIMARY KEY,\n"
    "  entry_count INTEGER NOT NULL,\n"
    "  payload BLOB NOT NULL,\n"
    "  first_seen_seq INTEGER NULL\n"
    ");";

// Splices both arguments into the SQL unescaped, so neither may contain a single quote; the
// callers pass fixed text. An existing value is overwritten, unlike the snapshot writer's INSERT
// OR IGNORE into the same table.
std::string MetaUpsert(const std::string& key, const std::string& value) {
    return "INSERT INTO meta(key, value) VALUES('" + key + "', '" + value +
           "') ON CONFLICT(key) DO UPDATE SET value=excluded.value;";
}

// Order matters: each index needs its table, and the upserts need meta.
std::vector<std::string> BuildStatements() {
    return {
        kCreateMeta,
        kCreateSnapshots,
        kCreateSnapshotTombstones,
        kCreateContents,
        kCreateContentChunks,
        kCreateTrees,
        "CREATE INDEX IF NOT EXISTS ix_snapshot_tombstones_space_deleted_seq "
        "ON snapshot_tombstones(space, deleted_utc_ticks, seq);",
        "CREATE INDEX IF NOT EXISTS ix_snapshot_tombstones_deleted_seq ON snapshot_tombstones(deleted_utc_ticks, seq);",
        "CREATE INDEX IF NOT EXISTS ix_snapshot_tombstones_root_tree_hash ON snapshot_tombstones(root_tree_hash);",
        "CREATE INDEX IF NOT EXISTS ix_snapshots_space_status_seq ON snapshots(space, status, seq);",
        // Only the rows that are not plainly complete (pending, older deleted rows, a status this
        // program does not read): opening finds in one lookup that there is nothing to clean up.
        "CREATE INDEX IF NOT EXISTS ix_snapshots_not_complete ON snapshots(status, seq) WHERE status <> " +
            ToSql(ManifestSnapshotStatus::Complete) + ";",
        "CREATE INDEX IF NOT EXISTS ix_contents_first_seen ON contents(first_seen_seq, content_hash);",
        "CREATE INDEX IF NOT EXISTS ix_content_chunks_chunk_id ON content_chunks(chunk_id);",
        "CREATE INDEX IF NOT EXISTS ix_content_chunks_content_hash ON content_chunks(content_hash);",
        MetaUpsert("tree.payload.magic", "KTREE"),
        MetaUpsert("tree.payload.version", "1"),
        MetaUpsert("tree.payload.sort.windows", "ordinal_ignore_case_then_ordinal"),
        MetaUpsert("tree.payload.sort.linux", "ordinal"),
        MetaUpsert("name.casefold.windows", "ordinal_ignore_case"),
        MetaUpsert("name.casefold.linux", "ordinal"),
        MetaUpsert("unicode.normalize", "none"),
        MetaUpsert(kManifestSchemaVersionKey, std::to_string(kManifestSchemaVersion)),
    };
}

} // namespace

const std::vector<std::string>& ManifestDbSchema::Statements() {
    // Built on the first call, with thread-safe initialisation; the returned reference stays valid
    // until the program exits.
    static const std::vector<std::string> statements = BuildStatements();
    return statements;
}

const char* ManifestDbSchema::CreateSnapshotTombstonesSql() { return kCreateSnapshotTombstones; }

} // namespace kavel
