#pragma once
// The workspace's kavelignore.json: an object with six optional members (names matched ignoring
// case), each an array of texts or null:
//
//   "exclude"       whole relative path (for a folder also the path plus '/')   '!' -> include
//   "excludeFiles"  the file name of a file                                      '!' -> includeFiles
//   "excludeDirs"   single folder names (parents of a file; every segment of a folder) '!' -> includeDirs
//   "include", "includeFiles", "includeDirs"   as their exclude lists; include rules win.
//
// Patterns are globs (see GlobMatcher), trimmed; '\' in a pattern is typed by the user and becomes
// '/'. Paths judged by the filter come from disk: a '\' in them is an ordinary name character.
// A missing or broken file ignores nothing. Compiled filters are immutable and thread-safe.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Text/GlobMatcher.h"
#include "core/Common/Workspace/IPathIgnoreFilter.h"

namespace kavel {

class KavelIgnoreConfig {
public:
    // Stored on disk: member names of kavelignore.json.
    static constexpr const char* kExclude = "exclude";
    static constexpr const char* kExcludeFiles = "excludeFiles";
    static constexpr const char* kExcludeDirs = "excludeDirs";
    static constexpr const char* kInclude = "include";
    static constexpr const char* kIncludeFiles = "includeFiles";
    static constexpr const char* kIncludeDirs = "includeDirs";

    // The six lists as read; an absent member is nothing.
    struct Lists {
        std::optional<std::vector<std::string>> Exclude;
        std::optional<std::vector<std::string>> ExcludeFiles;
        std::optional<std::vector<std::string>> ExcludeDirs;
        std::optional<std::vector<std::string>> Include;
        std::optional<std::vector<std::string>> IncludeFiles;
        std::optional<std::vector<std::string>> IncludeDirs;
        bool operator==(const Lists&) const = default;
    };

    class CompiledIgnoreFilter;

    // The compiled filter of workspaceRoot/kavelignore.json, or the allow-all instance when the
    // file is missing, blank, not an object, malformed or unreadable. A blank root:
    // ArgumentNullError naming workspaceRoot; a read that met a resource failure (ResourceFailure:
    // memory, descriptors) raises it.
    static PathIgnoreFilterPtr Load(std::string_view workspaceRoot);
    // The lists of text; nothing when the text is blank, not an object or malformed. Per member: null
    // or a value other than an array is absent; an array gives its text elements in order (others
    // skipped); a member given twice takes its later value; nothing after the object is read.
    static std::optional<Lists> TryParse(std::string_view text);
    // The compiled filter, or the allow-all instance when there is nothing to match.
    static PathIgnoreFilterPtr Compile(const Lists& lists);
};

class KavelIgnoreConfig::CompiledIgnoreFilter final : public IPathIgnoreFilter, public IPathTraversalHint {
public:
    struct Parts {
        std::vector<GlobMatcher> Exclude, ExcludeFiles, ExcludeDirs;
        std::vector<GlobMatcher> Include, IncludeFiles, IncludeDirs;
        std::set<std::string, std::less<>> IncludeAncestors;
        std::vector<std::string> TraversalRoots;  // "" stands for the whole workspace
        bool TraverseAll = false;
    };

    explicit CompiledIgnoreFilter(Parts parts) : m_parts(std::move(parts)) {}

    bool IsIgnored(std::string_view logicalPath, IgnorePathKind kind) const override;
    bool ShouldTraverseIgnoredDirectory(std::string_view logicalPath) const override;
    // The file rules alone.
    bool IsFileIgnored(std::string_view logicalPath) const;

    const Parts& GetParts() const noexcept { return m_parts; }

private:
    bool IsDirectoryIgnored(std::string_view logicalPath) const;
    Parts m_parts;
};

} // namespace kavel
