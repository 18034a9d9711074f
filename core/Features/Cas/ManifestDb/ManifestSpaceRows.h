#pragma once
// The statements that move a space's rows to another space name inside a write transaction the
// caller holds on its connection: every snapshots row of the space, and its tombstones where the
// database has that table, get the new name and the snapshot folder path under it
// (".kavel/snapshots/<new>/<snapshot id>"). SQLite's errors reach the caller.

#include <cstdint>
#include <string>

#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

class ManifestSpaceRows {
public:
    // Renames the rows of oldName to newName; the number of snapshots rows it changed.
    static std::int64_t Rename(SqliteConnection& connection, const std::string& oldName, const std::string& newName);
};

} // namespace kavel
