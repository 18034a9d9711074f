#pragma once
// The outcome of a repair run (or dry run) over one snapshot's chunk files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Features/Repair/RepairDbRows.h"
#include "core/Features/Repair/RepairSource.h"

namespace kavel {

struct RepairRunChunkResult {
    std::string SourceChunkHash;
    std::string OldState;  // the state the inspection found ("missing", "corrupted", ...)
    std::string Reason;    // why it cannot be rebuilt; empty otherwise
    bool Recoverable = false;
    bool Repaired = false;
    bool operator==(const RepairRunChunkResult&) const = default;
};

struct RepairRunResult {
    std::optional<RepairSetRow> RepairSet;      // absent when the snapshot has no complete set
    std::optional<RepairSnapshotRef> Snapshot;  // the resolved snapshot
    bool DryRun = false;
    std::int64_t DamagedNormalChunks = 0;
    std::int64_t RecoverableChunks = 0;
    std::int64_t UnrecoverableChunks = 0;
    std::int64_t RepairedChunks = 0;
    std::vector<RepairRunChunkResult> Results;
    std::optional<std::string> RunId;
    std::optional<std::string> RunTempRoot;

    bool Ok() const noexcept { return RepairSet.has_value() && UnrecoverableChunks == 0; }
    bool operator==(const RepairRunResult&) const = default;
};

} // namespace kavel
