#pragma once
// Checks one snapshot's newest complete repair set against the snapshot's current chunks, its own
// rows and the parity shard files, without changing anything and without reading shard contents.
// Every difference is one issue text; the check never stops at the first.
//
// Steps: resolve the snapshot and select the set (none: no issues, no set); list the snapshot's
// chunks with their chunk files' lengths and fingerprint; compare the set's identity and source
// totals; its chunk coverage both ways; each linked group's row, members and shard rows, and each
// shard file's presence and length; finally the set's totals against the sums over its groups.

#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Repair/RepairDbRows.h"
#include "core/Features/Repair/RepairProgress.h"

namespace kavel {

struct RepairVerifyRequest {
    std::string WorkspaceRoot;
    std::string Space;
    std::string Selector;
    bool operator==(const RepairVerifyRequest&) const = default;
};

struct RepairVerifyResult {
    std::optional<RepairSetRow> RepairSet;  // absent when the snapshot has no complete set
    bool Ok = false;                        // a set was examined and has no issues
    std::vector<std::string> Issues;
    bool HasTarget() const noexcept { return RepairSet.has_value(); }
    bool operator==(const RepairVerifyResult&) const = default;
};

class RepairVerifyService {
public:
    // Errors: the request check; "ManifestDB not found."; the resolver's and enumerator's errors; a
    // chunk file that is missing (FileNotFoundError from the length loading); a repair.db of another
    // version; cancellation.
    RepairVerifyResult Verify(const RepairVerifyRequest& request, const RepairProgressSink& progress,
                              const CancellationToken& token = {}) const;
};

} // namespace kavel
