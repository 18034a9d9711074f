#pragma once
// activity.db: the hash-chained log of kavel runs of one workspace. Each operation opens its own
// connection(s) and closes them when it ends; writers take SQLite's write lock at once
// (BEGIN IMMEDIATE) and every connection waits up to 5,000 ms for a lock held elsewhere, so several
// kavel processes may write the log at the same time.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Activity/ActivityClearResult.h"
#include "core/Features/Activity/ActivityEntry.h"
#include "core/Features/Activity/ActivityPruneResult.h"
#include "core/Features/Activity/ActivitySettings.h"
#include "core/Features/Activity/ActivityStatus.h"

namespace kavel {

enum class ActivityDbOpenMode {
    ReadWriteCreate = 0,
    ReadWrite = 1,
    ReadOnly = 2,
};

class ActivityDb {
public:
    // Stored on disk: the meta keys of "activity_meta".
    static constexpr const char* kMetaEpoch = "activity_epoch";
    static constexpr const char* kMetaHeadId = "head_id";
    static constexpr const char* kMetaHeadHash = "head_hash";
    static constexpr const char* kMetaRetainedFromId = "retained_from_id";
    static constexpr const char* kMetaRetainedFromPrevHash = "retained_from_prev_hash";
    static constexpr const char* kMetaPrunedUntil = "pruned_until_utc_ticks";
    static constexpr int kBusyTimeoutMs = 5000;

    // Takes the previous hash and returns the complete entry to store.
    using EntryFactory = std::function<ActivityEntry(const std::string& prevHash)>;

    // Throws ArgumentError for a blank root, ArgumentOutOfRangeError for an unknown mode; for
    // ReadWrite and ReadOnly, FileNotFoundError when the file is missing and InvalidDataError when its
    // schema version is not 1; IoError when a path component below the root is a link.
    ActivityDb(const std::string& workspaceRoot, ActivityDbOpenMode openMode);

    const std::string& WorkspaceRoot() const { return m_workspaceRoot; }
    const std::string& DatabasePath() const { return m_databasePath; }

    // Creates the file, the schema and the missing meta keys; never moves the head or the epoch.
    // Throws InvalidDataError (and writes nothing) when the file has another schema version.
    void EnsureInitialized(const CancellationToken& token = {});

    // Appends one entry in one IMMEDIATE transaction: reads the head hash, calls the factory with it,
    // inserts the row, moves the head and, with settings whose PruneOnAppend is set, prunes. Nothing is
    // stored when any step fails; the error reaches the caller.
    void AppendEntry(const EntryFactory& createEntry, const CancellationToken& token,
                     const std::optional<ActivitySettings>& settings);

    // Newest first; since inclusive, until exclusive.
    std::vector<ActivityEntry> ListEntries(int skip, int limit, std::optional<std::int64_t> sinceUtcTicks,
                                           std::optional<std::int64_t> untilUtcTicks,
                                           const CancellationToken& token = {});
    // Every entry in the order the entries were appended, which is the order the chain links them
    // (a run that started later may end, and be appended, first).
    std::vector<ActivityEntry> ListEntriesInAppendOrder(const CancellationToken& token = {});
    std::optional<ActivityEntry> GetEntryByIndex(int index, const CancellationToken& token = {});
    std::vector<ActivityEntry> FindEntriesByIdOrPrefix(const std::string& selector, int limit,
                                                       const CancellationToken& token = {});
    // The row count and the meta keys of one commit (one read).
    ActivityStatus GetStatus(const ActivitySettings& settings, const CancellationToken& token = {});
    // The status and every entry in append order, of one commit: what the chain's verification
    // compares, which an append between two reads would make disagree.
    struct Chain {
        ActivityStatus Status;
        std::vector<ActivityEntry> Entries;
    };
    Chain ReadChain(const ActivitySettings& settings, const CancellationToken& token = {});

    // Retention (age, then count, then size) in a transaction of its own; after removing rows the
    // write-ahead log is truncated and the file compacted.
    ActivityPruneResult Prune(const ActivitySettings& settings, const CancellationToken& token = {});
    // Retention on a connection whose write transaction the caller has begun and will end.
    ActivityPruneResult PruneInOpenTransaction(SqliteConnection& connection, const ActivitySettings& settings,
                                               const CancellationToken& token = {});
    // Removes every row and starts a new epoch.
    ActivityClearResult Clear(const CancellationToken& token = {});

    // Sizes of the main file, "-wal" and "-shm" added up (missing or unreadable files count 0).
    std::int64_t GetDatabaseBytes() const noexcept;
    // Bytes the main file's pages in use take: (page_count - freelist_count) x page_size, as seen by
    // the connection (inside its transaction). The size limit is measured with this, because deleting
    // rows never shrinks the file and the "-wal" file grows until a checkpoint.
    static std::int64_t GetDatabaseBytesInUse(SqliteConnection& connection);

    // ---- Reads on a connection the caller opened (the desktop program's read-only reader too) ----
    static std::int64_t CountEntries(SqliteConnection& connection);
    // The value of a meta key; nothing when the key is missing or its value NULL.
    static std::optional<std::string> ReadMeta(SqliteConnection& connection, const char* key);
    // The entries newest first (started descending, then id descending) after the first skip, at
    // most limit of them, started at or after since and before until where given: step the
    // statement and read each row with ReadEntry.
    static SqliteStatement PrepareEntriesNewestFirst(SqliteConnection& connection, int skip, int limit,
                                                     std::optional<std::int64_t> sinceUtcTicks = std::nullopt,
                                                     std::optional<std::int64_t> untilUtcTicks = std::nullopt);
    // The entry of the row a statement of this class stands on; a NULL text reads as empty.
    static ActivityEntry ReadEntry(const SqliteStatement& row);
    // For a reader that takes no NULL for a value: InvalidDataError "NULL in a required activity
    // column." when a column of that row other than error_message is NULL.
    static void RequireValues(const SqliteStatement& row);

    // A new epoch: a version-7 UUID of the current time, lower case with hyphens.
    static std::string CreateEpoch();
    // 36 lower-case characters in 8-4-4-4-12 form.
    static std::string FormatUuid(const std::array<std::uint8_t, 16>& bytes);

private:
    struct DeleteStats {
        std::int64_t Count = 0;
        std::int64_t MaxStartedUtcTicks = 0;
    };

    SqliteConnection Open(const CancellationToken& token) const;
    // The status as connection reads it (the caller's read transaction makes it one commit's).
    ActivityStatus ReadStatus(SqliteConnection& connection, const ActivitySettings& settings) const;
    // Counts the rows that match condition (a WHERE clause with one parameter, bound to value) and the
    // latest start among them, then deletes them; nothing is deleted when none match.
    static DeleteStats DeleteWhere(SqliteConnection& connection, const char* condition, const char* parameter,
                                   std::int64_t value);
    DeleteStats DeleteByRetention(SqliteConnection& connection, std::int64_t cutoffUtcTicks,
                                  const CancellationToken& token);
    DeleteStats DeleteOldest(SqliteConnection& connection, std::int64_t number, const CancellationToken& token);
    void CheckpointTruncate(const CancellationToken& token);
    void Vacuum(const CancellationToken& token);

    std::string m_workspaceRoot;
    std::string m_databasePath;
    ActivityDbOpenMode m_openMode;
};

} // namespace kavel
