/*
 * Rebuilds the file contents recorded for one snapshot from the chunk store and compares their
 * hashes with the manifest. ValidateLogicalDb first turns away a manifest or snapshot it cannot
 * work from; then the calling thread walks the tree and fills a bounded channel, from which pool
 * workers take files to hash. Chunk lists are looked up and checked before a file enters the
 * channel, so workers make no manifest queries. The threads share the channel, the counters and
 * the failure bag, and the channel must be closed before the workers are joined. Findings about
 * single files are gathered, while cancellation and machine failures are thrown.
 */
#include "core/Features/Validate/ValidateService.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/Common/Base/CheckErrors.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/BoundedQueue.h"
#include "core/Common/Threads/KavelOsMemory.h"
#include "core/Common/Threads/TaskPool.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/FastCdcChunker.h"
#include "core/Features/Cas/IChunkStoreIncrementalReader.h"
#include "core/Features/Cas/ManifestDb/InClause512.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/TypedSnapshotPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestTablesCheck.h"
#include "core/Features/Cas/MemoryReadStream.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"

namespace kavel {

std::string_view ValidateFailureKindName(ValidateFailureKind kind) noexcept {
    switch (kind) {
    case ValidateFailureKind::FileMissingOnDisk: return "FileMissingOnDisk";
    case ValidateFailureKind::ManifestMissingContentHash: return "ManifestMissingContentHash";
    case ValidateFailureKind::ContentHashMismatch: return "ContentHashMismatch";
    case ValidateFailureKind::SymlinkMissingOnDisk: return "SymlinkMissingOnDisk";
    case ValidateFailureKind::SymlinkTargetMismatch: return "SymlinkTargetMismatch";
    case ValidateFailureKind::SymlinkKindMismatch: return "SymlinkKindMismatch";
    case ValidateFailureKind::ReadError: return "ReadError";
    }
    // Reached by a value outside the enumerators, which a cast can produce. The switch has no
    // default label, so a compiler can warn when a new kind is given no name.
    return "Unknown";
}

// The counts stay 0 and Failures stays empty, so a caller has to look at FatalError before it
// reads an empty failure list as good news. An absent root, for a run that ended before the header
// was read, becomes the empty string.
ValidateServiceResult ValidateServiceResult::Fatal(std::string manifestPath, std::optional<std::string> root,
                                                   std::string error) {
    ValidateServiceResult result;
    result.IsOk = false;
    result.ManifestPath = std::move(manifestPath);
    result.Root = root.value_or("");
    result.FatalError = std::move(error);
    return result;
}

namespace {

using WorkItem = ValidateService::WorkItem;
using WorkChannel = BoundedQueue<WorkItem>;

// Ceiling for the header's 64-bit file count before it is narrowed to the 32-bit fields of the
// reports and the result.
constexpr std::int64_t kMaxInt32 = 0x7FFFFFFF;

// What one batch query found for one content hash.
struct ChunkList {
    ChunkList() { ChunkIds.reserve(64); }
    std::vector<std::string> ChunkIds;
    std::vector<std::int32_t> ChunkLengths;
    std::int64_t SumLength = 0;
    // The ord the next row has to carry. It stays put after a mismatch: rows 0, 2, 3 leave it at 1
    // and mark the list as non-contiguous.
    std::int32_t NextOrd = 0;
    // Tells a hash without rows from one whose rows add up to 0, as the two lead to different
    // messages.
    bool HasRows = false;
    bool NonContiguous = false;
    bool InvalidLength = false;
    bool EmptyChunkId = false;
};

// One instance counts what was put in the channel, another what was finished. Relaxed order is
// enough because nothing else is published through these values; the two are updated separately,
// so a progress report may pair a file count with a byte count from a slightly different moment.
struct Counters {
    std::atomic<std::int32_t> FileCount{0};
    std::atomic<std::int64_t> ByteCount{0};
};

// Collects failures from several threads under one lock. They are kept in the order in which the
// files were finished, which can differ from the order of the tree.
class FailureBag {
public:
    void Add(ValidateFailure failure) {
        std::lock_guard lock(m_mutex);
        m_failures.push_back(std::move(failure));
    }
    // Moves the list out, so it belongs after the workers are joined and after the last use of
    // Empty.
    std::vector<ValidateFailure> Take() {
        std::lock_guard lock(m_mutex);
        return std::move(m_failures);
    }
    bool Empty() const {
        std::lock_guard lock(m_mutex);
        return m_failures.empty();
    }

private:
    mutable std::mutex m_mutex;  // guards m_failures
    std::vector<ValidateFailure> m_failures;
};

// The producer: walks the tree, sends empty files at once and the others in checked batches.
class Producer {
public:
    // lastPath: set to the entry the walk reaches, as it reaches it.
    Producer(SqliteConnection& connection, WorkChannel& channel, Counters& produced, std::string& lastPath,
             const CancellationToken& token)
        : m_inClause(connection, {"SELECT content_hash, ord, chunk_id, chunk_len FROM content_chunks WHERE content_hash IN (" +
                                  InClause512::ParameterList() + ") ORDER BY content_hash, ord;"}),
          m_channel(channel), m_produced(produced), m_lastPath(lastPath), m_token(token) {
        m_stubs.reserve(1024);
        m_distinct.reserve(ValidateService::kBatchHashes);
    }

