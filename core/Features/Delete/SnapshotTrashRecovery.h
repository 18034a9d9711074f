#pragma once
// Heals deletions that were interrupted between moving a snapshot folder into the trash and
// committing its manifest change: the folder is in .kavel/tmp/trash/<space>/<id>[_<32 hex>]/
// snapshot-dir while the snapshot's row is still in snapshots. Such a folder goes back to
// .kavel/snapshots/<space>/<id> when that place is free, or holds only what a move that had to copy
// the folder into the trash left there when it was cut short once its copy was whole: the folder
// not yet marked, or what was left of it (posix::IsMoveRemainder; removed first). Otherwise it
// stays in the trash and is reported as live, so that nothing removes it. A trash root whose id a
// row of another space holds, or that a row's snapshot_root_rel names, is live too. Callers run
// ManifestTablesCheck first; a deletion of one snapshot, whose OwnRows asks only the checked key
// lookup, runs ManifestRowsCheck for the rows it reads. Which names are asked is the caller's
// choice (Names):
//   - All: every name of every row, read from the tables themselves (ManifestSnapshotNames), for
//     garbage collection, which removes the trash roots no name keeps live;
//   - OwnRows: for each trash root only its own row, looked up by itself through the (space,
//     snapshot_id) key and checked against the table (ManifestSnapshotKeyLookup), for a deletion,
//     which only puts back what it can: a root its own row does not claim stays where it is, for gc.
//     Its cost grows with the trash, not with the history.
// Runs under the repository lock; never follows a symbolic link found in the trash.

#include <string>
#include <vector>

namespace kavel {

class SnapshotTrashRecovery {
public:
    enum class Names { All, OwnRows };

    struct Result {
        int Restored = 0;                            // folders moved back
        std::vector<std::string> LiveTrashRoots;     // trash roots whose snapshot row still exists
    };

    // One interrupted deletion: its snapshot's row still exists while its folder lies in the trash.
    struct Interrupted {
        std::string Space;
        std::string SnapshotId;
        std::string TrashRoot;     // .kavel/tmp/trash/<space>/<id>[_<32 hex>]
        std::string StagedFolder;  // <trash root>/snapshot-dir
        std::string Target;        // .kavel/snapshots/<space>/<id>; empty for names no folder can have
        bool CanMoveBack = false;  // the staged folder is there and its place is free (or a move's rest)
    };

    // Throws only when manifest.db exists but cannot be read (then no trash root is known to be
    // safe to delete). Without manifest.db nothing is live.
    static Result HealInterruptedDeletes(const std::string& workspaceRoot, Names which);

    // The interrupted deletions that HealInterruptedDeletes would find, changing nothing (for a dry
    // run that must plan as if they had been put back). Errors as HealInterruptedDeletes.
    static std::vector<Interrupted> FindInterruptedDeletes(const std::string& workspaceRoot, Names which);
};

} // namespace kavel
