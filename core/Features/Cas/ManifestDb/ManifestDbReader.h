#pragma once
// The read-only query layer over manifest.db through which every feature finds and reads
// snapshots: snapshot resolution, snapshot rows and lists, content chunk lists, tree payloads,
// tree walks and file enumerations (including the per-snapshot tables of older databases).
//
// The reader never creates, migrates or changes the database. It keeps no connection: every
// operation opens its own read-only, query-only connection and closes it before it returns (a
// stream holds its connection until it ends, fails or is destroyed). One reader may therefore be
// used by several threads at once; its only shared state, the probed schema and the tree object
// store, is created on first need under a lock and never changes afterwards.
//
// Every tree payload the reader hands out or walks is checked against its tree hash (the BLAKE3
// hash of the payload bytes, compared ignoring case): an inline payload that does not match fails
// with InvalidDataError "Tree payload does not match tree_hash='<hash>'." (TreeRowLookup), an
// external one with the tree object store's IoError "Tree object file is corrupt: '<path>'
// (content does not match the tree hash)". A walk streams an external tree, so it hands out that
// tree's entries before the last one as it decodes them and fails at the last (ZstdTreeObjectStore):
// a consumer trusts what a walk gave only once it has read the walk to its end.
//
// Streams are pull-driven: nothing runs before the first Next() (argument errors included), and a
// walk never holds a whole snapshot in memory (one work-list pair per pending folder and a payload
// cache of at most 512 payloads and 32 MiB per walk). A stream refers to its reader, which must
// outlive it; each stream has one consumer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Workspace/SnapshotSelectorSyntax.h"
#include "core/Features/Cas/IReadStream.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchemaInfo.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSelection.h"
#include "core/Features/Cas/ManifestDb/ManifestRowStream.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"
#include "core/Features/Cas/ManifestDb/ManifestTreeRows.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "core/Features/Cas/ManifestDb/TreePayloadLruCache.h"

namespace kavel {

class ManifestVisitedTrees;
class ZstdTreeObjectStore;

class ManifestDbReader {
public:
    using TreePayloadLruCache = kavel::TreePayloadLruCache;

    // A statement built from a selection: its text and the named text parameters it uses, in order
    // of appearance (name, value). The caller binds "$seq" itself.
    struct BuiltSql {
        std::string Text;
        std::vector<std::pair<std::string, std::string>> Parameters;
        bool operator==(const BuiltSql&) const = default;
    };

    // Deepest folder nesting a walk follows below its root before it reports damaged data.
    static constexpr int kMaxTreeDepth = 4096;
    // For every tree walk: a folder at depth (the root's entries at 1) deeper than kMaxTreeDepth
    // throws InvalidDataError "Tree depth exceeded safety limit (4096)." (a damaged database whose
    // trees refer back to an ancestor would otherwise be walked forever).
    static void ThrowIfTreeTooDeep(int depth);
    // The same for the folder at a '/'-separated path below the root (the root itself when empty).
    static void ThrowIfFolderTooDeep(std::string_view folderPath);
    // Batch size of ReadContentChunkIdsByContentHashes.
    static constexpr std::size_t kChunkIdBatchSize = 512;
    // Read buffer of the stream decoder for external trees.
    static constexpr std::size_t kExternalTreeBufferSize = 65536;

    // Throws ArgumentNullError("dbPath") for a blank path. Opens nothing.
    explicit ManifestDbReader(const std::string& dbPath);

    // The database path made absolute.
    const std::string& DbPath() const noexcept { return m_dbPath; }

    // ---- Connection, schema, tree store --------------------------------------------------------

