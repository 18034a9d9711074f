#pragma once
// The request, result and progress records of manifest verification.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Features/Cas/IIncrementalHasher.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSelection.h"

namespace kavel {

struct ManifestDbVerifyRequest {
    std::string ManifestDbPath;                    // required
    std::string CasRoot;                           // required
    std::string Space;                             // required
    std::int64_t Seq = 0;                          // at least 1
    std::int32_t MaxDegreeOfParallelism = 1;       // presence workers, clamped to 1..64
    IIncrementalHasher* NewFileContentHasher = nullptr;  // optional; recomputes the tripwire hash
    std::optional<ManifestDbSelection> Selection;  // absent: the whole tree
};

// Stored aggregates of the snapshot row against what the tree walk found.
struct ManifestDbVerifyCounts {
    std::int64_t ExpectedFiles = 0;
    std::int64_t ActualFiles = 0;
    std::int64_t ExpectedDirs = 0;
    std::int64_t ActualDirs = 0;
    std::int64_t ExpectedSymlinks = 0;
    std::int64_t ActualSymlinks = 0;
    std::int64_t ExpectedBytes = 0;
    std::int64_t ActualBytes = 0;
    bool IsMatch() const noexcept {
        return ExpectedFiles == ActualFiles && ExpectedDirs == ActualDirs && ExpectedSymlinks == ActualSymlinks &&
               ExpectedBytes == ActualBytes;
    }
    bool operator==(const ManifestDbVerifyCounts&) const = default;
};

struct ManifestDbVerifyReferences {
    std::int64_t MissingContentsCount = 0;
    std::vector<std::string> MissingContentsSamples;
    std::int64_t BadChunkOrdCount = 0;
    std::vector<std::string> BadChunkOrdSamples;
    std::int64_t MissingChunkRowsForNonEmptyFilesCount = 0;
    std::vector<std::string> MissingChunkRowsSamples;
    bool IsOk() const noexcept {
        return MissingContentsCount == 0 && BadChunkOrdCount == 0 && MissingChunkRowsForNonEmptyFilesCount == 0;
    }
    bool operator==(const ManifestDbVerifyReferences&) const = default;
};

struct ManifestDbVerifyCas {
    std::int64_t CheckedChunks = 0;
    std::int64_t MissingChunksCount = 0;
    std::vector<std::string> MissingChunksSamples;  // at most 10 ids
    bool IsOk() const noexcept { return MissingChunksCount == 0; }
    bool operator==(const ManifestDbVerifyCas&) const = default;
};

struct ManifestDbVerifyTripwire {
    std::int64_t ExpectedNewContentCount = 0;
    std::int64_t ActualNewContentCount = 0;
    std::int64_t ExpectedNewContentBytes = 0;
    std::int64_t ActualNewContentBytes = 0;
    std::optional<std::string> ExpectedNewContentHashAlg;
    std::optional<std::string> ExpectedNewContentHash;
    std::optional<std::string> ActualNewContentHashAlg;
    std::optional<std::string> ActualNewContentHash;
    bool HashWasChecked = false;
    bool CountsBytesMatch() const noexcept {
        return ExpectedNewContentCount == ActualNewContentCount && ExpectedNewContentBytes == ActualNewContentBytes;
    }
    // True when the hash was not checked; else algorithm and hash equal, ignoring ASCII case.
    bool HashMatch() const noexcept;
    bool IsOk() const noexcept { return CountsBytesMatch() && HashMatch(); }
    bool operator==(const ManifestDbVerifyTripwire&) const = default;
};

struct ManifestDbVerifyResult {
    std::int64_t Seq = 0;
    std::string Space;
    std::string SnapshotId;
    std::string Version;
    std::string SnapshotRootRel;
    std::int32_t SnapshotStatus = -1;
    bool DbQuickCheckOk = false;
    bool DbForeignKeyOk = false;
    // Every table agrees with its indexes and the snapshot tables hold only statuses this program
    // reads (ManifestTablesCheck).
    bool DbTablesOk = false;
    bool SnapshotStatusOk = false;
    ManifestDbVerifyCounts Counts;
    ManifestDbVerifyReferences References;
    ManifestDbVerifyCas Cas;
    ManifestDbVerifyTripwire Tripwire;
    std::vector<std::string> Errors;    // in the order the steps produced them
    std::vector<std::string> Warnings;  // tripwire mismatches only
    // The tripwire does not enter the verdict.
    bool IsOk() const noexcept {
        return DbQuickCheckOk && DbForeignKeyOk && DbTablesOk && SnapshotStatusOk && Counts.IsMatch() &&
               References.IsOk() &&
               Cas.MissingChunksCount == 0 && Errors.empty();
    }
};

// Stages in order: "db", "snapshot", "tree", "refs", "cas", "done". Total 0 while no total is known.
struct ManifestDbVerifyProgress {
    std::string Stage;
    std::int64_t Done = 0;
    std::int64_t Total = 0;
    bool IsFinal = false;
    bool operator==(const ManifestDbVerifyProgress&) const = default;
};

// Called from the verification's flow and from its presence workers, possibly at once.
using ManifestDbVerifyProgressSink = std::function<void(const ManifestDbVerifyProgress&)>;

} // namespace kavel
