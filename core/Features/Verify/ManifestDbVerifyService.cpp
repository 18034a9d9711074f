#include "core/Features/Verify/ManifestDbVerifyService.h"

#include <algorithm>
#include <exception>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "core/Common/Base/CheckErrors.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/KavelOsMemory.h"
#include "core/Common/Threads/TaskPool.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "core/Features/Cas/FileSystemCasChunkPresence.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/ManifestDbTripwire.h"
#include "core/Features/Cas/ManifestDb/ManifestTablesCheck.h"
#include "core/Features/Verify/ManifestDbVerifyBatch.h"

namespace kavel {

bool ManifestDbVerifyTripwire::HashMatch() const noexcept {
    if (!HashWasChecked) return true;
    return TextUtil::EqualsOrdinalIgnoreCase(ExpectedNewContentHashAlg.value_or(""),
                                             ActualNewContentHashAlg.value_or("")) &&
           TextUtil::EqualsOrdinalIgnoreCase(ExpectedNewContentHash.value_or(""), ActualNewContentHash.value_or(""));
}

namespace {

void Report(const ManifestDbVerifyProgressSink& progress, const char* stage, std::int64_t done, std::int64_t total,
            bool isFinal = false) {
    if (progress) progress(ManifestDbVerifyProgress{stage, done, total, isFinal});
}

// Holds reports back until opened, then passes on what it held, in order, and everything after.
class ReportGate {
public:
    explicit ReportGate(const ManifestDbVerifyProgressSink& sink) : m_sink(sink) {}

    void Report(const ManifestDbVerifyProgress& value) {
        if (!m_sink) return;
        {
            std::lock_guard lock(m_mutex);
            if (!m_open) {
                m_held.push_back(value);
                return;
            }
        }
        m_sink(value);
    }

