#pragma once
// The diff of two sides named by tokens: two snapshots (of one space or two), or a snapshot and the
// working folder. It resolves each token to a side, reads a typed prefix against the sides, picks
// how names compare and runs the comparison: the fast one over tree hashes for two snapshots of one
// manifest unless an option needs the general tree diff (a prefix, detail, or an unlimited list),
// else the tree diff (DiffService) over the two sides' streams, a working folder hashed as it is
// walked. It prints nothing: progress goes to the sinks, errors propagate.
//
// A caller runs the steps in order, each of which may end the diff in its own words: ResolveSide
// for each side, ReadPrefix when a prefix was typed, then Compare with PathComparison's answer in
// the options. Stateless; any thread.

#include <cstdint>
#include <functional>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Diff/DiffOptions.h"
#include "core/Features/Diff/DiffProgress.h"
#include "core/Features/Diff/DiffResult.h"
#include "core/Features/Diff/DiffSide.h"

namespace kavel {

// How far the walk of a working-folder side has come: entries and bytes hashed so far (at most
// every 200 ms, and once more at its end), then the end of its walk. isLeft names the side. Either
// may be empty.
struct DiffHashingProgress {
    std::function<void(bool isLeft, std::int64_t entries, std::int64_t bytes)> Report;
    std::function<void(bool isLeft)> Finish;
};

class DiffSidesService {
public:
    DiffSidesService() = delete;

    // "." ("./", ".\", white space around it ignored) is the working folder, with the workspace's
    // ignore rules; anything else a snapshot selector of space (SnapshotSelectorSyntax::kDiff).
    // Errors: InvalidOperationError "Path input is not supported for diff (manifest.json removed).
    // Use '.' for working folder, or a snapshot selector (<id|@N>). Input: <token>" for a token that
    // names an existing item; FileNotFoundError "manifest.db not found: <path>"; the selector's
    // InvalidOperationError; the reader's resolution errors; InvalidOperationError "Snapshot '<id>'
    // is not finalized (status=<n>)." for a snapshot that is not completed.
    static DiffSide ResolveSide(const std::string& workspaceRoot, const std::string& space, const std::string& token,
                                const CancellationToken& cancel);

    // How the typed prefix is read, by the rule of every typed path (TypedSnapshotPaths) over the
    // two sides: with '\' as a name character where so read it names an entry on a side (the working
    // folder, or a snapshot with case-sensitive names), else as a separator. A prefix that names only
    // the root ("", "/", "./", "\", ...) fails with its InvalidOperationError: it would compare
    // everything, or nothing.
    static BackslashRule ReadPrefix(const std::string& workspaceRoot, const DiffSide& left, const DiffSide& right,
                                    const std::string& prefix, const CancellationToken& token);

    // How names compare between two sides that are not both the working folder: case-sensitively
    // when a snapshot side's names are (two snapshots: either), else ignoring case.
    static DiffPathComparison PathComparison(const DiffSide& left, const DiffSide& right);

    // Whether the fast comparison over tree hashes gives what the options ask for: two snapshots of
    // one manifest, no prefix, no detail, a limited list (or none), and a comparison of names the
    // snapshots keep.
    static bool CanUseFastSnapshotDiff(const DiffSide& left, const DiffSide& right, const DiffOptions& options);

    // Compares left with right by options (fast where CanUseFastSnapshotDiff), a working-folder side
    // hashed with parallelism threads. Blocks. Errors: the comparison's, OperationCanceledError.
    static DiffResult Compare(const DiffSide& left, const DiffSide& right, const DiffOptions& options, int parallelism,
                              const DiffProgressSink& progress, const DiffHashingProgress& hashing,
                              const CancellationToken& token);
};

} // namespace kavel
