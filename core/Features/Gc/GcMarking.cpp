// Marking, chunk-store spill and garbage computation of a garbage collection run.
//
// The marking of one manifest, in order:
//  1. Start the database's own checks beside the marking (awaited before the manifest counts).
//  2. Read the finalized snapshots with their root trees, and the evidence of deletions; a manifest
//     with neither refuses the run.
//  3. Read each tree that some snapshot reaches once, snapshot after snapshot, skipping the trees
//     read already (ManifestVisitedTrees.h): its hash goes to tree_reachable/, the content hash
//     and size of each of its files to content/. The progress counts the entries read.
//  4. Resolve the contents, bucket by bucket, into their chunk ids, checking each chunk list
//     against its content's size: the ids go to reachable/.
// The reachable sets are what a walk of every snapshot's whole tree would give: a tree has the
// same entries wherever it is met.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/BoundedQueue.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestVisitedTrees.h"
#include "core/Features/Gc/GcBinaryBucketReader.h"
#include "core/Features/Gc/GcBucketBinaryWriter.h"
#include "core/Features/Gc/GcFileWriter.h"
#include "core/Features/Gc/GcManifestCheck.h"
#include "core/Features/Gc/GcManifestReader.h"
#include "core/Features/Gc/GcProgressHub.h"
#include "core/Features/Gc/GcReachableIds.h"
#include "core/Features/Gc/GcService.h"
#include "core/Features/Gc/GcShardWriter.h"
#include "core/Features/Gc/GcSpillFormat.h"
#include "core/Features/Gc/GcSpillRun.h"

