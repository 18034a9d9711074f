#pragma once
// Manifest verification: examines one snapshot against manifest.db and the chunk store, read-only.
// One pass covers SQLite's quick check and foreign-key check, the check of every table against
// its indexes (ManifestTablesCheck), the snapshot row, a walk of the
// snapshot's tree compared with the row's aggregates, the references from file entries to contents
// and content_chunks rows, the presence of every referenced chunk file, and the new-content
// tripwire. Findings come back in the result; only an invalid request, a database that cannot be
// read outside the guarded walk, and cancellation are thrown.

#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"
#include "core/Features/Verify/ManifestDbVerifyRecords.h"

namespace kavel {

class ManifestDbVerifyService {
public:
    static constexpr int kMaxWorkers = 64;
    static constexpr int kPresenceCapacity = 65536;
    static constexpr std::size_t kMaxDbCheckSamples = 4;

    // The snapshot of space to verify: the newestIndex-th newest completed one when given, else the
    // one whose id is id (exact, or a unique prefix). Errors: the reader's resolution errors.
    static ManifestSnapshotRef ResolveSnapshot(const std::string& manifestDbPath, const std::string& space,
                                               const std::string& id, std::optional<int> newestIndex,
                                               const CancellationToken& token);

    // Blocks until done. Throws ArgumentError "ManifestDbPath is required.", "CasRoot is required."
    // or "Space is required." (parameter "request"), ArgumentOutOfRangeError("Seq") for Seq < 1, and
    // OperationCanceledError.
    static ManifestDbVerifyResult Verify(const ManifestDbVerifyRequest& request,
                                         const ManifestDbVerifyProgressSink& progress, const CancellationToken& token);

    // The presence worker count for a requested degree: clamped to 1..64.
    static int ClampWorkers(int requested) noexcept;
    // Batches validated at once beside the walk, each on its own connection: as many as there are
    // presence workers and cores, at most 4.
    static int BatchValidatorCount(int workers) noexcept;
    static constexpr int kMaxBatchValidators = 4;

private:
    // Largest part of manifest.db a verification connection reads through a memory map.
    static constexpr std::int64_t kMappedBytes = 256LL * 1024 * 1024;
    // The connections a verification opens with the map at most: the row's, the checks' and the
    // batch validators'.
    static constexpr int kMappedConnections = 2 + kMaxBatchValidators;
    // The share of the available memory that the maps of all connections may take together (a map
    // is address space, which `ulimit -v` bounds).
    static constexpr std::int64_t kMappedShareDivisor = 4;
    // The map of one connection: kMappedBytes, or less where the available memory's share for the
    // maps is smaller (0 maps nothing: the pages are read instead).
    static std::int64_t MappedBytesPerConnection() noexcept;

    // The outcome of the two database checks.
    struct DatabaseChecks {
        bool QuickCheckOk = false;
        bool ForeignKeyOk = false;
        bool TablesOk = false;
        std::vector<std::string> Errors;
    };

    // Steps 4 to 12: everything after the database checks, on connection.
    static ManifestDbVerifyResult VerifySnapshot(SqliteConnection& connection, const ManifestDbVerifyRequest& request,
                                                 const ManifestDbVerifyProgressSink& progress,
                                                 const CancellationToken& token);
    // A read-only connection with the verification's pragmas.
    static SqliteConnection OpenReadOnly(const std::string& manifestDbPath);
    static void ApplyReadOnlyPragmas(SqliteConnection& connection);
    static bool RunQuickCheck(SqliteConnection& connection, std::vector<std::string>& errors,
                              const CancellationToken& token);
    static bool RunForeignKeyCheck(SqliteConnection& connection, std::vector<std::string>& errors,
                                   const CancellationToken& token);
    static bool RunTablesCheck(SqliteConnection& connection, std::vector<std::string>& errors,
                               const CancellationToken& token);
    static ManifestDbVerifyTripwire VerifyNewFileContentTripwire(SqliteConnection& connection, std::int64_t seq,
                                                                 const ManifestSnapshotRecord& row,
                                                                 IIncrementalHasher* hasher,
                                                                 std::vector<std::string>& warnings,
                                                                 const CancellationToken& token);
};

} // namespace kavel
