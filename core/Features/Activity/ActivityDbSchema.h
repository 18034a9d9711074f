#pragma once
// The schema guard of activity.db: creates the version-1 layout and checks the schema version.

#include <cstdint>
#include <string>

namespace kavel {

class ActivityDbSchema {
public:
    // Stored on disk: SQLite's user_version of the layout below.
    static constexpr std::int64_t kSchemaVersion = 1;
    static constexpr const char* kZeroHash = "0000000000000000000000000000000000000000000000000000000000000000";
    // The tables: one row per logged run, and the key/value facts of the log (ActivityDb::kMeta*).
    static constexpr const char* kEntriesTable = "activity_entries";
    static constexpr const char* kMetaTable = "activity_meta";

    // Creates the parent folder, the file and the version-1 schema as needed. A file whose user
    // version is neither 0 nor 1 is left exactly as it is: its version is read before anything is
    // written to it (not even the journal mode is set).
    static void Ensure(const std::string& activityDbPath);
    // True when the file exists and its user version is 1.
    static bool IsCurrentExisting(const std::string& activityDbPath);
    // True when the file exists and was given a user version (1, or another kavel's), read from the
    // file as it stands and without SQLite's companion files, which a read-only connection makes
    // and leaves behind: so false as well when a rollback journal stands beside it (an unfinished
    // write, which the next connection that may write completes). A write-ahead log is left
    // unread: a workspace in use keeps its newest writes there. Only reads.
    static bool HasVersionAsStored(const std::string& activityDbPath);
    // Throws FileNotFoundError "Activity DB not found." when the file is missing and InvalidDataError
    // "Activity DB schema version is not supported: <path>" for another version.
    static void RequireCurrentExisting(const std::string& activityDbPath);

private:
    static void RequirePath(const std::string& activityDbPath);
};

} // namespace kavel
