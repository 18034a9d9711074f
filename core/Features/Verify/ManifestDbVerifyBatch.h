#pragma once
// The reference and chunk-presence checks of manifest verification: file entries gathered into
// batches of up to 512 distinct content hashes, each batch tested against contents and
// content_chunks through two statements prepared once, every distinct chunk id of a content handed
// through a bounded channel to presence workers. Findings are counted per category with up to 10
// sample lines each.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <future>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Threads/BoundedQueue.h"
#include "core/Common/Threads/TaskPool.h"
#include "core/Features/Cas/ICasChunkPresence.h"
#include "core/Features/Cas/ManifestDb/InClause512.h"
#include "core/Features/Verify/ManifestDbVerifyRecords.h"

namespace kavel {

using ChunkIdChannel = BoundedQueue<std::string>;

// One entry of a batch: the first file entry of the batch that referenced the content hash.
struct BatchContentInfo {
    std::int64_t ExpectedBytes = 0;
    std::string SampleRel;
};

// Content hash -> first referencing entry (exact keys), with the keys in insertion order.
struct VerifyBatch {
    static constexpr std::size_t kMaxKeys = InClause512::kSlotCount;
    VerifyBatch();
    std::unordered_map<std::string, BatchContentInfo> Map;
    std::vector<std::string> Keys;
    bool Empty() const noexcept { return Keys.empty(); }
    void Clear();
};

// Counters and capped samples of the eight reference categories, in the order their summaries are
// emitted. Touched by the verification's flow only.
class RefCheckState {
public:
    enum Category : std::size_t {
        MissingContents,
        ContentBytesMismatch,
        MissingChunkRows,
        BadChunkOrd,
        ChunkLenSumMismatch,
        InvalidChunkRow,
        EmptyContentHash,
        InconsistentFileBytes,
        kCategoryCount,
    };
    static constexpr std::size_t kMaxSamples = 10;

    // Counts one finding; keeps the sample while fewer than 10 are kept.
    void Add(Category category, std::string sample) {
        Increment(category);
        AddSample(category, std::move(sample));
    }
    void Increment(Category category) { ++m_counts[category]; }
    void AddSample(Category category, std::string sample);
    std::int64_t Count(Category category) const { return m_counts[category]; }
    const std::vector<std::string>& Samples(Category category) const { return m_samples[category]; }
    // Adds the findings of a later batch: its counts, and its samples while fewer than 10 are kept,
    // which gives what counting both batches one after the other gives.
    void Merge(const RefCheckState& later);
    // For each category with findings: its summary error, then "<prefix><sample>" per sample.
    void EmitSummaryErrors(std::vector<std::string>& errors) const;

private:
    std::array<std::int64_t, kCategoryCount> m_counts{};
    std::array<std::vector<std::string>, kCategoryCount> m_samples;
};

// Shared by the presence workers.
class CasCheckState {
public:
    static constexpr std::size_t kMaxSamples = 10;
    std::atomic<std::int64_t> Tested{0};
    std::atomic<std::int64_t> Missing{0};
    void AddMissing(const std::string& chunkId);
    // The first missing ids, at most 10, in the order they were found.
    std::vector<std::string> MissingChunksSamples() const;

private:
    mutable std::mutex m_mutex;  // guards m_missingIds
    std::vector<std::string> m_missingIds;
};

class ManifestDbVerifyBatch {
public:
    ManifestDbVerifyBatch() = delete;

    // Chunk ids waiting for the presence workers.
    static constexpr std::size_t kChannelCapacity = 32768;
    // Presence and walk progress is reported every this many items.
    static constexpr std::int64_t kProgressEvery = 4096;
    // Chunk ids handed over (and taken by a presence worker) at once.
    static constexpr std::size_t kIdsPerPush = 256;

    // The contents statement (0) and the chunk statement (1) over one IN list.
    static InClause512 CreateInClause(SqliteConnection& connection);

    // Adds one file entry: a new hash is stored with this entry; a known hash whose first entry has
    // another length counts an inconsistent file length.
    static void AddToBatch(VerifyBatch& batch, const std::string& contentHash, std::int64_t bytes,
                           const std::string& relativePath, RefCheckState& refState);

    // Tests one batch against contents and content_chunks and writes every chunk id new within its
    // content to the channel (a few hundred at a time, waiting while it is full). Query errors
    // propagate.
    static void ValidateBatch(InClause512& inClause, const VerifyBatch& batch, ChunkIdChannel& channel,
                              RefCheckState& refState, const CancellationToken& token);

    // One CAS worker: checks the ids of the channel until it is closed and drained (untilEmpty:
    // only those queued now, never waiting).
    static void CheckPresence(ChunkIdChannel& channel, ICasChunkPresence& presence, CasCheckState& casState,
                              const ManifestDbVerifyProgressSink& progress, const CancellationToken& token,
                              bool untilEmpty);
    // Starts count consumers on pool, each testing ids from the channel until it is closed and
    // drained. A consumer that fails for another reason than cancellation closes the channel with
    // its error, so that the writer stops instead of waiting for room. Where the pool has no
    // thread, the producers check what the channel holds whenever they find it full, and the one
    // future returned checks the rest when its result is asked for (after the channel is closed).
    static std::vector<std::future<void>> StartCasWorkers(TaskPool& pool, ChunkIdChannel& channel,
                                                          ICasChunkPresence& presence, CasCheckState& casState,
                                                          const ManifestDbVerifyProgressSink& progress,
                                                          const CancellationToken& token, int count);
};

// Validates batches on a few connections of their own while the walk goes on: the walk hands over
// a full batch and continues. The findings of each batch are kept apart and merged in the order the
// batches were handed over, so the reference state ends as validating them one after the other
// would leave it. A batch whose validation fails raises its error when its turn to merge comes;
// the batches after it are then waited for and dropped. Used from one thread (the walk's).
class VerifyBatchValidators {
public:
    using ConnectionFactory = std::function<SqliteConnection()>;

    // At most `validators` batches are validated at once, each validator opening its connection
    // through openConnection when first needed.
    VerifyBatchValidators(ConnectionFactory openConnection, int validators, ChunkIdChannel& channel,
                          const CancellationToken& token);
    VerifyBatchValidators(const VerifyBatchValidators&) = delete;
    VerifyBatchValidators& operator=(const VerifyBatchValidators&) = delete;
    // Waits for the batches still running; their findings are dropped.
    ~VerifyBatchValidators();

    // Hands a batch over; merges the finished batches at the front into refState, waiting for the
    // oldest while every validator is busy.
    void Submit(VerifyBatch batch, RefCheckState& refState);
    // Waits for every batch handed over and merges their findings.
    void Drain(RefCheckState& refState);

private:
    struct Validator {
        SqliteConnection Connection;
        std::optional<InClause512> InClause;
    };

    void MergeFront(RefCheckState& refState);
    void Discard() noexcept;
    std::unique_ptr<Validator> TakeValidator();
    void ReturnValidator(std::unique_ptr<Validator> validator) noexcept;

    ConnectionFactory m_openConnection;
    std::size_t m_validators;
    ChunkIdChannel& m_channel;
    CancellationToken m_token;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;  // guards m_idle
    std::vector<std::unique_ptr<Validator>> m_idle;
    std::deque<std::future<RefCheckState>> m_pending;
    // Last, so that its threads end before the members they use.
    TaskPool m_pool;
};

} // namespace kavel
