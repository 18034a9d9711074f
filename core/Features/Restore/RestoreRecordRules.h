#pragma once
// What a record of a restore journal may name: only what a restore of the workspace the journal lies
// in can have written. A rollback acts on a record only through these rules (RestoreRollback), so a
// journal from elsewhere (a copied disk, an archive, a shared folder) or one damaged on disk can
// never lead it outside the working folder, into .kavel, or into another run's stash.
//
// A run records full paths that start with its workspace root as it was then (run.root). That root
// is only a hint of how the paths begin: the workspace is the one the journal lies in, and a record
// is read relative to it (so a moved or copied workspace is rolled back in place). A record keeps
// the rules when, relative to the recorded root:
//   - its target is a relative path of plain names (no empty name, ".", "..", NUL), outside .kavel;
//   - its stash is empty, or lies in the run's own stash folder .kavel/tmp/restore-stash/<run id>,
//     at the target's relative path or at a numbered name in ".more" (MoreStashName);
//   - its temporary file is empty, or is the run's temporary name (TempFileName) in the target's
//     folder; a folder record has none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/Features/Restore/RestoreMovedItem.h"

namespace kavel {

// A record's paths, read relative to the workspace it lies in.
struct RestoreRecordPaths {
    std::string Target;    // relative to the workspace root
    std::string Stash;     // relative to the run's stash folder; empty when nothing stood there
    std::string TempName;  // the temporary file's name in the target's folder; empty when none
    bool IsDirectoryMove = false;

    bool operator==(const RestoreRecordPaths&) const = default;
};

class RestoreRecordRules {
public:
    // The stash's folder for names already taken (stored on disk).
    static constexpr std::string_view kMoreStashFolder = ".more";

    // recordedRoot: the run's root as the journal holds it; runId: the name of the run's folders.
    RestoreRecordRules(std::string recordedRoot, std::string runId);

    // Empty when the recorded root is an absolute path without "." or ".." names; else the problem.
    const std::string& RootProblem() const noexcept { return m_rootProblem; }

    struct Reading {
        RestoreRecordPaths Paths;
        std::string Problem;  // the rule the record breaks; empty when it keeps every rule
    };
    // The record read relative to the workspace (RootProblem must be empty).
    Reading Read(const RestoreMovedItem& item) const;

    // The run's name for the n-th file it writes beside its target (stored on disk while the run
    // lasts): ".kavel-restore-<the run id's last 16 characters>-<n>.tmp".
    static std::string TempFileName(const std::string& runId, std::uint64_t n);
    // The stash's relative path for the n-th item whose own place in the stash is taken.
    static std::string MoreStashName(std::uint64_t n);
    // The parent folder ("" at the top) and the name of a relative path.
    static std::pair<std::string_view, std::string_view> SplitParent(std::string_view relative);

private:
    bool IsTempFileName(std::string_view name) const;
    // The rest of path after the recorded root and one '/'; nothing when it does not start so.
    std::optional<std::string_view> BelowRoot(std::string_view path) const;

    std::string m_root;
    std::string m_tempPrefix;   // ".kavel-restore-<run tag>-"
    std::string m_rootProblem;
    std::string m_stashPrefix;  // the run's stash folder below the recorded root, and a '/'
};

} // namespace kavel
