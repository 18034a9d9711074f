#pragma once
// The include paths of a restore: normalised user paths, a trailing '/' marking a folder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"

namespace kavel {

class RestoreIncludePaths {
public:
    // For each path: '\' -> '/' (unless rule makes it a name character); strip leading "./" pairs
    // and '/'; skip when nothing is left. White space (never trimmed: a name may be only white
    // space), trailing '/' and duplicates stay.
    static std::vector<std::string> NormalizeNonNull(const std::vector<std::string>& paths,
                                                     BackslashRule rule = BackslashRule::Separator);
    // True when the typed path normalises to ".": the word for the whole snapshot.
    static bool NamesWholeSnapshot(const std::string& typed);
    // Ordinal: equal to an include path; or below a folder include ("a/" takes "a" and "a/..."); or
    // below a plain include followed by '/' ("a" takes "a/...", not "ab").
    static bool IsIncluded(std::string_view relativePath, const std::vector<std::string>& includePaths);
};

} // namespace kavel
