#pragma once
// Keeps repair.db in step with a space rename: the repair sets of the old space move to the new
// name, and each set's source fingerprint, which names the space, is computed again for it (chunk
// ids from the set's chunk rows, raw lengths from the group members they point at). Without a
// repair.db nothing happens; a repair.db of another schema version is left alone.
//
// Idempotent: a second call (a recovery completing an interrupted rename) finds no set of the old
// name and changes nothing. All rows change in one transaction.

#include <cstdint>
#include <string>

namespace kavel {

class RepairSpaceRename {
public:
    // Returns the number of sets moved. Errors of SQLite propagate (nothing is changed then).
    static std::int64_t RenameSpace(const std::string& workspaceRoot, const std::string& oldName,
                                    const std::string& newName);
};

} // namespace kavel
