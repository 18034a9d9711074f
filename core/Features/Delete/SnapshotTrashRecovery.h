#pragma once
// Heals deletions that were interrupted between moving a snapshot folder into the trash and
// committing its manifest change: the folder is in .kavel/tmp/trash/<space>/<id>[_<32 hex>]/
// snapshot-dir while the snapshot's row is still in snapshots. Such a folder goes back to
// .kavel/snapshots/<space>/<id> when that place is free; otherwise it stays in the trash and is
// reported as live, so that nothing removes it. Runs under the repository lock; never follows a
// symbolic link found in the trash.

#include <string>
#include <vector>

namespace kavel {

class SnapshotTrashRecovery {
public:
    struct Result {
        int Restored = 0;                            // folders moved back
        std::vector<std::string> LiveTrashRoots;     // trash roots whose snapshot row still exists
    };

    // Throws only when manifest.db exists but cannot be read (then no trash root is known to be
    // safe to delete). Without manifest.db nothing is live.
    static Result HealInterruptedDeletes(const std::string& workspaceRoot);
};

} // namespace kavel
