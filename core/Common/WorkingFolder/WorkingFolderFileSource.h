#pragma once
// The depth-first walk of a working folder. It skips the metadata folder ".kavel" directly in a
// walked workspace root, and, at any depth, a folder ".kavel" that holds another workspace's store
// (PathProbe::HoldsWorkspaceStore); any other entry named ".kavel" is walked like the rest. It
// applies an ignore filter while walking (ignored folders are not even listed unless the filter's
// traversal hint asks for it), and never follows a symbolic link.
//
// Classification of each listed entry (from lstat; folders from the listing's type when known):
//   symbolic link      SymlinkDirectory / SymlinkFile by the kind of its target, SymlinkUnknown
//                      when the target is missing or cannot be examined; never entered
//   folder             RealDirectory, walked unless ignored
//   regular file       RegularFile with size and last-write time (also with several hard links)
//   FIFO, socket,      SpecialFile with SpecialKind "fifo", "socket", "char_device",
//   devices            "block_device" (never opened)
//   name not UTF-8     SpecialFile with SpecialKind "invalid_utf8_name" (a folder is not entered)
// Entries that vanish between listing and examination are left out.
//
// With boundary markers the stream opens with the root's "__dir_enter" marker and ends with its
// "__dir_exit" marker; between a folder's markers come its own entries in listing order, then the
// marker-framed blocks of its sub-folders, the last listed first. Without markers the entries
// come in the same order. No recursion: an explicit stack keeps deep trees safe.

#include <optional>
#include <string>
#include <string_view>

#include "core/Common/WorkingFolder/IWorkingFolderFileSource.h"
#include "core/Common/Workspace/IPathIgnoreFilter.h"

namespace kavel {

// What the walked folder is: the root of a workspace (its ".kavel" is always the workspace's own)
// or a folder inside one.
enum class WalkedFolder { WorkspaceRoot, InsideWorkspace };

class WorkingFolderFileSource final : public IWorkingFolderFileSource {
public:
    // filter may be null (nothing ignored). The non-owning form requires the filter to outlive the
    // source. A blank rootDirectory: ArgumentNullError naming rootDirectory.
    WorkingFolderFileSource(std::string_view rootDirectory, PathIgnoreFilterPtr filter, bool emitDirectoryBoundaries,
                            WalkedFolder walked = WalkedFolder::WorkspaceRoot);
    WorkingFolderFileSource(std::string_view rootDirectory, const IPathIgnoreFilter* filter, bool emitDirectoryBoundaries);
    WorkingFolderFileSource(std::string_view rootDirectory, std::nullptr_t, bool emitDirectoryBoundaries)
        : WorkingFolderFileSource(rootDirectory, PathIgnoreFilterPtr(), emitDirectoryBoundaries) {}

    void EnumerateEntries(const WorkingFolderEntryVisitor& visitor, const CancellationToken& token) const override;

    const std::string& RootDirectory() const noexcept { return m_root; }

    // The logical path of a full path below the root ("" for the root itself). A path outside the
    // root: IoError "Failed to compute relative path. Root='<root>', Path='<path>'".
    std::string ToLogicalPathOrThrow(std::string_view fullPath) const;

    // Classifies one path the same way as the walk, without consulting a filter; nothing when it
    // does not exist. Blank arguments: ArgumentNullError naming them.
    static std::optional<WorkingFolderEntry> ProbeSingleEntry(std::string_view logicalPath, std::string_view physicalPath);
    // A boundary marker ("__dir_exit" when exit is set, else "__dir_enter").
    static WorkingFolderEntry CreateDirectoryBoundaryEntry(std::string_view logicalPath, std::string_view physicalPath,
                                                           bool exit);
    // The link's target text; nothing when it cannot be read or is empty.
    static std::optional<std::string> TryGetLinkTarget(const std::string& path);

private:
    class Walk;

    std::string m_root;  // full path, no trailing '/' (except "/")
    PathIgnoreFilterPtr m_ownedFilter;
    const IPathIgnoreFilter* m_filter;  // never null
    bool m_emitDirectoryBoundaries;
    WalkedFolder m_walked;
};

} // namespace kavel