    // A new read-only connection with "PRAGMA query_only = ON" run on it; the caller owns it.
    // Throws FileNotFoundError "Manifest DB not found at '<path>'." when no file is there (nothing
    // is created), SqliteError when the file cannot be opened.
    SqliteConnection OpenConnection(const CancellationToken& token = {}) const;
    // The reader's schema record, probed over connection on first use and kept for the reader's life.
    ManifestDbSchemaInfo EnsureSchema(SqliteConnection& connection, const CancellationToken& token = {});
    // Probes a connection (PRAGMA table_info of each table the reader consults).
    static ManifestDbSchemaInfo ProbeSchema(SqliteConnection& connection, const CancellationToken& token = {});
    // The tree object store next to the database (<parent of the database's folder>/trees), created
    // on first need. Throws InvalidOperationError "Cannot derive tree store root from manifest.db
    // path." when there is no such folder to derive.
    std::shared_ptr<ZstdTreeObjectStore> GetTreeStoreOrThrow();
    // <parent of the database's folder>/trees, or nothing when a parent is missing.
    static std::optional<std::string> TryGetTreeStoreRootFromDbPath(const std::string& dbPath);

    // ---- Snapshot resolution ---------------------------------------------------------------------
    // These reads and the snapshot lists below take the rows of snapshots from the table itself,
    // never through one of its indexes: a damaged index neither picks another snapshot nor hides one.

    // The completed snapshot offsetFromLatest places before the newest one of space (0 = newest).
    // InvalidOperationError "No snapshots found for space '<space>'." or "Snapshot selector '@<n>' is
    // out of range for space '<space>'. Max is '@<max>'.".
    ManifestSnapshotRef ResolveLatestSnapshot(const std::string& space, std::int32_t offsetFromLatest,
                                              const CancellationToken& token = {});
    // The completed snapshots of space (every row without a status column) in the numbering of
    // ResolveLatestSnapshot: element N is the snapshot "@N" names. Every command numbers "@N" this way.
    std::vector<ManifestSnapshotRef> ListLatestSnapshots(const std::string& space, const CancellationToken& token = {});
    // The first limit of them (all when limit is 0): "@0" to "@<limit - 1>", read from the end of
    // the table until that many are found.
    std::vector<ManifestSnapshotRef> ListLatestSnapshots(const std::string& space, std::int32_t limit,
                                                         const CancellationToken& token = {});
    // The snapshot (any status) with exactly that id (case-sensitive), else the only one whose id
    // starts with the trimmed text (ASCII letters ignoring case; '%' and '_' match themselves only).
    // InvalidOperationError "Snapshot '<id>' not found in space '<space>'.", "Snapshot prefix '<id>' is
    // ambiguous in space '<space>'. Examples: '<first>', '<second>'." (the newest two completed
    // snapshots it matches; fewer, or no "Examples" part, when fewer of them are completed) or
    // "SnapshotId '<id>' is not unique in space '<space>'.", where <id> is the text as given (not
    // trimmed).
    ManifestSnapshotRef ResolveSnapshotById(const std::string& space, const std::string& snapshotIdOrPrefix,
                                            const CancellationToken& token = {});
    // "Snapshot '<id>' not found in space '<space>'.", each text cited as names are.
    static std::string SnapshotNotFoundMessage(std::string_view typed, std::string_view space);
    // The snapshot a selector parsed by a command's rule names: "@N" through ResolveLatestSnapshot,
    // an id text through ResolveSnapshotById (their errors). A refused selector: ArgumentError with
    // the rule's message (callers that refuse it with another kind test the form first).
    ManifestSnapshotRef ResolveSelector(const std::string& space, const ParsedSnapshotSelector& selector,
                                        const CancellationToken& token = {});

    // ---- Snapshot rows and lists -----------------------------------------------------------------