    // Sends files that need no chunk list at once and holds the others back for a batch query, so
    // files reach the channel in another order than the walk meets them. It runs on the caller's
    // thread and leaves closing the channel to the caller.
    void Run(ManifestDbReader& reader, const std::string& rootTreeHash, bool caseSensitive,
             const std::optional<ManifestDbSelection>& selection) {
        auto entries = reader.EnumerateTreeEntries(rootTreeHash, caseSensitive,
                                                   selection.value_or(ManifestDbSelection{}), m_token,
                                                   TreePayloadLruCache::kCheckWalkMaxBytes);
        while (auto entry = entries.Next()) {
            m_token.ThrowIfCancellationRequested();
            // Recorded for folders and links too, because the caller names this path when the walk
            // fails.
            m_lastPath = entry->RelativePath;
            // Links are passed over here and so never enter the counters, which is why the result
            // gives 0 for symlinks.
            if (entry->Kind != ManifestTreeEntryKind::File) continue;
            std::string contentHash = entry->ContentHash.value_or("");
            // An empty file has no chunks to look up. Testing this before the blank hash loses
            // nothing: the worker still reports an empty file whose recorded hash is blank.
            if (entry->Bytes == 0) {
                Send(WorkItem{entry->RelativePath, 0, std::move(contentHash), {}, {}, std::nullopt});
                continue;
            }
            // Without a hash there is nothing to query. The item goes out with an empty hash,
            // which the worker turns into a ManifestMissingContentHash failure.
            if (TextUtil::IsBlank(contentHash)) {
                Send(WorkItem{entry->RelativePath, entry->Bytes, std::string(), {}, {}, std::nullopt});
                continue;
            }
            // Files with the same content share one place in the query: three files with one hash
            // add three stubs but one distinct hash.
            if (m_distinctSet.insert(contentHash).second) {
                m_distinct.push_back(contentHash);
            }
            m_stubs.push_back(ValidateService::FileStub{entry->RelativePath, entry->Bytes, std::move(contentHash)});
            // Two limits are needed: this one bounds the hashes bound to the query, the next one
            // bounds the stubs held when many files share few hashes. After a flush here the stubs
            // are empty, so the second test does not flush again.
            if (m_distinct.size() >= ValidateService::kBatchHashes) Flush();
            if (m_stubs.size() >= ValidateService::kBatchStubs) Flush();
        }
        // Sends the last, partly filled batch; without it the files gathered since the previous
        // flush would go unchecked.
        Flush();
    }

private:
    void Send(WorkItem item) {
        // Read before the item is moved into the channel, as its contents must not be relied on
        // afterwards.
        const std::int64_t bytes = item.Bytes;
        // A channel closed without an error means the workers are gone.
        if (!m_channel.Push(std::move(item), m_token)) throw InvalidOperationError("The hashing workers stopped.");
        // Counted after the channel has accepted the item, so these totals cover what the workers
        // were really given.
        m_produced.FileCount.fetch_add(1, std::memory_order_relaxed);
        if (bytes > 0) m_produced.ByteCount.fetch_add(bytes, std::memory_order_relaxed);
    }

