#pragma once
// Quiet looks at what stands at a path, for code that only needs a yes or a no, or where a path
// really leads.

#include <string>

namespace kavel {

class PathProbe {
public:
    // True when path names a folder itself (a link to a folder is not one); false when it does not
    // or cannot be examined.
    static bool IsDirectoryNoFollow(const std::string& path) noexcept;

    // True when folder holds the metadata of a workspace that has saved: its ".kavel" folder holds
    // "store/manifests/manifest.db", with every folder on the way a real folder (no link is
    // followed). False when not, or when it cannot be examined. A workspace made inside another
    // keeps its metadata to itself: the outer one never saves, restores or extracts into it.
    static bool HoldsWorkspaceStore(const std::string& folder) noexcept;

    // The real location of an absolute path: its deepest existing ancestor with every link resolved
    // (realpath), followed by the rest of the path; the path unchanged when no ancestor resolves.
    static std::string RealPathOfDeepestAncestor(const std::string& absolutePath);
};

} // namespace kavel
