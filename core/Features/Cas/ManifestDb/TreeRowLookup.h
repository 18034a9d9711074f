#pragma once
// The one lookup of a tree's row in the `trees` table of manifest.db. Every reader of tree payloads
// finds its rows here (the manifest reader's walks and single reads, the save's previous-snapshot
// index, the fuse merge, the fast snapshot comparison and the desktop program's store), so no
// inline payload reaches a decoder before it has been checked against its tree hash. The payload of
// an external tree (an empty payload in its row) lives in the tree object store, whose reads check
// it the same way (ZstdTreeObjectStore).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

class TreeRowLookup {
public:
    // A tree's row.
    struct Row {
        std::vector<std::uint8_t> Payload;  // empty for an external tree
        std::int64_t EntryCount = 0;        // 0 when the row has none
        bool IsExternal() const noexcept { return Payload.empty(); }
    };

    // Prepares the lookup on connection (which must outlive this object and have the columns
    // trees.payload and trees.entry_count).
    explicit TreeRowLookup(SqliteConnection& connection);

    // The row of treeHash; nothing when there is none or its payload is NULL. An inline payload that
    // is not the payload its hash names throws InvalidDataError "Tree payload does not match
    // tree_hash='<hash>'.". Holds no read lock between calls. One caller at a time.
    std::optional<Row> Find(const std::string& treeHash);

private:
    SqliteStatement m_statement;
};

} // namespace kavel
