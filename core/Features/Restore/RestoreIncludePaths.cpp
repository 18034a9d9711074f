/*
 * Puts typed paths into a plain relative form and matches entries against them byte by byte;
 * IsIncluded does no normalising itself, so its list must already have been through
 * NormalizeNonNull.
 */
#include "core/Features/Restore/RestoreIncludePaths.h"

#include "core/Common/Text/TextUtil.h"

namespace kavel {

std::vector<std::string> RestoreIncludePaths::NormalizeNonNull(const std::vector<std::string>& paths,
                                                               BackslashRule rule) {
    std::vector<std::string> out;
    for (const auto& raw : paths) {
        // Never trimmed: a name may begin or end with a space.
        std::string path = rule == BackslashRule::Separator ? TextUtil::ReplaceChar(raw, '\\', '/') : raw;
        while (path.size() > 1 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
        std::size_t slashes = 0;
        while (slashes < path.size() && path[slashes] == '/') ++slashes;
        path.erase(0, slashes);
        // "./" and "/" end up empty and are dropped; "." has no slash to strip and stays, which
        // NamesWholeSnapshot relies on.
        if (!path.empty()) out.push_back(std::move(path));
    }
    return out;
}

bool RestoreIncludePaths::NamesWholeSnapshot(const std::string& typed) {
    const auto normalized = NormalizeNonNull({typed});
    return normalized.size() == 1 && normalized.front() == ".";
}

bool RestoreIncludePaths::IsIncluded(std::string_view relativePath, const std::vector<std::string>& includePaths) {
    for (const auto& include : includePaths) {
        if (relativePath == include) return true;
        if (!include.empty() && include.back() == '/') {
            if (relativePath.starts_with(include)) return true;
            // The folder's own entry "a" lacks the slash of the include "a/", so the prefix test
            // above misses it.
            std::string_view bare = include;
            while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
            if (relativePath == bare) return true;
        } else if (relativePath.size() > include.size() && relativePath.starts_with(include) &&
                   relativePath[include.size()] == '/') {
            return true;
        }
    }
    // Also the answer for an empty list: no include paths means nothing matches here, not
    // everything.
    return false;
}

} // namespace kavel
