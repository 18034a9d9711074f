#pragma once
// Keeps a run that writes below a folder out of the metadata of the workspaces inside it: a folder
// ".kavel" below that folder that holds a workspace's store (PathProbe::HoldsWorkspaceStore). Each
// such folder is judged once, when the run first asks about a path through it, so the run's own
// writes never change the answer. Not thread-safe: one thread asks at a time.

#include <optional>
#include <string>
#include <unordered_map>

namespace kavel {

class NestedWorkspaceGuard {
public:
    // root: the full path of the folder the run writes below ("/" for absolute paths).
    explicit NestedWorkspaceGuard(std::string root);

    // The relative path of the first such ".kavel" folder that the relative path ('/'-separated)
    // names or lies inside; nothing when there is none. A ".kavel" directly in the root is not
    // judged here.
    std::optional<std::string> CoveringFolder(const std::string& relativePath);
    bool Covers(const std::string& relativePath) { return CoveringFolder(relativePath).has_value(); }

private:
    std::string m_root;  // with one trailing '/'
    std::unordered_map<std::string, bool> m_judged;  // relative path of a ".kavel" folder -> holds a store
};

} // namespace kavel
