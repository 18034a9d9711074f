#pragma once
// Rebuilds the damaged chunk files of one snapshot from its newest complete repair set: every chunk
// file of the snapshot is inspected, each damaged one is rebuilt from its group and staged on disk
// under .kavel/tmp/repair-run/<run id>/reconstructed-compressed, and only when every damaged chunk
// was rebuilt (and this is not a dry run) the chunk files are replaced, all or nothing: each old
// file goes to the run's quarantine folder, every replacement is undone when a later step fails,
// and the run log rows are written in one transaction after the last replacement. A dry run does
// the same reading and rebuilding and changes nothing (repair.db is opened read-only, no folder is
// made).
//
// Run folder (stored on disk): <run id> = UTC "yyyyMMddHHmmssfffffff" + "-" + 8 lower-case hex
// digits, holding "reconstructed-compressed" and "quarantine". While its write phase is under way
// it also holds kWritePhaseMarker, removed once the phase has committed or rolled back, so that a
// folder left by a killed run is known to hold the only copies of replaced files.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Repair/RepairDb.h"
#include "core/Features/Repair/RepairMutationRollbackScope.h"
#include "core/Features/Repair/RepairProgress.h"
#include "core/Features/Repair/RepairRunResult.h"
#include "core/Features/Repair/RepairSource.h"

namespace kavel {

struct RepairRunRequest {
    std::string WorkspaceRoot;
    std::string Space;
    std::string Selector;
    bool DryRun = false;
    bool operator==(const RepairRunRequest&) const = default;
};

class RepairRunService {
public:
    static constexpr std::string_view kReconstructedFolder = "reconstructed-compressed";  // stored on disk
    static constexpr std::string_view kQuarantineFolder = KavelPaths::kRepairRunQuarantineFolder;
    static constexpr std::string_view kWritePhaseMarker = KavelPaths::kRepairRunWritePhaseMarker;

    struct PendingRepairChunk {
        RepairSourceChunk SourceChunk;
        std::string OldState;
        std::string ReconstructedPath;
        bool operator==(const PendingRepairChunk&) const = default;
    };

    // Errors: blank WorkspaceRoot, Space or Selector -> ArgumentError "Workspace root must not be
    // null or empty.", "Space must not be null or empty.", "Selector must not be null or empty."
    // naming request; no manifest.db -> FileNotFoundError "ManifestDB not found."; a set that is not
    // complete or of another algorithm -> InvalidDataError; errors of the write phase after the
    // rollback: "SafetyBlocked: <message>" (InvalidOperationError) for access and I/O errors, others
    // unchanged; a failed rollback -> AggregateError "Repair mutation failed and rollback also
    // failed." holding the phase's error and the rollback's. No repair.db or no complete set: a
    // result without a set. Cancellation is honoured up to the start of the write phase.
    RepairRunResult Run(const RepairRunRequest& request, const RepairProgressSink& progress,
                        const CancellationToken& token = {}) const;

    static RepairRunResult CreateResult(std::optional<RepairSetRow> repairSet, std::optional<RepairSnapshotRef> snapshot,
                                        bool dryRun,
                                        std::int64_t damaged, std::vector<RepairRunChunkResult> results,
                                        std::optional<std::string> runId, std::optional<std::string> runTempRoot);
    // Rolls the scope back; when that fails too, throws the combined AggregateError.
    static void AbortOrThrowCombined(RepairMutationRollbackScope& scope, std::exception_ptr phaseError);
    // Deletes the folder tree at path below the workspace root, following no link at any name on the
    // way from the root (SafeFs::DeleteTreeBelow); every error is ignored.
    static void TryDeleteDirectory(const std::string& root, const std::string& path) noexcept;
    // IoError "<message>: <absolute path>" carrying EACCES unless path lies inside folder.
    static void EnsureInsideDirectory(const std::string& path, const std::string& folder, const std::string& message);
    // A new run id from the current UTC time.
    static std::string CreateRunId();
};

} // namespace kavel
