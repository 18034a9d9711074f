#include "core/Features/Activity/ActivityDbSchema.h"

#include <chrono>
#include <thread>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

// Stored on disk: the version-1 layout, shared with the desktop program's reader.
constexpr const char* kCreateSchemaSql =
    "CREATE TABLE IF NOT EXISTS activity_entries ("
    "id TEXT PRIMARY KEY, "
    "started_utc_ticks INTEGER NOT NULL, "
    "ended_utc_ticks INTEGER NOT NULL, "
    "duration_ms INTEGER NOT NULL, "
    "command_line TEXT NOT NULL, "
    "result TEXT NOT NULL, "
    "exit_code INTEGER NOT NULL, "
    "error_message TEXT NULL, "
    "prev_hash TEXT NOT NULL, "
    "entry_hash TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ix_activity_entries_started_id "
    "ON activity_entries(started_utc_ticks DESC, id DESC);"
    "CREATE TABLE IF NOT EXISTS activity_meta ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL);";

std::string ParentFolder(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr auto kWalSwitchPatience = std::chrono::milliseconds(5000);

// The switch to write-ahead logging needs the file to itself. SQLite gives up at once, without
// waiting out the busy time-out, when another connection reads it meanwhile (as a concurrent
// initialiser does), so the switch is tried again for as long as the busy time-out would wait.
void SwitchToWal(SqliteConnection& connection) {
    const auto deadline = std::chrono::steady_clock::now() + kWalSwitchPatience;
    for (;;) {
        try {
            connection.Execute("PRAGMA journal_mode=WAL;");
            return;
        } catch (const SqliteError& error) {
            const int primary = error.Code() & 0xFF;
            if ((primary != kSqliteBusy && primary != kSqliteLocked) || std::chrono::steady_clock::now() >= deadline) {
                throw;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

void ActivityDbSchema::RequirePath(const std::string& activityDbPath) {
    if (TextUtil::IsBlank(activityDbPath)) {
        throw ArgumentError("Activity DB path must not be null or empty.", "activityDbPath");
    }
}

void ActivityDbSchema::Ensure(const std::string& activityDbPath) {
    RequirePath(activityDbPath);
    const std::string parent = ParentFolder(activityDbPath);
    if (!parent.empty()) posix::MakeDirectories(parent, 0755, posix::FlushNewEntry);
    SqliteConnection connection = SqliteConnection::Open(activityDbPath, SqliteOpenMode::ReadWriteCreate);
    connection.SetBusyTimeout(5000);
    // The version first: a file of an unknown version must not even get the journal mode changed.
    const std::int64_t version = connection.QueryInt64("PRAGMA user_version;").value_or(0);
    if (version != 0 && version != kSchemaVersion) return;
    SwitchToWal(connection);
    connection.Execute(kCreateSchemaSql);
    // Written only when it changes: on a current file the guard then writes nothing at all.
    if (version != kSchemaVersion) connection.Execute("PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";");
}

bool ActivityDbSchema::IsCurrentExisting(const std::string& activityDbPath) {
    RequirePath(activityDbPath);
    if (!posix::Lstat(activityDbPath)) return false;
    SqliteConnection connection = SqliteConnection::Open(activityDbPath, SqliteOpenMode::ReadOnly);
    connection.SetBusyTimeout(5000);
    return connection.QueryInt64("PRAGMA user_version;").value_or(0) == kSchemaVersion;
}

bool ActivityDbSchema::HasVersionAsStored(const std::string& activityDbPath) {
    RequirePath(activityDbPath);
    if (!posix::Lstat(activityDbPath) || posix::Lstat(activityDbPath + "-journal")) return false;
    // Read as stored where nothing beside it holds commits; in a workspace in use (its newest rows in
    // the write-ahead log, a writer's -shm index beside it) SQLite's read-only open reads the log too.
    SqliteConnection connection = SqliteConnection::Open(activityDbPath, SqliteOpenMode::ReadOnlyAsStored);
    return connection.QueryInt64("PRAGMA user_version;").value_or(0) != 0;
}

void ActivityDbSchema::RequireCurrentExisting(const std::string& activityDbPath) {
    RequirePath(activityDbPath);
    if (!posix::Lstat(activityDbPath)) throw FileNotFoundError("Activity DB not found.");
    if (!IsCurrentExisting(activityDbPath)) {
        throw InvalidDataError("Activity DB schema version is not supported: " + activityDbPath);
    }
}

} // namespace kavel
