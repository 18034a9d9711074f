#pragma once
// A walk of one sub-folder of a workspace whose entries carry workspace-relative logical paths
// (the scope prefix in front). The workspace's ignore rules see workspace-relative paths through
// PrefixedPathIgnoreFilter, which offers no traversal hint, so a folder the rules ignore is never
// entered. Optionally yields the scope folder itself first as a RealDirectory entry. The scope
// folder is never the workspace root, so an entry ".kavel" in it is the user's, unless it holds
// another workspace's store (then it is left out, as at any depth).

#include <string>
#include <string_view>

#include "core/Common/WorkingFolder/WorkingFolderFileSource.h"
#include "core/Common/Workspace/IPathIgnoreFilter.h"

namespace kavel {

class ScopedWorkingFolderFileSource final : public IWorkingFolderFileSource {
public:
    // Asks inner about prefix + "/" + path (the path alone for an empty prefix, the prefix alone
    // for an empty path). A null inner: ArgumentNullError naming inner.
    class PrefixedPathIgnoreFilter final : public IPathIgnoreFilter {
    public:
        PrefixedPathIgnoreFilter(PathIgnoreFilterPtr inner, std::string prefix);
        bool IsIgnored(std::string_view path, IgnorePathKind kind) const override;
        std::string Prefix(std::string_view path) const;

    private:
        PathIgnoreFilterPtr m_inner;
        std::string m_prefix;
    };

    // physicalRootDirectory: the scope folder on disk (made absolute); logicalPrefix: its
    // workspace-relative path (leading and trailing '/' removed; a '\' is a name character, as in
    // the names below it); workspaceIgnore: the workspace's filter. Blank root or null filter:
    // ArgumentNullError naming it.
    ScopedWorkingFolderFileSource(std::string_view physicalRootDirectory, std::string_view logicalPrefix,
                                  PathIgnoreFilterPtr workspaceIgnore, bool emitDirectoryBoundaries,
                                  bool includeRootEntry);

    void EnumerateEntries(const WorkingFolderEntryVisitor& visitor, const CancellationToken& token) const override;

    const std::string& LogicalPrefix() const noexcept { return m_prefix; }

private:
    std::string m_root;
    std::string m_prefix;
    PathIgnoreFilterPtr m_workspaceIgnore;
    bool m_includeRootEntry;
    WorkingFolderFileSource m_inner;
};

} // namespace kavel