    // seq >= 1; nothing when no row has that seq.
    std::optional<ManifestSnapshotBaseRow> ReadSnapshotBaseRow(std::int64_t seq, const CancellationToken& token = {});
    // seq >= 0; InvalidOperationError "Snapshot seq=<seq> not found." when missing.
    ManifestSnapshotHeader GetSnapshotHeader(std::int64_t seq, const CancellationToken& token = {});
    ManifestSnapshotMeta GetSnapshotMeta(std::int64_t seq, const CancellationToken& token = {});
    // Also fails with "Manifest DB schema is missing required snapshot columns." and "Snapshot does
    // not have root_tree_hash." (NULL root; an empty root passes).
    ManifestSnapshotTreeMeta GetSnapshotTreeMeta(std::int64_t seq, const CancellationToken& token = {});
    // seq >= 0; nothing when the column, the row or the value is missing.
    std::optional<std::int64_t> GetSnapshotCreatedUtcTicks(std::int64_t seq, const CancellationToken& token = {});
    // Ids of the completed snapshots of space, highest id first, blank ids skipped.
    std::vector<std::string> ListSnapshotIdsBySpaceOrderedByIdDesc(const std::string& space,
                                                                   std::optional<std::int32_t> limit = std::nullopt,
                                                                   const CancellationToken& token = {});
    // Completed snapshots of one space (or of all when space is nothing), id descending, then space
    // ascending with allSpaces.
    std::vector<ManifestSnapshotLiteRow> ListSnapshotsLite(const std::optional<std::string>& space, bool allSpaces,
                                                           std::optional<std::int32_t> limit = std::nullopt,
                                                           const CancellationToken& token = {});
    // The completed snapshots of space in the "@N" numbering (ListLatestSnapshots: element N is
    // "@N"), at most limit of them, read from the end of the table (seq descending, its own key, no
    // index) until that many are found.
    std::vector<ManifestSnapshotLiteRow> ListLatestSnapshotsLite(const std::string& space,
                                                                 std::optional<std::int32_t> limit = std::nullopt,
                                                                 const CancellationToken& token = {});

    // ---- Snapshot reads on a connection the caller opened -----------------------------------------
    // For the callers that open manifest.db their own way (another busy wait or schema check, the
    // desktop's connections) or read inside a transaction of their own. schema is what ProbeSchema
    // found on connection. SQLite's errors reach the caller.

    // The completed snapshots of space in the "@N" numbering (ListLatestSnapshots), at most limit of
    // them (all for 0), read from the end of the table.
    static std::vector<ManifestSnapshotRef> ReadLatestSnapshots(SqliteConnection& connection,
                                                                const ManifestDbSchemaInfo& schema,
                                                                const std::string& space, std::int64_t limit,
                                                                const CancellationToken& token = {});
    // As ListSnapshotsLite, without its argument checks.
    static std::vector<ManifestSnapshotLiteRow> ReadSnapshotsLite(SqliteConnection& connection,
                                                                  const ManifestDbSchemaInfo& schema,
                                                                  const std::optional<std::string>& space,
                                                                  bool allSpaces, std::optional<std::int32_t> limit,
                                                                  const CancellationToken& token = {});
    // As GetSnapshotTreeMeta, without its argument checks.
    static ManifestSnapshotTreeMeta ReadSnapshotTreeMeta(SqliteConnection& connection,
                                                         const ManifestDbSchemaInfo& schema, std::int64_t seq);
    // Every column of the row of seq (any status); nothing when there is no such row.
    static std::optional<ManifestSnapshotRecord> ReadSnapshotRecord(SqliteConnection& connection, std::int64_t seq);
    // The first limit completed snapshots with a non-empty root tree and a seq above afterSeq, seq
    // ascending (seq is the table's own key, so no index decides). A database whose snapshots lack
    // is_windows or case_sensitive fails with InvalidOperationError "Manifest DB schema is missing
    // required snapshot columns." when it has such a snapshot.
    static std::vector<ManifestSnapshotRoot> ReadCompletedSnapshotRoots(SqliteConnection& connection,
                                                                        const ManifestDbSchemaInfo& schema,
                                                                        std::int64_t afterSeq, std::int64_t limit,
                                                                        const CancellationToken& token = {});
    // The tombstones with a root tree (in a database without snapshot_tombstones, the rows of
    // status deleted).
    static ManifestDeletedSnapshotStats ReadDeletedSnapshotStats(SqliteConnection& connection);
    // Whether the table itself (no index) holds a row of space: any row, or with exceptDeleted one
    // whose status is not deleted (which needs the status column: SQLite's "no such column" error
    // without it).
    static bool HasSnapshotRowOfSpace(SqliteConnection& connection, const std::string& space, bool exceptDeleted);
    // The number of rows of space, any status.
    static std::int64_t CountSnapshotRowsOfSpace(SqliteConnection& connection, const std::string& space);

