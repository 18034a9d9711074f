#pragma once
// Keeps repair.db in step with a space rename: the repair sets of the old space move to the new
// name, and each set's source fingerprint, which names the space, is computed again for it (chunk
// ids from the set's chunk rows, raw lengths from the group members they point at). Without a
// repair.db nothing happens; a repair.db of another schema version is left alone.
//
// Idempotent: a second call (a recovery completing an interrupted rename) finds no set of the old
// name and changes nothing. All rows change in one transaction, which begins with the check of the
// repair tables against their indexes (RepairDbSchema::RequireTablesWhole): the sets of the space
// and their chunk rows and members are found through them.

#include <cstdint>
#include <string>

#include "core/Common/Base/Cancellation.h"

namespace kavel {

class RepairSpaceRename {
public:
    // Returns the number of sets moved. The check's InvalidDataError and errors of SQLite
    // propagate (nothing is changed then).
    static std::int64_t RenameSpace(const std::string& workspaceRoot, const std::string& oldName,
                                    const std::string& newName);
    // The same check alone, for a rename to make before it moves anything (nothing without a
    // repair.db of the current version). Throws as RepairDbSchema::RequireTablesWhole.
    static void RequireTablesWhole(const std::string& workspaceRoot, const CancellationToken& token);
};

} // namespace kavel
