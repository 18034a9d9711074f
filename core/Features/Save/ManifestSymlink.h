#pragma once
// One symbolic link of a snapshot as the extract and restore pipelines handle it.

#include <string>

namespace kavel {

struct ManifestSymlink {
    std::string RelativePath;
    std::string Kind;    // the link kind as a tree stores it: "file", "directory", "unknown" or ""
    std::string Target;  // the target text as stored

    bool operator==(const ManifestSymlink&) const = default;
};

} // namespace kavel