    // ---- Content chunk lists ---------------------------------------------------------------------

    // The chunk rows of one content in ord order (ords not checked). A blank hash fails with
    // ArgumentNullError("contentHash") at the first Next().
    ManifestRowStream<ManifestContentChunkRow> EnumerateContentChunks(std::string contentHash,
                                                                      CancellationToken token = {});
    // The chunk ids of many distinct contents, read 512 hashes per statement. Contents without chunk
    // rows are absent. A gap in ords fails with InvalidDataError "Invalid manifest DB state:
    // non-contiguous content_chunks ord. content_hash='<h>', expected=<e>, got=<g>.".
    std::unordered_map<std::string, std::vector<std::string>> ReadContentChunkIdsByContentHashes(
        const std::vector<std::string>& uniqueContentHashes, const CancellationToken& token = {});
    // As ReadContentChunkIdsByContentHashes, with each chunk's ord and recorded length.
    std::unordered_map<std::string, std::vector<ManifestContentChunkRow>> ReadContentChunksByContentHashes(
        const std::vector<std::string>& uniqueContentHashes, const CancellationToken& token = {});

    // ---- Tree payloads and walks -----------------------------------------------------------------

    // The payload of one tree, checked against its hash (loaded from the tree object store when it
    // is external: no more than its row's entry_count allows), or nothing when the database has no
    // such tree (or no payload column).
    std::optional<std::vector<std::uint8_t>> ReadTreePayload(const std::string& treeHash,
                                                             const CancellationToken& token = {});
    // Every entry below rootTreeHash, restricted to selection: a tree's entries together in payload
    // order, a folder's row before its contents, folders visited last-listed first. Entry names that
    // are empty, "." or "..", that contain '/' or NUL (or '\' in a tree that is not case-sensitive),
    // and nesting deeper than kMaxTreeDepth fail with InvalidDataError. Payloads stay cached for a
    // subtree met again up to payloadCacheBytes (a walk that needs its memory to stay flat however
    // large the folders are gives less than the usual 32 MiB).
    ManifestRowStream<ManifestTreeEntryRow> EnumerateTreeEntries(
        std::string rootTreeHash, bool caseSensitive, ManifestDbSelection selection = {},
        CancellationToken token = {}, std::int32_t payloadCacheBytes = TreePayloadLruCache::kWalkMaxBytes);
    ManifestRowStream<ManifestDirRow> EnumerateDirsFromTree(std::int64_t seq, ManifestDbSelection selection = {},
                                                            CancellationToken token = {});
    ManifestRowStream<ManifestSymlinkRow> EnumerateSymlinksFromTree(std::int64_t seq,
                                                                    ManifestDbSelection selection = {},
                                                                    CancellationToken token = {});
    ManifestRowStream<ManifestFileRow> EnumerateFilesFromTree(std::int64_t seq, ManifestDbSelection selection = {},
                                                              CancellationToken token = {});
    // Every tree hash the snapshot's root reaches, each once, the root first.
    ManifestRowStream<std::string> EnumerateReachableTreeHashes(std::int64_t seq, CancellationToken token = {});
    ManifestRowStream<std::string> EnumerateReachableTreeHashesFromRoot(std::string rootTreeHash,
                                                                        CancellationToken token = {});
    // Reads every tree rootTreeHash reaches that visited does not cover yet (ManifestVisitedTrees.h),
    // each once, with the checks of EnumerateTreeEntries (names by caseSensitive, the depth limit):
    // onEntry gets each entry of such a tree in payload order, then onTree its hash, once the
    // whole payload is read and checked; the tree is then added to visited. A tree visited covers
    // is not read, nor what lies below it. Blocks; the callbacks run on the calling thread and may
    // throw, which ends the walk. Unlike the streams, the arguments are checked at once: a blank
    // root throws ArgumentError ("rootTreeHash").
    void VisitNewTrees(const std::string& rootTreeHash, bool caseSensitive, ManifestVisitedTrees& visited,
                       const std::function<void(const TreePayloadCodec::TreeEntry& entry)>& onEntry,
                       const std::function<void(const std::string& treeHash)>& onTree,
                       const CancellationToken& token = {});