    void Open() {
        std::lock_guard lock(m_mutex);
        if (m_sink) {
            for (const auto& value : m_held) m_sink(value);
        }
        m_held.clear();
        m_open = true;
    }

private:
    const ManifestDbVerifyProgressSink& m_sink;
    std::mutex m_mutex;  // guards m_open and m_held
    bool m_open = false;
    std::vector<ManifestDbVerifyProgress> m_held;
};

// Waits for every worker; then raises the cancellation if one was cancelled, else the first other error.
void JoinWorkers(std::vector<std::future<void>>& workers) {
    std::exception_ptr canceled;
    std::exception_ptr failed;
    for (auto& worker : workers) {
        try {
            worker.get();
        } catch (const OperationCanceledError&) {
            if (!canceled) canceled = std::current_exception();
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    if (canceled) std::rethrow_exception(canceled);
    if (failed) std::rethrow_exception(failed);
}

// Waits for every worker, ignoring what they raise: the verification already ends with another error.
void JoinQuietly(std::vector<std::future<void>>& workers) noexcept {
    for (auto& worker : workers) {
        try {
            if (worker.valid()) worker.get();
        } catch (...) {
            // the verification already ends with another error, raised by the caller
        }
    }
}

// Where a walk stopped, for the line of a failure: the entry it reached last, or the root.
std::string_view WalkSubject(const std::string& walkedPath) {
    return walkedPath.empty() ? std::string_view(".") : std::string_view(walkedPath);
}

} // namespace

int ManifestDbVerifyService::ClampWorkers(int requested) noexcept { return std::clamp(requested, 1, kMaxWorkers); }

int ManifestDbVerifyService::BatchValidatorCount(int workers) noexcept {
    const int cores = std::max(1, posix::ProcessorCount());
    return std::clamp(std::min(workers, cores), 1, kMaxBatchValidators);
}

ManifestSnapshotRef ManifestDbVerifyService::ResolveSnapshot(const std::string& manifestDbPath,
                                                             const std::string& space, const std::string& id,
                                                             std::optional<int> newestIndex,
                                                             const CancellationToken& token) {
    ManifestDbReader reader(manifestDbPath);
    return newestIndex ? reader.ResolveLatestSnapshot(space, *newestIndex, token)
                       : reader.ResolveSnapshotById(space, id, token);
}

ManifestDbVerifyResult ManifestDbVerifyService::Verify(const ManifestDbVerifyRequest& request,
                                                       const ManifestDbVerifyProgressSink& progress,
                                                       const CancellationToken& token) {
    // 1. Request.
    if (TextUtil::IsBlank(request.ManifestDbPath)) throw ArgumentError("ManifestDbPath is required.", "request");
    if (TextUtil::IsBlank(request.CasRoot)) throw ArgumentError("CasRoot is required.", "request");
    if (TextUtil::IsBlank(request.Space)) throw ArgumentError("Space is required.", "request");
    if (request.Seq < 1) throw ArgumentOutOfRangeError("Seq");
    token.ThrowIfCancellationRequested();

    // 2. One read-only connection for the row, the references' setup and the tripwire.
    auto connection = OpenReadOnly(request.ManifestDbPath);

    // 3. Database checks. They read the whole file, so they run on a connection of their own beside
    // the rest of the verification. Reports made meanwhile wait until the checks have reported, so
    // that the sink sees every report in the order of the steps; findings and failures of the
    // checks come first as well.
    ReportGate gate(progress);
    const ManifestDbVerifyProgressSink gated = [&gate](const ManifestDbVerifyProgress& value) { gate.Report(value); };
    Report(progress, "db", 0, 2);
    DatabaseChecks checks;
    // Where the system refuses the thread, they run here first.
    auto checking = StartAsync([&] {
        auto own = OpenReadOnly(request.ManifestDbPath);
        checks.QuickCheckOk = RunQuickCheck(own, checks.Errors, token);
        Report(progress, "db", 1, 2);
        checks.ForeignKeyOk = RunForeignKeyCheck(own, checks.Errors, token);
        checks.TablesOk = RunTablesCheck(own, checks.Errors, token);
        Report(progress, "db", 2, 2);
        gate.Open();
    }, WhenRefused::RunHere);

    ManifestDbVerifyResult result;
    try {
        result = VerifySnapshot(connection, request, gated, token);
    } catch (...) {
        // A failing check came first: its error is the one raised.
        checking.Get();
        throw;
    }
    checking.Get();
    // A cancellation that came while the last reports waited still ends the operation.
    token.ThrowIfCancellationRequested();
    result.DbQuickCheckOk = checks.QuickCheckOk;
    result.DbForeignKeyOk = checks.ForeignKeyOk;
    result.DbTablesOk = checks.TablesOk;
    result.Errors.insert(result.Errors.begin(), std::make_move_iterator(checks.Errors.begin()),
                         std::make_move_iterator(checks.Errors.end()));
    return result;
}

ManifestDbVerifyResult ManifestDbVerifyService::VerifySnapshot(SqliteConnection& connection,
                                                               const ManifestDbVerifyRequest& request,
                                                               const ManifestDbVerifyProgressSink& progress,
                                                               const CancellationToken& token) {
    ManifestDbVerifyResult result;
    result.Seq = request.Seq;
    result.Space = request.Space;

    // 4. The snapshot row.
    Report(progress, "snapshot", 0, 1);
    token.ThrowIfCancellationRequested();
    const auto row = ManifestDbReader::ReadSnapshotRecord(connection, request.Seq);
    Report(progress, "snapshot", 1, 1);
    if (!row) {
        result.Errors.push_back("Snapshot seq=" + std::to_string(request.Seq) + " not found in ManifestDB.");
        return result;
    }
    result.Seq = row->Seq;
    result.Space = row->Space;
    result.SnapshotId = row->SnapshotId;
    result.Version = row->Version;
    result.SnapshotRootRel = row->SnapshotRootRel;
    result.SnapshotStatus = row->Status;

    // 5. Row checks.
    const bool hasRoot = row->RootTreeHash && !TextUtil::IsBlank(*row->RootTreeHash);
    if (row->Space != request.Space) {
        result.Errors.push_back("Snapshot seq=" + std::to_string(request.Seq) + " belongs to space '" + row->Space +
                                "', but requested space is '" + request.Space + "'.");
    }
    const bool complete = IsCompleteStatus(row->Status);
    result.SnapshotStatusOk = complete && hasRoot;
    if (!complete) {
        result.Errors.push_back("Snapshot status is not complete (status=" + std::to_string(row->Status) + ").");
    }
    if (!hasRoot) result.Errors.push_back("Snapshot does not have root_tree_hash.");

    // The tripwire reads only this connection, which the walk leaves alone (its batches run on
    // connections of their own): it is computed beside the walk.
    std::vector<std::string> tripwireWarnings;
    auto tripwire = StartAsync(
        [&] {
            return VerifyNewFileContentTripwire(connection, request.Seq, *row, request.NewFileContentHasher,
                                                tripwireWarnings, token);
        },
        WhenRefused::RunHere);

    // 6. States and walk counters.
    RefCheckState refState;
    CasCheckState casState;
    std::int64_t files = 0;
    std::int64_t dirs = 0;
    std::int64_t symlinks = 0;
    std::int64_t bytes = 0;

    // 7. Walk, references and presence.
    if (hasRoot) {
        // The presence workers hold a few ids each: the budget lowers their count only where the
        // threads themselves do not fit (an address-space limit counts their stacks).
        const int workerCount = KavelOsMemory::CapWorkersToBudget(ClampWorkers(request.MaxDegreeOfParallelism),
                                                                  KavelOsMemory::kLightWorkerBytes);
        FileSystemCasChunkPresence presence(request.CasRoot, kPresenceCapacity);
        ChunkIdChannel channel(ManifestDbVerifyBatch::kChannelCapacity);
        std::int64_t walked = 0;
        std::string walkedPath;  // the entry the walk reached last
        std::exception_ptr stopped;
        {
            TaskPool pool(static_cast<std::size_t>(workerCount));
            std::vector<std::future<void>> workers;
            std::optional<VerifyBatchValidators> validators;
            try {
                // Workers that started before one could not are released by the closed channel below.
                workers = ManifestDbVerifyBatch::StartCasWorkers(pool, channel, presence, casState, progress, token,
                                                                 workerCount);
                // Asked once the presence workers run, so that the budget sees their threads.
                validators.emplace(
                    [&request] { return OpenReadOnly(request.ManifestDbPath); },
                    KavelOsMemory::CapWorkersToBudget(BatchValidatorCount(workerCount),
                                                      KavelOsMemory::kLightWorkerBytes),
                    channel, token);
                VerifyBatch batch;
                ManifestDbReader reader(request.ManifestDbPath);
                auto entries = reader.EnumerateTreeEntries(*row->RootTreeHash, row->CaseSensitive,
                                                           request.Selection.value_or(ManifestDbSelection{}), token,
                                                           TreePayloadLruCache::kCheckWalkMaxBytes);
                while (auto entry = entries.Next()) {
                    token.ThrowIfCancellationRequested();
                    ++walked;
                    walkedPath = entry->RelativePath;
                    switch (entry->Kind) {
                    case ManifestTreeEntryKind::File: {
                        ++files;
                        bytes += entry->Bytes;
                        static const std::string kNoHash;
                        const std::string& contentHash = entry->ContentHash ? *entry->ContentHash : kNoHash;
                        if (TextUtil::IsBlank(contentHash)) {
                            refState.Add(RefCheckState::EmptyContentHash, entry->RelativePath + " (bytes=" +
                                                                              std::to_string(entry->Bytes) + ")");
                        } else {
                            ManifestDbVerifyBatch::AddToBatch(batch, contentHash, entry->Bytes, entry->RelativePath,
                                                              refState);
                            if (batch.Keys.size() >= VerifyBatch::kMaxKeys) {
                                Report(progress, "refs", walked, 0);
                                validators->Submit(std::exchange(batch, VerifyBatch{}), refState);
                            }
                        }
                        break;
                    }
                    case ManifestTreeEntryKind::Directory: ++dirs; break;
                    case ManifestTreeEntryKind::Symlink: ++symlinks; break;
                    }
                    if (walked % ManifestDbVerifyBatch::kProgressEvery == 0) Report(progress, "tree", walked, 0);
                }
                if (!batch.Empty()) {
                    Report(progress, "refs", walked, 0);
                    validators->Submit(std::move(batch), refState);
                }
                validators->Drain(refState);
            } catch (const std::exception& error) {
                // Only what the walk read and found wrong is a finding; the walk then stops there and
                // what it walked is still evaluated. Any other error (a cancellation, a failure of
                // the machine) ends the verification once every worker has ended, with no verdict.
                try {
                    CheckErrors::RethrowUnlessFinding(token, "verifying", WalkSubject(walkedPath));
                    std::string message = error.what();
                    // The batches handed over before the walk failed still count. A batch that
                    // failed meanwhile came first: its error is the one the walk stopped at.
                    try {
                        if (validators) validators->Drain(refState);
                    } catch (const std::exception& batchError) {
                        CheckErrors::RethrowUnlessFinding(token, "verifying", WalkSubject(walkedPath));
                        message = batchError.what();
                    }
                    result.Errors.push_back(std::move(message));
                } catch (...) {
                    stopped = std::current_exception();
                }
            }
            validators.reset();
            if (stopped) {
                // The ids still queued are of no use: the workers end at once.
                channel.CloseAndClear();
                JoinQuietly(workers);
                std::rethrow_exception(stopped);
            }
            channel.Close();
            // 8. Every worker has ended before the presence state is read.
            JoinWorkers(workers);
        }
        token.ThrowIfCancellationRequested();
        // 9.
        Report(progress, "tree", walked, walked);
        const std::int64_t tested = casState.Tested.load();
        Report(progress, "cas", tested, tested, true);
    }

    // 8. Aggregates.
    result.Counts = ManifestDbVerifyCounts{row->FileCount, files,    row->DirCount,   dirs,
                                           row->SymlinkCount, symlinks, row->TotalBytes, bytes};
    if (!result.Counts.IsMatch()) result.Errors.push_back("Snapshot aggregate counts do not match KTREE traversal results.");

    // 9. References.
    refState.EmitSummaryErrors(result.Errors);
    result.References.MissingContentsCount = refState.Count(RefCheckState::MissingContents);
    result.References.MissingContentsSamples = refState.Samples(RefCheckState::MissingContents);
    result.References.BadChunkOrdCount = refState.Count(RefCheckState::BadChunkOrd);
    result.References.BadChunkOrdSamples = refState.Samples(RefCheckState::BadChunkOrd);
    result.References.MissingChunkRowsForNonEmptyFilesCount = refState.Count(RefCheckState::MissingChunkRows);
    result.References.MissingChunkRowsSamples = refState.Samples(RefCheckState::MissingChunkRows);

    // 10. Presence.
    result.Cas.CheckedChunks = casState.Tested.load();
    result.Cas.MissingChunksCount = casState.Missing.load();
    result.Cas.MissingChunksSamples = casState.MissingChunksSamples();
    if (result.Cas.MissingChunksCount > 0) {
        result.Errors.push_back("Missing CAS chunks: " + std::to_string(result.Cas.MissingChunksCount) + ".");
    }

    // 11. Tripwire.
    result.Tripwire = tripwire.Get();
    result.Warnings = std::move(tripwireWarnings);

    // 12.
    Report(progress, "done", result.Cas.CheckedChunks, result.Cas.CheckedChunks, true);
    return result;
}

SqliteConnection ManifestDbVerifyService::OpenReadOnly(const std::string& manifestDbPath) {
    auto connection = SqliteConnection::Open(manifestDbPath, SqliteOpenMode::ReadOnly);
    ApplyReadOnlyPragmas(connection);
    return connection;
}

void ManifestDbVerifyService::ApplyReadOnlyPragmas(SqliteConnection& connection) {
    connection.Execute("PRAGMA query_only=ON;");
    connection.Execute("PRAGMA foreign_keys=ON;");
    connection.Execute("PRAGMA busy_timeout=5000;");
    connection.Execute("PRAGMA temp_store=MEMORY;");
    // Pages are read through a map of the file instead of being copied into each connection's
    // cache: the checks and the batches read most of the file, on several connections at once.
    connection.Execute("PRAGMA mmap_size=" + std::to_string(MappedBytesPerConnection()) + ";");
}

std::int64_t ManifestDbVerifyService::MappedBytesPerConnection() noexcept {
    const std::int64_t available = KavelOsMemory::TryGetAvailableMemoryBytesBestEffort();
    if (available <= 0) return kMappedBytes;
    return std::min(kMappedBytes, available / kMappedShareDivisor / kMappedConnections);
}

bool ManifestDbVerifyService::RunQuickCheck(SqliteConnection& connection, std::vector<std::string>& errors,
                                            const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    auto check = connection.Prepare("PRAGMA quick_check;");
    bool ok = true;
    std::vector<std::string> samples;
    while (check.Step()) {
        std::string text = check.GetText(0);
        if (TextUtil::EqualsOrdinalIgnoreCase(text, "ok")) continue;
        SqliteConnection::ThrowIfCheckRanOutOfMemory(text);
        ok = false;
        if (samples.size() < kMaxDbCheckSamples) samples.push_back(SqliteConnection::OneLineProblem(text));
    }
    if (!ok) {
        errors.push_back("ManifestDB quick_check failed.");
        for (const auto& sample : samples) errors.push_back("quick_check: " + sample);
    }
    return ok;
}

bool ManifestDbVerifyService::RunForeignKeyCheck(SqliteConnection& connection, std::vector<std::string>& errors,
                                                 const CancellationToken& token) {
    const auto check = ManifestDbTripwire::RunForeignKeyCheck(connection, kMaxDbCheckSamples, token);
    if (check.IsOk()) return true;
    errors.push_back("ManifestDB foreign_key_check failed: " + std::to_string(check.ViolationCount) + " row(s).");
    for (const auto& sample : check.Samples) errors.push_back("foreign_key_check: " + ManifestDbTripwire::FormatViolation(sample));
    return false;
}

bool ManifestDbVerifyService::RunTablesCheck(SqliteConnection& connection, std::vector<std::string>& errors,
                                             const CancellationToken& token) {
    // A page the check cannot read is a finding like any other.
    const auto problem = ManifestTablesCheck::FindProblemOrReadError(connection, ManifestTableSet::All, token);
    if (!problem) return true;
    errors.push_back("ManifestDB tables check failed: " + *problem);
    return false;
}

ManifestDbVerifyTripwire ManifestDbVerifyService::VerifyNewFileContentTripwire(SqliteConnection& connection,
                                                                               std::int64_t seq,
                                                                               const ManifestSnapshotRecord& row,
                                                                               IIncrementalHasher* hasher,
                                                                               std::vector<std::string>& warnings,
                                                                               const CancellationToken& token) {
    ManifestDbVerifyTripwire tripwire;
    tripwire.ExpectedNewContentCount = row.NewFileContentCount;
    tripwire.ExpectedNewContentBytes = row.NewFileContentBytes;
    tripwire.ExpectedNewContentHashAlg = row.NewFileContentHashAlg;
    tripwire.ExpectedNewContentHash = row.NewFileContentHash;

    const auto stats = ManifestDbTripwire::ComputeNewFileContentStats(connection, seq, token);
    tripwire.ActualNewContentCount = stats.Count;
    tripwire.ActualNewContentBytes = stats.Bytes;
    if (!tripwire.CountsBytesMatch()) {
        warnings.push_back("Tripwire mismatch (new_file_content_*): expected count/bytes=" +
                           std::to_string(row.NewFileContentCount) + "/" + std::to_string(row.NewFileContentBytes) +
                           ", actual=" + std::to_string(stats.Count) + "/" + std::to_string(stats.Bytes) + ".");
    }

    const bool recorded = row.NewFileContentHashAlg && !TextUtil::IsBlank(*row.NewFileContentHashAlg) &&
                          row.NewFileContentHash && !TextUtil::IsBlank(*row.NewFileContentHash);
    if (recorded && hasher != nullptr) {
        const auto actual = ManifestDbTripwire::ComputeNewFileContentHash(connection, seq, *hasher, token);
        tripwire.ActualNewContentHashAlg = actual.Algorithm;
        tripwire.ActualNewContentHash = actual.Hash;
        tripwire.HashWasChecked = true;
        if (!tripwire.HashMatch()) {
            warnings.push_back("Tripwire hash mismatch: expected " + *row.NewFileContentHashAlg + ":" +
                               *row.NewFileContentHash + ", actual " + actual.Algorithm + ":" + actual.Hash + ".");
        }
    }
    return tripwire;
}

} // namespace kavel
