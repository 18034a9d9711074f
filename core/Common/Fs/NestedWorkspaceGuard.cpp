/*
 * Tries each ".kavel" name in a relative path from left to right and returns the first whose
 * parent holds a store, remembering each answer by path prefix.
 */
#include "core/Common/Fs/NestedWorkspaceGuard.h"

#include "core/Common/Fs/PathProbe.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

NestedWorkspaceGuard::NestedWorkspaceGuard(std::string root) : m_root(std::move(root)) {
    if (!m_root.ends_with('/')) m_root.push_back('/');
}

std::optional<std::string> NestedWorkspaceGuard::CoveringFolder(const std::string& relativePath) {
    static const std::string kSegment = std::string("/") + KavelPaths::kKavelFolderName;
    // For "a/b/.kavel/tmp", at is 3 and end is 10: the key is "a/b/.kavel" and the folder probed
    // is "a/b" below m_root.
    for (std::size_t at = relativePath.find(kSegment); at != std::string::npos;
         at = relativePath.find(kSegment, at + 1)) {
        const std::size_t end = at + kSegment.size();
        if (end < relativePath.size() && relativePath[end] != '/') continue;  // ".kavelx"
        std::string folder = relativePath.substr(0, end);
        auto judged = m_judged.find(folder);
        if (judged == m_judged.end()) {
            const bool holds = PathProbe::HoldsWorkspaceStore(m_root + relativePath.substr(0, at));
            judged = m_judged.emplace(folder, holds).first;
        }
        if (judged->second) return folder;
    }
    return std::nullopt;
}

} // namespace kavel