    // Whether an entry is selected: everything for an empty selection; a non-folder equal to a
    // Files element; any entry equal to or below a Dirs element. Exact or ignoring case.
    static bool SelectionMatches(std::string_view relativePath, const ManifestDbSelection& selection,
                                 bool caseSensitive, bool isFolder);
    // Whether a walk must descend into a folder to reach selected entries.
    static bool ShouldTraverseDir(std::string_view folderPath, const ManifestDbSelection& selection,
                                  bool caseSensitive);

    // ---- File enumeration for diffs and older databases -------------------------------------------

    // Every file, then every symbolic link, of snapshot seq: from its tree on a database with tree
    // payloads, else from the per-snapshot tables files and symlinks.
    ManifestRowStream<ManifestDiffEntryRow> EnumerateFilesAndSymlinksForDiff(std::int64_t seq,
                                                                             ManifestDbSelection selection,
                                                                             bool caseSensitive,
                                                                             CancellationToken token = {});
    // Folders and files of snapshot seq from the per-snapshot tables dirs and files.
    ManifestRowStream<ManifestDirRow> EnumerateDirs(std::int64_t seq, ManifestDbSelection selection, bool ignoreCase,
                                                    CancellationToken token = {});
    ManifestRowStream<ManifestFileRow> EnumerateFiles(std::int64_t seq, ManifestDbSelection selection,
                                                      bool ignoreCase, CancellationToken token = {});

    // "SELECT path[, extra] FROM <table> WHERE seq = $seq<filter> ORDER BY <key>;". table and
    // extraColumns are fixed texts of the reader, never outside input.
    static BuiltSql BuildSelectPathsSql(std::string_view table, bool hasKey, const ManifestDbSelection& selection,
                                        bool ignoreCase, std::string_view extraColumns = {});
    // " AND (...)" testing the key column against the selection (empty text for an empty
    // selection). Values travel only as the parameters appended to parameters ($fpN, $dpN).
    static std::string BuildWhereClause(bool hasKey, const ManifestDbSelection& selection, bool ignoreCase,
                                        std::string_view alias,
                                        std::vector<std::pair<std::string, std::string>>& parameters);

private:
    friend class ManifestTreeSource;

    // The tree walk behind EnumerateFilesAndSymlinksForDiff on a database with tree payloads; it
    // takes over the connection already opened.
    ManifestRowStream<ManifestDiffEntryRow> EnumerateDiffRowsFromTree(SqliteConnection connection, std::int64_t seq,
                                                                      ManifestDbSelection selection,
                                                                      bool caseSensitive, CancellationToken token);
    // An external tree from the tree object store, checked against its hash: as a stream (at its
    // end), or loaded whole (also bounded by the entry count of its row).
    std::unique_ptr<IReadStream> OpenExternalTreeStream(const std::string& treeHash);
    std::vector<std::uint8_t> LoadExternalTree(const std::string& treeHash, std::int64_t entryCount,
                                               const CancellationToken& token);

    // A connection for one batch read: an idle one kept from an earlier batch (its page cache still
    // warm), else a new one; handed back with KeepIdleConnection when the read succeeded.
    SqliteConnection TakeConnection(const CancellationToken& token) const;
    void KeepIdleConnection(SqliteConnection connection) const noexcept;

    static constexpr std::size_t kMaxIdleConnections = 4;

    std::string m_dbPath;

    mutable std::mutex m_idleMutex;  // guards m_idle
    mutable std::vector<SqliteConnection> m_idle;
    mutable std::mutex m_mutex;  // guards m_schema and m_treeStore
    std::optional<ManifestDbSchemaInfo> m_schema;
    std::shared_ptr<ZstdTreeObjectStore> m_treeStore;
};

} // namespace kavel
