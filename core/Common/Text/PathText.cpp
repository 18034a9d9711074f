/*
 * Handles '/'-separated paths purely as text, asking the system only for the current folder.
 * GetFullPath does the folding, and NormalizeRoot, IsUnderDirectory and ToFullPathIfRelative build
 * on it, so that they work on one absolute form. As links are not resolved, ".." removes the
 * segment before it even where that names a link.
 */
#include "core/Common/Text/PathText.h"

#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

std::string PathText::GetFullPath(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) throw ArgumentError("Null character in path.", "path");
    std::string absolute;
    if (!path.empty() && path.front() == '/') {
        absolute = std::string(path);
    } else {
        absolute = Combine(posix::CurrentDirectory(), path);
    }
    // Noted before the split, which drops the empty segment after a last '/'.
    const bool trailingSeparator = absolute.size() > 1 && absolute.back() == '/';
    std::vector<std::string_view> segments;
    std::string_view rest(absolute);
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view segment = rest.substr(start, end - start);
        if (segment.empty() || segment == ".") {
            // dropped
        } else if (segment == "..") {
            // A ".." at the root has nothing to remove and is dropped: "/../a" becomes "/a".
            if (!segments.empty()) segments.pop_back();
        } else {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& segment : segments) {
        out.push_back('/');
        out.append(segment);
    }
    // Returns before the trailing separator is added, so the root never becomes "//".
    if (out.empty()) return "/";
    if (trailingSeparator) out.push_back('/');
    return out;
}

std::string PathText::Combine(std::string_view a, std::string_view b) {
    if (a.empty() || (!b.empty() && b.front() == '/')) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out(a);
    if (out.back() != '/') out.push_back('/');
    out.append(b);
    return out;
}

std::string PathText::GetDirectoryName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    // "/a" gives "/", while "/" itself has no folder part and gives "".
    if (slash == 0) return path.size() > 1 ? "/" : "";
    return std::string(path.substr(0, slash));
}

std::string PathText::GetFileName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // A path that ends in '/' has an empty last segment and gives "".
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string PathText::NormalizeRoot(std::string_view workspaceRoot) {
    if (TextUtil::IsBlank(workspaceRoot)) {
        throw ArgumentError("Workspace root must not be null or empty.", "workspaceRoot");
    }
    std::string full = GetFullPath(workspaceRoot);
    if (full.size() > 1 && full.back() == '/') full.pop_back();
    return full;
}

bool PathText::IsUnderDirectory(std::string_view path, std::string_view directory) {
    if (TextUtil::IsBlank(path) || TextUtil::IsBlank(directory)) return false;
    try {
        const std::string fullPath = GetFullPath(path);
        std::string fullDirectory = GetFullPath(directory);
        // With the '/' added, neither "/a/bc" nor "/a/b" itself counts as inside "/a/b".
        if (fullDirectory.back() != '/') fullDirectory.push_back('/');
        return fullPath.starts_with(fullDirectory);
    } catch (const ArgumentError&) {
        return false;
    }
}

std::string PathText::RelativeBelow(std::string_view root, std::string_view path) {
    // Skips root and the '/' after it, which for "/" are the same character: "/a" and "/a/b" give
    // "b", "/" and "/b" also "b". Passing root itself as path would make substr throw.
    return std::string(path.substr(root == "/" ? 1 : root.size() + 1));
}

std::string PathText::ToFullPathIfRelative(std::string_view root, std::string_view path) {
    // The blank test must come first, as front() needs a text that is not empty.
    if (TextUtil::IsBlank(path) || path.front() == '/') return std::string(path);
    return GetFullPath(Combine(NormalizeRoot(root), path));
}

} // namespace kavel
