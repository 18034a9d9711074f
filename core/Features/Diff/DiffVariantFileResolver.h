#pragma once
// Looks one workspace-relative path up on a resolved side, and decides whether two looked-up entries
// can be compared.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Diff/DiffVariantFileEntry.h"
#include "core/Features/Diff/DiffVariantRef.h"

namespace kavel {

class DiffVariantFileResolver {
public:
    DiffVariantFileResolver() = delete;

    // logicalPath: a normalised workspace-relative path. Working-folder sides are answered by
    // ResolveWorkingFile, snapshot sides by ResolveSnapshotFile.
    static DiffVariantFileEntry Resolve(const std::string& workspaceRoot, const DiffVariantRef& side,
                                        const std::string& logicalPath, const CancellationToken& cancel);

    // The item at root/logicalPath. Throws DiffVariantUserException "Path escapes workspace: <path>"
    // when the path, or a symbolic link among its ancestors, leads out of the workspace. Symbolic
    // links and other non-regular files are reported as special; a folder (also through a link) as a
    // directory.
    static DiffVariantFileEntry ResolveWorkingFile(const std::string& workspaceRoot, const DiffVariantRef& side,
                                                   const std::string& logicalPath);

    // The regular file stored at logicalPath in the side's snapshot (matched with the snapshot's
    // case rule); folders and links read as missing.
    static DiffVariantFileEntry ResolveSnapshotFile(const DiffVariantRef& side, const std::string& logicalPath,
                                                    const CancellationToken& cancel);

    // Both sides looked up for a typed path, read by the rule of every typed path
    // (TypedSnapshotPaths::ResolveNormalized over the sides that can hold a name with '\': the
    // working folder, a snapshot with case-sensitive names). path receives the path used. The
    // reading's refusals (ScopedLogicalPath::Normalize) are thrown.
    static std::pair<DiffVariantFileEntry, DiffVariantFileEntry> ResolveTyped(
        const std::string& workspaceRoot, const DiffVariantRef& left, const DiffVariantRef& right,
        std::string_view typed, std::string& path, const CancellationToken& cancel);

    // Nothing when both entries are regular files that can be compared; otherwise the reason
    // ("file not found on right side: <path>", ...). A missing side is reported before a folder or
    // special file on the other side.
    static std::optional<std::string> ValidateComparableFiles(const DiffVariantFileEntry& left,
                                                              const DiffVariantFileEntry& right,
                                                              const std::string& logicalPath);
};

} // namespace kavel
