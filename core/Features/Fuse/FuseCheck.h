#pragma once
// Why a fuse cannot start in a workspace, checked before any database is opened: the first of the
// output, left and right spaces that cannot take part, else a missing manifest.db.

#include <string>

namespace kavel {

enum class FuseRefusal {
    None,
    InvalidSpaceName,  // Space does not follow the space-name rule
    MissingSpace,      // Space has no snapshots folder
    MissingManifest,   // the workspace has no manifest.db (ManifestPath)
};

// Which space of the request a space refusal is about.
enum class FuseSpaceRole { Output, Left, Right };

struct FuseCheck {
    FuseRefusal Refusal = FuseRefusal::None;
    FuseSpaceRole Role = FuseSpaceRole::Output;  // a space refusal's
    std::string Space;                           // a space refusal's
    std::string ManifestPath;                    // the workspace's manifest.db, whatever the refusal
};

} // namespace kavel
