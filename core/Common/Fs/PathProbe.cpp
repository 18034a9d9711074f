/*
 * Answers questions about paths without changing anything; the two yes-or-no probes turn
 * exceptions into false, while the real-path search lets them through.
 */
#include "core/Common/Fs/PathProbe.h"

#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

bool PathProbe::IsDirectoryNoFollow(const std::string& path) noexcept {
    try {
        auto status = posix::Lstat(path);
        return status && status->kind == posix::FileKind::Directory;
    } catch (const std::exception&) {
        return false;
    }
}

bool PathProbe::HoldsWorkspaceStore(const std::string& folder) noexcept {
    try {
        // Goes from the top down and stops at the first failure, so each parent is known to be
        // real before a path through it is examined. The last test asks only that something stands
        // there, of any kind.
        return IsDirectoryNoFollow(KavelPaths::GetKavelRoot(folder)) &&
               IsDirectoryNoFollow(KavelPaths::GetStoreRoot(folder)) &&
               IsDirectoryNoFollow(KavelPaths::GetManifestsRoot(folder)) &&
               posix::Lstat(KavelPaths::GetManifestDbPath(folder)).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

std::string PathProbe::RealPathOfDeepestAncestor(const std::string& absolutePath) {
    std::string head = absolutePath;
    std::string tail;
    while (true) {
        if (auto real = posix::RealPath(head)) {
            if (tail.empty()) return *real;
            // If "/a/b/c" resolves only at "/a", which leads to "/x", tail is "/b/c" and the
            // result "/x/b/c"; a real path of "/" is dropped to avoid "//b/c".
            return (*real == "/" ? std::string() : *real) + tail;
        }
        const std::string parent = PathText::GetDirectoryName(head);
        if (parent.empty() || parent == head) return absolutePath;
        tail = "/" + PathText::GetFileName(head) + tail;
        head = parent;
    }
}

} // namespace kavel
