#pragma once
// One side of a diff as the diff command names it: a completed snapshot (its manifest and seq) or
// the working folder. A working-folder side keeps its walk source; its stream is made when the
// comparison starts (with the final options).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/Common/WorkingFolder/IWorkingFolderFileSource.h"

namespace kavel {

enum class DiffSideKind { Snapshot = 0, WorkingFolder = 1 };

struct DiffSide {
    std::optional<std::string> ManifestDbPath;
    std::shared_ptr<const IWorkingFolderFileSource> WorkingFolder;
    std::int64_t SnapshotSeq = 0;
    DiffSideKind Kind = DiffSideKind::Snapshot;
    bool CaseSensitive = false;
};

} // namespace kavel
