#pragma once
// The reference and chunk-presence checks of manifest verification: file entries gathered into
// batches of up to 512 distinct content hashes, each batch tested against contents and
// content_chunks through two statements prepared once, every distinct chunk id of a content handed
// through a bounded channel to presence workers. Findings are counted per category with up to 10
// sample lines each.

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Common/BoundedQueue.h"
#include "core/Common/Cancellation.h"
#include "core/Common/Sqlite.h"
#include "core/Common/TaskPool.h"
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

    // The contents statement (0) and the chunk statement (1) over one IN list.
    static InClause512 CreateInClause(SqliteConnection& connection);

    // Adds one file entry: a new hash is stored with this entry; a known hash whose first entry has
    // another length counts an inconsistent file length.
    static void AddToBatch(VerifyBatch& batch, const std::string& contentHash, std::int64_t bytes,
                           const std::string& relativePath, RefCheckState& refState);

    // Tests one batch against contents and content_chunks and writes every chunk id new within its
    // content to the channel (waiting while it is full). Query errors propagate.
    static void ValidateBatch(InClause512& inClause, const VerifyBatch& batch, ChunkIdChannel& channel,
                              RefCheckState& refState, const CancellationToken& token);

    // Starts count consumers on pool, each testing ids from the channel until it is closed and
    // drained. A consumer that fails for another reason than cancellation closes the channel with
    // its error, so that the writer stops instead of waiting for room.
    static std::vector<std::future<void>> StartCasWorkers(TaskPool& pool, ChunkIdChannel& channel,
                                                          ICasChunkPresence& presence, CasCheckState& casState,
                                                          const ManifestDbVerifyProgressSink& progress,
                                                          const CancellationToken& token, int count);
};

} // namespace kavel
