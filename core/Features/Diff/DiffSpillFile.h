#pragma once
// Names and creation of the diff's spill files in the system temporary folder. Each file is
// created new (O_EXCL, never through an existing name or link) with mode 0600, belongs to one
// diff and is deleted by its owner.

#include <string>
#include <string_view>

#include "core/Common/Posix/Posix.h"

namespace kavel {

class DiffSpillFile {
public:
    DiffSpillFile() = delete;

    // <temp folder>/<prefix><32 lower-case hex digits of a new GUID><extension>
    static std::string NewTempPath(std::string_view prefix, std::string_view extension);
    // Creates path new, readable and writable by the owner only. A temporary folder that is missing
    // (or not a folder) is an IoError MissingFolderMessage: a setting of the machine to put right,
    // not a missing snapshot or file of the workspace.
    static posix::UniqueFd CreateExclusive(const std::string& path);
    // "The temporary folder '<folder of path>' is missing or not a folder; set TMPDIR to a folder
    // that kavel can write to."
    static std::string MissingFolderMessage(const std::string& path);
};

} // namespace kavel