namespace kavel {

namespace {

constexpr std::size_t kReaderSlice = 512;
constexpr std::int64_t kSnapshotSlice = 4096;
constexpr std::int32_t kMaxResolvers = 4;
constexpr auto kUpdateInterval = std::chrono::milliseconds(200);

void AppendDeletedStatsBestEffort(const GcSpillRun& run, const std::string& manifest,
                                  const GcManifestReader::DeletedStats& stats) noexcept {
    try {
        GcFileWriter writer(run.RunFolder(), std::string(GcSpillRun::kDeletedSnapshotStatsName),
                            GcFileWriter::Mode::Append, 16 * 1024);
        const std::string line = "manifest=" + manifest + "\tdeleted_count=" + std::to_string(stats.Count) +
                                 "\tmin_seq=" + std::to_string(stats.MinSeq) + "\tmax_seq=" +
                                 std::to_string(stats.MaxSeq) + "\n";
        writer.Write(line.data(), line.size());
        writer.Close();
    } catch (...) {
        // the stats file is a record for people; marking never depends on it
    }
}

} // namespace

std::int64_t GcService::SpillReachableIds(const GcOptions& options, GcSpillRun& run, GcProgressHub* hub,
                                          Evidence evidence, const CancellationToken& token) {
    GcShardWriter chunkWriter(run.ReachableFolder(), GcShardWriter::Kind::Reachable, run.PrefixLength());
    GcShardWriter treeWriter(run.TreeReachableFolder(), GcShardWriter::Kind::Reachable, run.PrefixLength());
    const std::int32_t prefix = run.PrefixLength();
    // Readers that resolve content hashes at once: enough to keep the disk busy; each holds its
    // own database cache.
    const std::int32_t resolvers = std::clamp<std::int32_t>(options.MaxDegreeOfParallelism, 1, kMaxResolvers);
    std::int64_t manifests = 0, entriesSeen = 0, chunkIds = 0;
    auto lastUpdate = std::chrono::steady_clock::now();

    m_manifestSource->EnumerateManifests(options.WorkspaceRoot, [&](const GcManifestRef& manifest) {
        token.ThrowIfCancellationRequested();
        const std::int64_t manifestBytes = GcManifestReader::GetManifestDbBytesBestEffort(manifest.ManifestPath);
        // The database's own check reads every page once, and the check of every table against
        // its indexes once more: they run beside the marking, which reads through those indexes,
        // and their answer is awaited before this manifest counts as marked.
        auto databaseCheck = StartAsync([&] { GcManifestCheck::CheckDatabase(manifest.ManifestPath, token); },
                                        WhenRefused::RunHere);
        // The snapshots are read a slice at a time, so that a long history costs no memory.
        auto snapshots =
            GcManifestReader::ReadFinalizedSnapshots(manifest.ManifestPath, 0, kSnapshotSlice, token);
        const auto deleted = GcManifestReader::ReadTombstonedSnapshotStats(manifest.ManifestPath, token);
        if (deleted.Count > 0) AppendDeletedStatsBestEffort(run, manifest.ManifestPath, deleted);
        if (snapshots.empty()) {
            if (deleted.Count <= 0 && evidence == Evidence::Required) {
                throw InvalidOperationError(
                    "GC refused: no finalized snapshots (status=1) were found in manifest.db, and no deleted snapshots "
                    "(snapshot_tombstones) were found. Running GC now could delete all shared CAS objects without "
                    "evidence of prior deletes.");
            }
            databaseCheck.Get();
            ++manifests;
            if (hub) {
                hub->ManifestsScanned.store(manifests);
                hub->RequestReport();
            }
            return;
        }

        // The chunk lists are looked up in hash order, all over the file: have it read ahead in
        // one sequential pass instead of page by page.
        posix::AnnounceRead(manifest.ManifestPath);
        std::vector<std::int32_t> contentBuckets;
        std::unordered_set<std::int32_t> contentBucketSet;
        {
            GcShardWriter contentWriter(run.ContentFolder(), GcShardWriter::Kind::Reachable, prefix);
            ManifestDbReader reader(manifest.ManifestPath);
            if (hub) {
                hub->SetManifestScanCounters(entriesSeen, 0, manifestBytes);
                hub->ManifestsScanned.store(manifests);
                hub->RequestReport();
            }
            // Snapshots share most of their trees: each tree is read once for all of them, its
            // hash and the contents of its files spilled once. Chunk lists differ between
            // manifests, so the set lives for one.
            ManifestVisitedTrees visited(options.VisitedTreeLimit > 0
                                             ? static_cast<std::size_t>(options.VisitedTreeLimit)
                                             : ManifestVisitedTrees::LimitForMemory(posix::AvailableMemoryBytes()));
            const auto onEntry = [&](const TreePayloadCodec::TreeEntry& entry) {
                if (entry.Kind == TreeEntryKind::File && !TextUtil::IsBlank(entry.A)) {
                    const std::int32_t bucket = GcBucketIndex(entry.A, prefix);
                    if (contentBucketSet.insert(bucket).second) contentBuckets.push_back(bucket);
                    contentWriter.WriteReachable(bucket, GcManifestCheck::FormatContentLine(entry.A, entry.I1));
                }
                if ((++entriesSeen & 1023) == 0) {
                    token.ThrowIfCancellationRequested();
                    const auto now = std::chrono::steady_clock::now();
                    if (hub && now - lastUpdate >= kUpdateInterval) {
                        hub->SetManifestScanCounters(entriesSeen, 0, manifestBytes);
                        lastUpdate = now;
                    }
                }
            };
            const auto onTree = [&](const std::string& hash) {
                if (!TextUtil::IsBlank(hash)) treeWriter.WriteReachable(GcBucketIndex(hash, prefix), hash);
            };
            while (!snapshots.empty()) {
                for (const auto& snapshot : snapshots) {
                    token.ThrowIfCancellationRequested();
                    reader.VisitNewTrees(snapshot.RootTreeHash, snapshot.CaseSensitive, visited, onEntry, onTree,
                                         token);
                }
                snapshots = GcManifestReader::ReadFinalizedSnapshots(manifest.ManifestPath, snapshots.back().Seq,
                                                                     kSnapshotSlice, token);
            }
            contentWriter.FlushToBucketFiles(token);
        }

        // Resolve the content hashes bucket by bucket: each slice of distinct contents becomes its
        // chunk ids, so that no answer grows with the store. The lookups land all over the
        // database, so several resolvers (each with its own reader) take slices at once; the
        // chunk ids of a slice go to the writer together. Each content's rows are checked
        // against its size first: a list that lost rows would leave chunks unmarked.
        std::mutex writerMutex;  // guards chunkWriter, chunkIds
        BoundedQueue<std::vector<std::string>> batches(static_cast<std::size_t>(resolvers));
        // A resolver may fail after the producer closed the queue, which then keeps no error: the
        // first failure is kept here, so that it always ends the marking.
        std::mutex errorMutex;  // guards resolveError
        std::exception_ptr resolveError;
        // untilEmpty: only the slices queued now, never waiting (the producer resolving on its own
        // thread where no resolver could start).
        auto resolveSlices = [&](bool untilEmpty) {
            try {
                ManifestDbReader reader(manifest.ManifestPath);
                std::vector<std::pair<std::int32_t, std::string>> ids;
                std::vector<std::string> hashes;
                std::vector<std::int64_t> sizes;
                while (auto batch = untilEmpty ? batches.TryPop() : batches.Pop(token)) {
                    hashes.clear();
                    sizes.clear();
                    for (const auto& line : *batch) {
                        std::int64_t bytes = 0;
                        if (!GcManifestCheck::ParseContentLine(line, hashes.emplace_back(), bytes)) {
                            throw InvalidDataError("Invalid GC content spill line: '" + line + "'.");
                        }
                        sizes.push_back(bytes);
                    }
                    auto chunks = reader.ReadContentChunksByContentHashes(hashes, token);
                    for (std::size_t i = 0; i < hashes.size(); ++i) {
                        const auto found = chunks.find(hashes[i]);
                        GcManifestCheck::CheckContentChunks(hashes[i], sizes[i],
                                                            found == chunks.end() ? nullptr : &found->second);
                    }
                    for (auto& [content, rows] : chunks) {
                        for (auto& row : rows) ids.emplace_back(GcBucketIndex(row.ChunkId, prefix), std::move(row.ChunkId));
                    }
                    {
                        std::lock_guard lock(writerMutex);
                        for (const auto& [bucket, id] : ids) {
                            chunkWriter.WriteReachable(bucket, id);
                            if ((++chunkIds & 1023) == 0 && hub) hub->SetManifestScanCounters(chunkIds, 0, 0);
                        }
                    }
                    ids.clear();
                    if (hub) hub->RequestReport();
                }
            } catch (...) {
                {
                    std::lock_guard lock(errorMutex);
                    if (!resolveError) resolveError = std::current_exception();
                }
                batches.CloseAndClear(std::current_exception());  // the producer's next push rethrows it
            }
        };
        auto resolve = [&resolveSlices] { resolveSlices(false); };
        {
            // Made before the resolvers start: stopping them must not need memory.
            const auto cancelled = std::make_exception_ptr(OperationCanceledError());
            WorkerGroup workers([&] { batches.CloseAndClear(cancelled); });
            // Fewer resolvers when the system refuses more threads; none: the producer resolves what
            // is queued whenever it finds the queue full, and the rest once it is closed.
            const bool resolveHere = workers.TryStartUpTo(static_cast<std::size_t>(resolvers), resolve) == 0;
            if (resolveHere) batches.SetDrain([&resolveSlices] { resolveSlices(true); });
            try {
                std::vector<std::string> batch;
                for (const std::int32_t bucket : contentBuckets) {
                    token.ThrowIfCancellationRequested();
                    const std::string name = run.ReachableName(bucket);
                    if (!run.ContentFolder().Status(name)) continue;
                    std::unordered_set<std::string> hashes;
                    GcLoadReachableIds(run.ContentFolder(), name, hashes, token);
                    for (const auto& hash : hashes) {
                        batch.push_back(hash);
                        if (batch.size() == kReaderSlice && !batches.Push(std::exchange(batch, {}), token)) break;
                    }
                }
                if (!batch.empty()) batches.Push(std::move(batch), token);
                batches.Close();
                if (resolveHere) resolveSlices(false);
            } catch (...) {
                batches.CloseAndClear(std::current_exception());
            }
            if (auto error = workers.JoinAndTakeError()) {
                std::lock_guard lock(errorMutex);
                if (!resolveError) resolveError = error;
            }
        }  // every resolver joined here
        if (resolveError) std::rethrow_exception(resolveError);
        if (auto error = batches.Error()) std::rethrow_exception(error);
        databaseCheck.Get();
        ++manifests;
        if (hub) {
            hub->ManifestsScanned.store(manifests);
            hub->RequestReport();
        }
    }, token);

    run.DiscardFilesOf(run.ContentFolder());
    chunkWriter.FlushToBucketFiles(token);
    treeWriter.FlushToBucketFiles(token);
    if (hub) {
        hub->ManifestsScanned.store(manifests);
        hub->SetManifestScanCounters(chunkIds, 0, 0);
        hub->RequestReport();
    }
    return manifests;
}

std::pair<std::int64_t, std::int64_t> GcService::SpillCasEntries(const GcOptions& options, GcSpillRun& run,
                                                                 GcProgressHub* hub, std::vector<GcCasEntry>& damaged,
                                                                 std::vector<GcCasEntry>& leftovers,
                                                                 const CancellationToken& token) {
    GcShardWriter writer(run.CasFolder(), GcShardWriter::Kind::Cas, run.PrefixLength());
    std::int64_t count = 0, bytes = 0;
    m_casStore->EnumerateAll(options.WorkspaceRoot, options.MaxDegreeOfParallelism, [&](const GcCasEntry& entry) {
        ++count;
        bytes += entry.SizeBytes;
        const std::int32_t bucket = GcBucketIndex(entry.ObjectId, run.PrefixLength());
        run.AddChunkBucket(bucket);
        writer.WriteCas(bucket, entry.ObjectId, entry.SizeBytes, entry.FilePath);
        if ((count & 1023) == 0) {
            token.ThrowIfCancellationRequested();
            if (hub) {
                hub->CasObjectsScanned.store(count);
                hub->CasBytesScanned.store(bytes);
            }
        }
    }, [&](const GcCasEntry& entry) { damaged.push_back(entry); },
        [&](const GcCasEntry& entry) { leftovers.push_back(entry); }, token);
    writer.FlushToBucketFiles(token);
    if (hub) {
        hub->CasObjectsScanned.store(count);
        hub->CasBytesScanned.store(bytes);
        hub->RequestReport();
    }
    return {count, bytes};
}

std::pair<std::int64_t, std::int64_t> GcService::ComputeGarbage(GcSpillRun& run, bool writeGarbageFiles,
                                                                const CancellationToken& token) {
    std::optional<GcBucketBinaryWriter> garbage;
    if (writeGarbageFiles) garbage.emplace(run.GarbageFolder(), "garbage", run.PrefixLength(), 64);
    std::int64_t count = 0, bytes = 0;
    std::unordered_set<std::string> reachable;
    std::string idText;
    for (const std::int32_t bucket : run.ChunkBuckets()) {
        token.ThrowIfCancellationRequested();
        reachable.clear();
        std::string reachableName = run.ReachableName(bucket);
        GcLoadReachableIds(run.ReachableFolder(), reachableName, reachable, token);
        run.Discard(run.ReachableFolder(), std::move(reachableName));
        std::string casName = run.CasName(bucket);
        if (!run.CasFolder().Status(casName)) continue;
        GcBinaryBucketReader reader(run.CasFolder(), casName);
        std::string_view id;
        std::int64_t size = 0;
        std::int32_t pathLength = 0;
        std::uint64_t records = 0;
        while (reader.TryReadRecordHeader(id, size, pathLength)) {
            if ((++records & 1023) == 0) token.ThrowIfCancellationRequested();
            idText.assign(id);
            if (!reachable.empty() && reachable.count(idText) != 0) {
                reader.SkipPath(pathLength);
                continue;
            }
            ++count;
            bytes += size;
            if (garbage) {
                const std::string_view path = reader.ReadPath(pathLength);
                run.AddGarbageBucket(bucket);
                garbage->WriteRecord(bucket, idText, size, path);
            } else {
                reader.SkipPath(pathLength);
            }
        }
        run.Discard(run.CasFolder(), std::move(casName));
    }
    if (garbage) garbage->Close();
    return {count, bytes};
}

} // namespace kavel