    // Looks up the chunk lists of all held files with one query, then sends each file with its
    // list or with the reason why the list cannot be used. A bad list is not thrown: it becomes a
    // failure of the files that use it and the walk goes on.
    void Flush() {
        if (m_stubs.empty()) return;
        std::unordered_map<std::string, ChunkList> lists;
        lists.reserve(m_distinct.size());
        // Every hash asked for gets an entry up front, so one without rows is still found below,
        // with HasRows false, and gets the message about missing rows.
        for (const auto& hash : m_distinct) lists.try_emplace(hash);

        m_inClause.Bind(m_distinct);
        SqliteStatement& select = m_inClause.Statement(0);
        while (select.Step()) {
            auto found = lists.find(select.GetText(0));
            if (found == lists.end()) continue;
            ChunkList& list = found->second;
            const auto ord = static_cast<std::int32_t>(select.GetInt64(1));
            std::string chunkId = select.GetText(2);
            const auto chunkLen = static_cast<std::int32_t>(select.GetInt64(3));
            if (!list.HasRows) {
                list.HasRows = true;
                list.NextOrd = 0;
            }
            // The query orders rows by content_hash and ord, so a whole list counts 0, 1, 2 and so
            // on. A gap, a repeated ord or a negative one sets the flag; without the ordering,
            // good lists would be flagged as well.
            if (ord < 0 || ord != list.NextOrd) {
                list.NonContiguous = true;
            } else {
                ++list.NextOrd;
            }
            if (TextUtil::IsBlank(chunkId)) list.EmptyChunkId = true;
            if (chunkLen <= 0) list.InvalidLength = true;
            list.SumLength += chunkLen;
            list.ChunkIds.push_back(std::move(chunkId));
            list.ChunkLengths.push_back(chunkLen);
        }
        // The same statement serves the next batch, so it is rewound once its rows have been read.
        select.Rewind();

        for (auto& stub : m_stubs) {
            WorkItem item{std::move(stub.RelativePath), stub.Bytes, std::move(stub.ContentHash), {}, {}, std::nullopt};
            // A reference into item, valid until Send at the end of the loop body moves the item
            // away.
            const std::string& hash = item.ContentHash;
            auto found = lists.find(hash);
            if (found == lists.end()) {
                item.PreError = "Manifest DB state error: content_hash not found in batch map: '" + hash + "'.";
            } else {
                const ChunkList& list = found->second;
                // The first defect found decides the message. The length sum comes last, as it
                // means something only for a list that is otherwise whole.
                if (!list.HasRows) {
                    item.PreError =
                        "Manifest DB state error: missing content_chunks rows for non-empty file. content_hash='" +
                        hash + "'.";
                } else if (list.NonContiguous) {
                    item.PreError = "Manifest DB state error: non-contiguous content_chunks ord. content_hash='" + hash + "'.";
                } else if (list.EmptyChunkId) {
                    item.PreError = "Manifest DB state error: empty chunk_id. content_hash='" + hash + "'.";
                } else if (list.InvalidLength) {
                    item.PreError = "Manifest DB state error: invalid chunk_len (<=0). content_hash='" + hash + "'.";
                } else if (list.SumLength == item.Bytes) {
                    // Copied, not moved, because a later stub with the same hash takes its list
                    // from the same entry. The sum is compared per file for the same reason: with
                    // chunks of 4096 and 1000 bytes the sum is 5096, so a file recorded with 5096
                    // bytes gets the list and one recorded with 5000 gets the mismatch message.
                    item.ChunkIds = list.ChunkIds;
                    item.ChunkLengths = list.ChunkLengths;
                } else {
                    item.PreError = "Manifest DB state error: SUM(chunk_len) mismatch. content_hash='" + hash +
                                    "', expectedBytes=" + std::to_string(item.Bytes) +
                                    ", sum=" + std::to_string(list.SumLength) + ".";
                }
            }
            Send(std::move(item));
        }
        // The three containers describe one batch and are cleared together. A hash left behind in
        // the set would not be added to m_distinct again, and its later files would be reported as
        // not found in the batch map.
        m_stubs.clear();
        m_distinct.clear();
        m_distinctSet.clear();
    }

