#pragma once
// Empties the workspace's temporary folder .kavel/tmp after a garbage collection has marked, while
// keeping what other operations need to finish or undo an interrupted run:
//   space-rename.journal                  kept
//   restore-stash/, restore-moved/        every file kept (a live restore's stash and journal)
//   repair/rollback/                      every file kept (staged repair deletions)
//   repair-run/<run>/                     every file kept while the run's write-phase marker is
//                                         there (the phase may not have finished); otherwise only
//                                         its quarantine/ (the replaced originals) is kept
//   this run's folder                     kept, wherever it stands now (by its device and inode:
//                                         another program may have moved it or the gc folder)
//   trash/<space>/<root>                  removed, except the live roots given
// Everything else is removed; folders left empty inside the kept areas are removed too. No
// symbolic link met anywhere is followed: a link is removed as a link (inside a kept area it is
// kept as an entry). Best effort: failures leave entries in place.

#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Fs/SafeFs.h"

namespace kavel {

class GcTempFolderCleaner {
public:
    // keep: the folder of the run that clears.
    static void Clear(const std::string& workspaceRoot, const std::optional<SafeFs::FolderId>& keep,
                      const std::vector<std::string>& liveTrashRoots, const CancellationToken& token);
};

} // namespace kavel
