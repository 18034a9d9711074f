#pragma once
// The ignore filter a working-folder walk consults for every entry, and the traversal hint that
// tells whether an ignored folder must still be entered because include rules reach below it.
// Implementations are immutable and safe to share between threads.

#include <memory>
#include <string_view>

namespace kavel {

// How the walk asks about an entry: files and links to files as File, folders and links to
// folders as Directory; Unspecified is judged like File.
enum class IgnorePathKind { Unspecified = 0, File = 1, Directory = 2 };

class IPathIgnoreFilter {
public:
    virtual ~IPathIgnoreFilter() = default;
    // True when the entry at the workspace-relative '/'-separated logicalPath is left out.
    virtual bool IsIgnored(std::string_view logicalPath, IgnorePathKind kind) const = 0;
};

class IPathTraversalHint {
public:
    virtual ~IPathTraversalHint() = default;
    // Asked only for folders judged ignored: true when the walk must still enter the folder.
    virtual bool ShouldTraverseIgnoredDirectory(std::string_view logicalPath) const = 0;
};

using PathIgnoreFilterPtr = std::shared_ptr<const IPathIgnoreFilter>;

// Ignores nothing. Callers may compare with Instance() to skip work.
class AllowAllPathIgnoreFilter final : public IPathIgnoreFilter {
public:
    bool IsIgnored(std::string_view, IgnorePathKind) const override { return false; }
    static const PathIgnoreFilterPtr& Instance() {
        static const PathIgnoreFilterPtr instance = std::make_shared<AllowAllPathIgnoreFilter>();
        return instance;
    }
    static bool IsInstance(const IPathIgnoreFilter* filter) { return filter == Instance().get(); }
};

} // namespace kavel