    InClause512 m_inClause;
    WorkChannel& m_channel;
    Counters& m_produced;
    std::string& m_lastPath;
    const CancellationToken& m_token;
    std::vector<ValidateService::FileStub> m_stubs;
    // The distinct hashes in order of first appearance, as bound to the query; m_distinctSet holds
    // the same hashes to detect repeats.
    std::vector<std::string> m_distinct;
    std::unordered_set<std::string> m_distinctSet;
};

// Taken from the calculator itself, so that empty files are compared under whatever algorithm the
// factory supplies.
std::string ComputeEmptyHash(const IHashCalculator& calculator, const CancellationToken& token) {
    MemoryReadStream empty(std::string_view{});
    return calculator.ComputeHash(empty, token);
}

// Waits for every worker, ignoring what they raise.
void JoinQuietly(std::vector<std::future<void>>& workers) noexcept {
    for (auto& worker : workers) {
        try {
            // A future whose get was already called holds no state, and calling get again is
            // undefined. This happens when the caller's own loop over the workers stopped at one
            // that threw. A deferred future runs its work here, so the channel has to be closed
            // first.
            if (worker.valid()) worker.get();
        } catch (...) {
            // called only while another error ends the validation: that one is rethrown
        }
    }
}

} // namespace

ValidateService::ValidateService(std::shared_ptr<IChunkStore> chunkStore)
    : ValidateService(std::move(chunkStore), [] { return std::make_unique<Blake3HashCalculator>(); }) {}

ValidateService::ValidateService(std::shared_ptr<IChunkStore> chunkStore, HashCalculatorFactory hashCalculatorFactory)
    : m_chunkStore(std::move(chunkStore)), m_hashCalculatorFactory(std::move(hashCalculatorFactory)) {
    // The members are tested, as the parameters have already been moved from.
    if (!m_chunkStore) throw ArgumentNullError("chunkStore");
    if (!m_hashCalculatorFactory) throw ArgumentNullError("hashCalculatorFactory");
}

// Takes the smaller of the request and the processor count, then applies the memory budget with
// the bytes a reading thread needs. A request of 16 on 8 processors goes into the budget step as
// 8.
int ValidateService::ClampDegree(int requested) {
    const int cpu = std::max(1, posix::ProcessorCount());
    return KavelOsMemory::CapWorkersToBudget(std::min(requested, cpu), ZstdCasChunkStore::kReadingThreadBytes);
}

// Four places per worker before the limits apply, so 8 workers ask for 32. The bound makes the
// producer wait when hashing falls behind, which limits how many chunk lists are held at once.
std::size_t ValidateService::ChannelCapacity(int workers) {
    const std::size_t wanted = static_cast<std::size_t>(std::max(1, workers)) * 4;
    return std::clamp(wanted, kMinChannel, kMaxChannel);
}

// Compares the text exactly as typed, so "./" does not match here although it names the root too.
bool ValidateService::NamesWholeSnapshot(std::string_view dir) noexcept { return dir == "." || dir == "/"; }

// Nothing as the result stands for the whole snapshot, not for an empty choice. It is returned
// when no non-empty text was given, when a folder names the root, or when nothing is left after
// normalising. Among files, an entry that names the root is dropped, since the root cannot be a
// file.
std::optional<ManifestDbSelection> ValidateService::BuildSelection(const std::vector<std::string>& paths,
                                                                   const std::vector<std::string>& dirs,
                                                                   BackslashRule rule) {
    auto hasAny = [](const std::vector<std::string>& list) {
        return std::any_of(list.begin(), list.end(), [](const std::string& item) { return !item.empty(); });
    };
    if (!hasAny(paths) && !hasAny(dirs)) return std::nullopt;

    auto normalise = [rule](const std::vector<std::string>& list, bool rootMeansAll, bool& all) {
        std::vector<std::string> out;
        std::unordered_set<std::string> seen;
        for (const auto& item : list) {
            std::string key = ManifestDbPath::NormalizeRelPath(item, rule);
            if (key == ".") key.clear();  // the root, as "./" and "/" are
            if (key.empty()) {
                if (rootMeansAll) all = true;
                continue;
            }
            // Duplicates are removed after normalising, so two spellings of one path count once;
            // the order of first appearance is kept.
            if (seen.insert(key).second) out.push_back(std::move(key));
        }
        return out;
    };
    bool all = false;
    auto files = normalise(paths, false, all);
    auto folders = normalise(dirs, true, all);
    if (all) return std::nullopt;
    if (files.empty() && folders.empty()) return std::nullopt;
    return ManifestDbSelection(std::move(files), std::move(folders));
}

SqliteConnection ValidateService::OpenReadOnlySqliteConnection(const std::string& path) {
    auto connection = SqliteConnection::Open(path, SqliteOpenMode::ReadOnly);
    // query_only makes SQLite refuse changes through this connection, busy_timeout waits up to
    // 5000 ms for a lock, and temp_store keeps temporary structures, such as one needed for
    // sorting, in memory.
    connection.Execute("PRAGMA query_only=ON; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; PRAGMA temp_store=MEMORY;");
    return connection;
}

// Feeds the chunks in list order into one incremental hasher, so the file need not be put together
// in memory. The order matters: the same chunks in another order give another hash. A length that
// is absent or not positive falls back to kSaveMaxSize as the cap.
std::string ValidateService::ComputeFileHashFromCas(IChunkStore& chunkStore, const IHashCalculator& calculator,
                                                    const std::string& emptyHash, const WorkItem& item,
                                                    const CancellationToken& token) {
    if (item.Bytes == 0) return emptyHash;
    // Hashing no chunks would return the hash of empty content and look like a mismatch; throwing
    // names the real cause.
    if (item.ChunkIds.empty()) throw InvalidDataError("Manifest is missing chunk references for a non-empty file.");
    auto hasher = calculator.CreateIncrementalHasher();
    // A store that can feed the hasher itself is used that way; any other store hands over the
    // bytes of each chunk first.
    auto* incremental = dynamic_cast<IChunkStoreIncrementalReader*>(&chunkStore);
    for (std::size_t i = 0; i < item.ChunkIds.size(); ++i) {
        token.ThrowIfCancellationRequested();
        // The recorded length caps the decompression: a frame that declares more is corrupt.
        const std::uint64_t cap = i < item.ChunkLengths.size() && item.ChunkLengths[i] > 0
                                      ? static_cast<std::uint64_t>(item.ChunkLengths[i])
                                      : static_cast<std::uint64_t>(FastCdcChunker::kSaveMaxSize);
        if (incremental != nullptr) {
            incremental->AppendChunkToHasher(item.ChunkIds[i], cap, *hasher, token);
        } else {
            const auto bytes = chunkStore.LoadChunk(item.ChunkIds[i], cap, ChunkCheck::LengthCap, token);
            hasher->Append(bytes);
        }
    }
    return hasher->FinalizeHexAndReset();
}

// A given newestIndex takes precedence and id is then not looked at. The header is read by the
// sequence number of the resolved snapshot, so Ref and Header belong together.
ValidateSnapshot ValidateService::ResolveSnapshot(const std::string& manifestDbPath, const std::string& space,
                                                  const std::string& id, std::optional<int> newestIndex,
                                                  const CancellationToken& token) {
    ManifestDbReader reader(manifestDbPath);
    ValidateSnapshot snapshot;
    snapshot.Ref = newestIndex ? reader.ResolveLatestSnapshot(space, *newestIndex, token)
                               : reader.ResolveSnapshotById(space, id, token);
    snapshot.Header = reader.GetSnapshotHeader(snapshot.Ref.Seq, token);
    return snapshot;
}

// The first four characters decide, in any letter case: "CAS:x" passes, while "cas" is too short.
bool ValidateService::IsChunkStoreSnapshot(const ManifestSnapshotHeader& header) {
    return header.Version.size() >= 4 &&
           TextUtil::EqualsOrdinalIgnoreCase(std::string_view(header.Version).substr(0, 4), "cas:");
}

// Bad arguments are thrown, while a missing database or an unusable snapshot comes back as a fatal
// result. These checks run before a worker is started, so their early returns have no threads to
// stop.
ValidateServiceResult ValidateService::ValidateLogicalDb(const ValidateDbServiceRequest& request,
                                                         const ValidateProgressSink& progress,
                                                         const CancellationToken& token) {
    // 1. Request.
    if (TextUtil::IsBlank(request.ManifestDbPath)) throw ArgumentNullError("ManifestDbPath");
    if (!posix::Stat(request.ManifestDbPath)) {
        return ValidateServiceResult::Fatal(request.ManifestDbPath, std::nullopt, "Manifest DB not found.");
    }
    if (request.SnapshotSeq < 0) throw ArgumentOutOfRangeError("SnapshotSeq");
    if (request.MaxDegreeOfParallelism < 1) {
        throw ArgumentOutOfRangeError("MaxDegreeOfParallelism", "MaxDegreeOfParallelism must be > 0.");
    }
    token.ThrowIfCancellationRequested();

    // Every table against its indexes (as verify checks them): a damaged index may even have
    // resolved another snapshot than the one asked for, or read another content's chunk list.
    try {
        SqliteConnection connection = SqliteConnection::Open(request.ManifestDbPath, SqliteOpenMode::ReadOnly);
        connection.SetBusyTimeout(5000);
        if (auto problem = ManifestTablesCheck::FindProblem(connection, ManifestTableSet::All, token)) {
            return ValidateServiceResult::Fatal(request.ManifestDbPath, std::nullopt,
                                                "ManifestDB tables check failed: " + *problem);
        }
    } catch (const std::exception& error) {
        CheckErrors::RethrowUnlessFinding(token, "checking", request.ManifestDbPath);
        // An SQLite error at this point is reported in the words of the tables check; other
        // findings are reported as a failed read.
        const auto* sqlite = dynamic_cast<const SqliteError*>(&error);
        const std::string failure = sqlite ? "ManifestDB tables check failed: " + DamageProblemOf(error)
                                           : std::string("Failed to read manifest DB: ") + error.what();
        return ValidateServiceResult::Fatal(request.ManifestDbPath, std::nullopt, failure);
    }

    // 2. Header and tree meta.
    ManifestDbReader reader(request.ManifestDbPath);
    ManifestSnapshotHeader header;
    ManifestSnapshotTreeMeta treeMeta;
    try {
        header = reader.GetSnapshotHeader(request.SnapshotSeq, token);
        treeMeta = reader.GetSnapshotTreeMeta(request.SnapshotSeq, token);
    } catch (const std::exception& error) {
        // What the rows say is a finding; a cancellation or a failure of the machine is not.
        CheckErrors::RethrowUnlessFinding(token, "reading", request.ManifestDbPath);
        return ValidateServiceResult::Fatal(request.ManifestDbPath, std::nullopt,
                                            std::string("Failed to read manifest DB: ") + error.what());
    }

    // 3. Snapshot checks.
    const std::string& root = header.SnapshotRootRel;
    const std::string seqText = std::to_string(request.SnapshotSeq);
    if (header.Version.size() < 4 || !TextUtil::EqualsOrdinalIgnoreCase(std::string_view(header.Version).substr(0, 4), "cas:")) {
        return ValidateServiceResult::Fatal(request.ManifestDbPath, root,
                                            "Snapshot seq=" + seqText + " is not a CAS snapshot (Version='" +
                                                header.Version + "').");
    }
    // Only a recorded status that is not complete stops the run; a snapshot without a status is
    // let through.
    if (treeMeta.Status && !IsCompleteStatus(*treeMeta.Status)) {
        return ValidateServiceResult::Fatal(request.ManifestDbPath, root,
                                            "Snapshot seq=" + seqText + " is not committed (status=" +
                                                std::to_string(*treeMeta.Status) + ").");
    }
    if (TextUtil::IsBlank(treeMeta.RootTreeHash)) {
        return ValidateServiceResult::Fatal(request.ManifestDbPath, root,
                                            "Snapshot seq=" + seqText + " does not have a root tree hash.");
    }

    // 4. Selection; 5. totals known in advance.
    // Typed paths read against the snapshot: a '\' stays a name character where that names a stored
    // entry; one that names only the root is refused (thrown), never read as the whole snapshot, but
    // for the folders "." and "/", which choose the whole snapshot.
    TypedSnapshotPaths typed(reader, treeMeta.RootTreeHash, treeMeta.CaseSensitive);
    std::optional<ManifestDbSelection> selection;
    // One folder "." or "/" is enough to choose the whole snapshot: with "src" and "." the
    // selection stays unset, and the typed paths are not resolved at all.
    if (std::none_of(request.Dirs.begin(), request.Dirs.end(), NamesWholeSnapshot)) {
        // Resolve has already settled what a backslash means. The rule keeps those that are left
        // as part of the name, since converting them now could turn a stored name into another
        // path.
        selection = BuildSelection(typed.Resolve(request.Paths, token), typed.Resolve(request.Dirs, token),
                                   BackslashRule::NameCharacter);
    }
    std::vector<std::string> missing;
    if (selection) missing = PathsNotHeld(reader, treeMeta, *selection, token);
    // The header's totals describe the whole snapshot. For a selection, or when either value is
    // absent, the size is known only after the walk, and the reports show 0 as totals until then.
    const bool totalsKnown = !selection && header.FileCount && header.TotalBytes;
    // Held within the 32-bit range: 3000000000 becomes 2147483647 and -1 becomes 0.
    const std::int32_t filesTotal =
        totalsKnown ? static_cast<std::int32_t>(std::clamp<std::int64_t>(*header.FileCount, 0, kMaxInt32)) : 0;
    const std::int64_t bytesTotal = totalsKnown ? *header.TotalBytes : 0;
    const std::int32_t totalItems = filesTotal;

    // 6. Failure bag, counters, first report.
    FailureBag failures;
    Counters produced;
    Counters processed;
    if (progress) {
        progress(ValidateProgress{std::nullopt, 0, bytesTotal, 0, totalItems, 0, totalItems, 0, 0, ValidatePhase::Hashing});
    }

    // 7. Workers.
    const int workerCount = ClampDegree(request.MaxDegreeOfParallelism);
    WorkChannel channel(ChannelCapacity(workerCount));
    // One worker: hashes the files of the channel until it is closed and drained; untilEmpty: only
    // those queued now, never waiting (the producer working on its own thread where the pool has
    // no thread).
    const auto work = [&, token](bool untilEmpty) {
        try {
            // Made anew in each call of work, so workers do not share one through this code. It
            // stands inside the outer try so that a failing factory also closes the channel and
            // stops the producer.
            auto calculator = m_hashCalculatorFactory();
            const std::string emptyHash = ComputeEmptyHash(*calculator, token);
            while (auto item = untilEmpty ? channel.TryPop() : channel.Pop(token)) {
                try {
                    // The producer already found the chunk list unusable, so its message is
                    // recorded and no chunk is read.
                    if (item->PreError && !item->PreError->empty()) {
                        failures.Add({item->RelativePath, ValidateFailureKind::ReadError, *item->PreError,
                                      item->ContentHash, std::nullopt});
                    } else {
                        const std::string expected = TextUtil::Trim(item->ContentHash);
                        if (expected.empty()) {
                            failures.Add({item->RelativePath, ValidateFailureKind::ManifestMissingContentHash,
                                          "Manifest does not contain ContentHash for this file.", std::nullopt,
                                          std::nullopt});
                        } else {
                            const std::string actual =
                                ComputeFileHashFromCas(*m_chunkStore, *calculator, emptyHash, *item, token);
                            // Letter case is ignored because the hashes are hex text: "AB12" and
                            // "ab12" are the same value.
                            if (!TextUtil::EqualsOrdinalIgnoreCase(expected, actual)) {
                                failures.Add({item->RelativePath, ValidateFailureKind::ContentHashMismatch,
                                              "ContentHash mismatch.", expected, actual});
                            }
                        }
                    }
                } catch (const std::exception& error) {
                    // Only a file that could not be read back is a failure of the file.
                    CheckErrors::RethrowUnlessFinding(token, "hashing", item->RelativePath);
                    failures.Add({item->RelativePath, ValidateFailureKind::ReadError, error.what(),
                                  item->ContentHash, std::nullopt});
                }
                // Reached for failed files as well, so these counters tell how many files were
                // dealt with, not how many passed.
                if (item->Bytes > 0) processed.ByteCount.fetch_add(item->Bytes, std::memory_order_relaxed);
                // fetch_add returns the value before the addition, so adding 1 gives each finished
                // file its own number even when workers finish together.
                const std::int32_t done = processed.FileCount.fetch_add(1, std::memory_order_relaxed) + 1;
                if (progress) {
                    // The item count is capped, the file count is not: with 10 files in the header
                    // and 11 in the tree, the eleventh report shows 10 items and 11 files.
                    progress(ValidateProgress{item->RelativePath, processed.ByteCount.load(std::memory_order_relaxed),
                                              bytesTotal, totalItems > 0 ? std::min(done, totalItems) : done,
                                              totalItems, done, totalItems, 0, 0, ValidatePhase::Hashing});
                }
            }
        } catch (const OperationCanceledError&) {
            // The channel needs no closing here: the producer pushes with the same token, and the
            // caller clears the channel when it handles the cancellation.
            throw;
        } catch (...) {
            // The producer stops at its next write instead of waiting for room.
            channel.CloseAndClear(std::current_exception());
            throw;
        }
    };
    // Declared after the channel, the counters and work, so it is destroyed before them; its
    // threads use all of these by reference.
    TaskPool pool(static_cast<std::size_t>(workerCount));
    std::vector<std::future<void>> workers;
    workers.reserve(static_cast<std::size_t>(workerCount));
    try {
        for (int i = 0; i < workerCount; ++i) {
            try {
                workers.push_back(pool.Submit([&work] { work(false); }));
            } catch (const ThreadStartError&) {
                // The pool has no thread (only the first submit can find that): the producer hashes
                // what the channel holds whenever it finds it full, and the one future left hashes
                // the rest when it is asked for its result, after the channel is closed.
                channel.SetDrain([&work] { work(true); });
                workers.push_back(std::async(std::launch::deferred, [&work] { work(false); }));
                // One deferred consumer is enough, as it runs on the calling thread.
                break;
            }
        }
    } catch (...) {
        // Workers that started before one could not end on the closed channel before the pool
        // waits for them.
        channel.CloseAndClear();
        JoinQuietly(workers);
        throw;
    }

    // 8. Producer.
    std::string walkedPath;
    try {
        auto connection = OpenReadOnlySqliteConnection(request.ManifestDbPath);
        Producer producer(connection, channel, produced, walkedPath, token);
        producer.Run(reader, treeMeta.RootTreeHash, treeMeta.CaseSensitive, selection);
        // Lets the workers finish what is queued and end. It has to come before get, or a worker
        // would wait for more items while this thread waits for the worker. get raises again what
        // a worker threw, which leads to the handlers below.
        channel.Close();
        for (auto& worker : workers) worker.get();
    } catch (const OperationCanceledError&) {
        // Drops the queued items, so workers stop after their current file. They are joined before
        // the error goes on because they use local variables of this method.
        channel.CloseAndClear();
        JoinQuietly(workers);
        throw;
    } catch (const std::exception& error) {
        channel.CloseAndClear(std::current_exception());
        JoinQuietly(workers);
        // A worker's failure of the machine reaches here too, through the channel or its future.
        CheckErrors::RethrowUnlessFinding(token, "validating",
                                          walkedPath.empty() ? std::string_view(".") : std::string_view(walkedPath));
        return ValidateServiceResult::Fatal(request.ManifestDbPath, root,
                                            std::string("Failed to read manifest DB: ") + error.what());
    }

    // 9. Scope.
    const std::int32_t filesInScope = totalsKnown ? filesTotal : produced.FileCount.load();
    // For a selection the scope is what the producer sent. The workers are joined by now, so the
    // counters no longer change.
    const std::int64_t bytesInScope = totalsKnown ? bytesTotal : produced.ByteCount.load();
    const std::int32_t finishedFiles = processed.FileCount.load();
    const std::int64_t finishedBytes = processed.ByteCount.load();

    // 10. Count check.
    if (totalsKnown && totalItems >= 1 && failures.Empty() &&
        (finishedFiles != filesTotal || finishedBytes != bytesTotal)) {
        // Reached when no file failed but the work done differs from the header, for example 10
        // files recorded and 9 found in the tree. With failures present the result is already not
        // ok, and they are returned instead.
        return ValidateServiceResult::Fatal(request.ManifestDbPath, root,
                                            "Internal error: processed counts mismatch (files " +
                                                std::to_string(finishedFiles) + "/" + std::to_string(filesTotal) +
                                                ", bytes " + std::to_string(finishedBytes) + "/" +
                                                std::to_string(bytesTotal) + ").");
    }

    // 11. Last report and result.
    if (progress) {
        // When the total was known, the items are shown as complete, while ProcessedFiles keeps
        // the number really finished.
        progress(ValidateProgress{std::nullopt, finishedBytes, bytesInScope,
                                  totalItems > 0 ? totalItems : finishedFiles, totalItems, finishedFiles,
                                  filesInScope, 0, 0, ValidatePhase::Done});
    }
    ValidateServiceResult result;
    result.Failures = failures.Take();
    // Depends on the failures alone. Paths the snapshot does not hold are listed in MissingPaths
    // and leave IsOk true, so a caller has to look at both.
    result.IsOk = result.Failures.empty();
    result.ManifestPath = request.ManifestDbPath;
    result.Root = root;
    result.TotalFilesInScope = filesInScope;
    result.TotalSymlinksInScope = 0;
    result.TotalBytesInScope = bytesInScope;
    result.CheckedBytes = finishedBytes;
    result.MissingPaths = std::move(missing);
    return result;
}

// Looks up the selection's normalised paths in the tree and returns those not found, files before
// folders, in the form the selection holds them.
std::vector<std::string> ValidateService::PathsNotHeld(ManifestDbReader& reader, const ManifestSnapshotTreeMeta& meta,
                                                       const ManifestDbSelection& selection,
                                                       const CancellationToken& token) {
    ManifestTreeNavigator navigator(&reader, meta.CaseSensitive);
    std::vector<std::string> missing;
    auto check = [&](const std::vector<std::string>& paths, bool folder) {
        for (const auto& path : paths) {
            const auto entry = navigator.TryGetEntry(meta.RootTreeHash, path, token);
            // A path given as a file is also missing when it names a folder. The reverse is
            // accepted: a path given as a folder counts as held when it names a file.
            if (!entry || (!folder && entry->Kind == TreeEntryKind::Directory)) missing.push_back(path);
        }
    };
    check(selection.Files(), false);
    check(selection.Dirs(), true);
    return missing;
}

} // namespace kavel
