#pragma once
// The workspace of the sweeps (the fault sweep, the power-loss sweep): one small workspace, made
// once per test program on a tmpfs of its own, with three snapshots (the middle one deleted, so that
// the store holds garbage), a second space with a snapshot, an empty space, repair data, a note and
// unsaved changes; and the helpers both sweeps check a workspace with.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/SmallDisk.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {

// A folder tree, entry by entry: "d" for a folder, "f:<bytes>" for a file, "l:<target>" for a link.
using Tree = std::map<std::string, std::string>;

// The tree at root; without .kavel where skipMetadata is set.
Tree TreeOf(const std::string& root, bool skipMetadata);
// A copy of from at to, with its times (a save trusts its file cache by them) and links.
void CopyTree(const std::string& from, const std::string& to);
// Values among 1..calls: all of them when they are at most points, else points values spread over
// them, the first and the last among them.
std::vector<long> SampleOf(long calls, long points);

// A run of kavel in cwd that may last timeoutSeconds, with its per-user data (crash reports) in
// dataHome where one is given.
RunResult RunIn(const std::string& cwd, const std::vector<std::string>& args, const std::string& dataHome = {},
                int timeoutSeconds = 10);
// The (space, id) pairs of every snapshot of the workspace at cwd, from 'history list --all-spaces';
// nothing, with error set, where it fails.
std::optional<std::vector<std::pair<std::string, std::string>>> ListSnapshots(const std::string& cwd,
                                                                              std::string* error,
                                                                              const std::string& dataHome = {});

// A snapshot of the workspace: its space, id and content.
struct SavedSnapshot {
    std::string space;
    std::string id;
    Tree content;
};

// How large the workspace is.
struct SweepWorkspaceShape {
    int filesPerFolder = 24;             // small files in each of a/ and b/
    std::vector<std::size_t> bigFiles = {3 << 20};  // big.bin, big2.bin, ...: their sizes
    bool restored = true;                // whether to learn what 'restore @1' makes of the working folder
};

// The workspace every run starts from, and what it holds.
struct SweepWorkspace {
    std::unique_ptr<SmallDisk> disk;  // null where no tmpfs may be mounted: runs use TMPDIR
    std::unique_ptr<TempDir> folder;
    std::string root;                 // the workspace
    std::string base;                 // where run copies go
    std::vector<SavedSnapshot> snapshots;  // newest first: other's, main's @0, main's @1
    std::string olderId;              // main's @1
    Tree working;                     // the working folder (unsaved changes included)
    Tree restored;                    // the working folder after 'restore @1' (where the shape asks)
    std::string failure;              // why it could not be made
};

SweepWorkspace MakeSweepWorkspace(const SweepWorkspaceShape& shape = {});

} // namespace kavel::test
