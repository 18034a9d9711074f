/*
 * Checks batches of distinct content hashes against the contents and content_chunks tables, and
 * tests the chunk ids found there for presence in the chunk store. AddToBatch fills a VerifyBatch;
 * ValidateBatch binds its keys once, runs two queries and adds findings to a RefCheckState,
 * pushing chunk ids into a channel as it reads. The CheckPresence workers take ids from that
 * channel and record results in a CasCheckState they share through atomics and a mutex.
 * VerifyBatchValidators runs several ValidateBatch calls at once, each with its own connection and
 * findings, and merges the findings in submission order. Drain must follow the last Submit, or
 * findings still pending are dropped.
 */
#include "core/Features/Verify/ManifestDbVerifyBatch.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <new>
#include <optional>
#include <unordered_set>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

struct CategoryText {
    const char* Summary;  // followed by the count and "."
    const char* Prefix;
};

// Indexed by the numeric value of RefCheckState::Category, so the rows must stay in the order of
// that enum. A swapped row still compiles but labels findings with the wrong text.
constexpr std::array<CategoryText, RefCheckState::kCategoryCount> kCategoryTexts = {{
    {"Missing contents rows referenced by files: ", "missing_contents: "},
    {"Content bytes mismatch (files.bytes != contents.bytes): ", "content_bytes_mismatch: "},
    {"Found contents with bytes>0 but no content_chunks rows: ", "missing_chunk_rows: "},
    {"Found content_chunks with non-contiguous ord (groups): ", "bad_chunk_ord: "},
    {"SUM(content_chunks.chunk_len) != contents.bytes: ", "chunk_len_sum_mismatch: "},
    {"Invalid content_chunks rows: ", "invalid_chunk_row: "},
    {"File entries with empty content_hash: ", "empty_content_hash: "},
    {"Inconsistent file bytes for same content_hash: ", "inconsistent_file_bytes: "},
}};

// The rows of one content hash in the chunk phase.
struct ChunkGroup {
    std::string ContentHash;
    std::int64_t Sum = 0;
    // 64 bits wide so that the step past the largest 32-bit ord cannot overflow.
    std::int64_t ExpectedOrd = 0;
    bool HasRows = false;
    // Set at the first ord problem; later ones in the same group then add neither a sample nor a
    // count.
    bool OrderFlag = false;
    // Ids seen under this content hash alone. An id shared by two contents is handed to the
    // channel once for each.
    std::unordered_set<std::string> ChunkIds;
};

// Runs once per content hash, when its last row has been read. The sum is compared only when the
// files expect more than 0 bytes.
void FinalizeGroup(const ChunkGroup& group, const VerifyBatch& batch,
                   const std::unordered_map<std::string, std::int64_t>& contentBytes, RefCheckState& refState) {
    auto entry = batch.Map.find(group.ContentHash);
    if (entry != batch.Map.end()) {
        const BatchContentInfo& info = entry->second;
        // Empty content must have no chunk rows. This gives one finding for the whole group,
        // however many rows it has.
        if (info.ExpectedBytes == 0) {
            refState.Add(RefCheckState::InvalidChunkRow,
                         "bytes=0 but has chunk rows: " + info.SampleRel + " hash=" + group.ContentHash);
        } else if (info.ExpectedBytes > 0) {
            auto row = contentBytes.find(group.ContentHash);
            // The contents row wins over the size in files, so one wrong size is not reported
            // twice. With files.bytes 10, contents.bytes 12 and chunks of 8 and 4, the sum 12
            // matches and only the ContentBytesMismatch remains. Without a contents row the sum is
            // held against the file's 10.
            const std::int64_t expected = row != contentBytes.end() ? row->second : info.ExpectedBytes;
            if (group.Sum != expected) {
                refState.Add(RefCheckState::ChunkLenSumMismatch, info.SampleRel + " sum=" + std::to_string(group.Sum) +
                                                                     " expected=" + std::to_string(expected) +
                                                                     " hash=" + group.ContentHash);
            }
        }
    }
    // Counts without a sample, because the row loop added the sample when it set the flag.
    if (group.OrderFlag) refState.Increment(RefCheckState::BadChunkOrd);
}

} // namespace

VerifyBatch::VerifyBatch() {
    Map.reserve(kMaxKeys);
    Keys.reserve(kMaxKeys);
}

// Both go together: ValidateBatch looks up each entry of Keys with Map.at, which throws for a key
// the map does not hold.
void VerifyBatch::Clear() {
    Map.clear();
    Keys.clear();
}

// Leaves the count alone. Samples beyond kMaxSamples are dropped while counts stay exact, which
// bounds memory on a badly damaged database.
void RefCheckState::AddSample(Category category, std::string sample) {
    if (m_samples[category].size() < kMaxSamples) m_samples[category].push_back(std::move(sample));
}

void RefCheckState::EmitSummaryErrors(std::vector<std::string>& errors) const {
    for (std::size_t c = 0; c < kCategoryCount; ++c) {
        if (m_counts[c] <= 0) continue;
        errors.push_back(kCategoryTexts[c].Summary + std::to_string(m_counts[c]) + ".");
        for (const auto& sample : m_samples[c]) errors.push_back(kCategoryTexts[c].Prefix + sample);
    }
}

// Samples of later go behind those already held, up to the cap. Merging in batch order therefore
// keeps the same first samples as checking the batches one after another.
void RefCheckState::Merge(const RefCheckState& later) {
    for (std::size_t c = 0; c < kCategoryCount; ++c) {
        m_counts[c] += later.m_counts[c];
        for (const auto& sample : later.m_samples[c]) AddSample(static_cast<Category>(c), sample);
    }
}

// Called by several workers at once. Which ids become samples depends on their timing; the total
// is kept apart in Missing.
void CasCheckState::AddMissing(const std::string& chunkId) {
    std::lock_guard lock(m_mutex);
    if (m_missingIds.size() < kMaxSamples) m_missingIds.push_back(chunkId);
}

std::vector<std::string> CasCheckState::MissingChunksSamples() const {
    std::lock_guard lock(m_mutex);
    return m_missingIds;
}

// The order of the two queries is fixed: ValidateBatch takes contents as statement 0 and chunks as
// statement 1. The ORDER BY is needed too, since groups are recognised by neighbouring rows with
// the same hash.
InClause512 ManifestDbVerifyBatch::CreateInClause(SqliteConnection& connection) {
    const std::string& list = InClause512::ParameterList();
    return InClause512(connection,
                       {"SELECT content_hash, bytes FROM contents WHERE content_hash IN (" + list + ");",
                        "SELECT content_hash, ord, chunk_id, chunk_len FROM content_chunks WHERE content_hash IN (" +
                            list + ") ORDER BY content_hash, ord;"});
}

// The first file of a hash sets the expected size and the sample path; later files are only
// compared with it. For sizes 10, 12 and 10 only the second is reported. The comparison reaches no
// further than this batch, and the caller decides when the batch is full.
void ManifestDbVerifyBatch::AddToBatch(VerifyBatch& batch, const std::string& contentHash, std::int64_t bytes,
                                       const std::string& relativePath, RefCheckState& refState) {
    auto [entry, inserted] = batch.Map.try_emplace(contentHash);
    if (inserted) {
        entry->second = BatchContentInfo{bytes, relativePath};
        batch.Keys.push_back(contentHash);
        return;
    }
    const BatchContentInfo& first = entry->second;
    if (first.ExpectedBytes != bytes) {
        refState.Add(RefCheckState::InconsistentFileBytes,
                     contentHash + " bytes=" + std::to_string(first.ExpectedBytes) + " vs " + std::to_string(bytes) +
                         " (e.g. " + first.SampleRel + " / " + relativePath + ")");
    }
}

void ManifestDbVerifyBatch::ValidateBatch(InClause512& inClause, const VerifyBatch& batch, ChunkIdChannel& channel,
                                          RefCheckState& refState, const CancellationToken& token) {
    if (batch.Empty()) return;
    inClause.Bind(batch.Keys);

    // Contents phase.
    std::unordered_map<std::string, std::int64_t> contentBytes;
    contentBytes.reserve(batch.Keys.size());
    {
        SqliteStatement& contents = inClause.Statement(0);
        while (contents.Step()) contentBytes[contents.GetText(0)] = contents.GetInt64(1);
        // SQLite accepts no new bindings on a statement that was stepped and not reset, and the
        // same InClause is bound again for the next batch.
        contents.Rewind();
    }
    // Walks Keys rather than Map, so findings come in the order the hashes were first added and
    // not in hash-table order.
    for (const auto& key : batch.Keys) {
        const BatchContentInfo& info = batch.Map.at(key);
        auto row = contentBytes.find(key);
        if (row == contentBytes.end()) {
            refState.Add(RefCheckState::MissingContents, info.SampleRel + " -> " + key);
        } else if (row->second != info.ExpectedBytes) {
            refState.Add(RefCheckState::ContentBytesMismatch, info.SampleRel + " bytes=" +
                                                                  std::to_string(info.ExpectedBytes) + " contents.bytes=" +
                                                                  std::to_string(row->second) + " hash=" + key);
        }
    }

    // Chunk phase: rows arrive ordered by content hash, then ord.
    std::unordered_set<std::string> hashesWithRows;
    hashesWithRows.reserve(batch.Keys.size());
    std::optional<ChunkGroup> group;
    // New chunk ids go to the channel a few hundred at a time: one hand-over per stretch, not per id.
    std::vector<std::string> pending;
    pending.reserve(kIdsPerPush);
    SqliteStatement& chunks = inClause.Statement(1);
    while (chunks.Step()) {
        token.ThrowIfCancellationRequested();
        std::string contentHash = chunks.GetText(0);
        const auto ord = static_cast<std::int32_t>(chunks.GetInt64(1));
        std::string chunkId = chunks.GetText(2);
        const auto chunkLen = static_cast<std::int32_t>(chunks.GetInt64(3));

        // A change of hash closes the group before it. The optional is empty before the first row,
        // so no hash value has to stand for "no group".
        if (!group || group->ContentHash != contentHash) {
            if (group) FinalizeGroup(*group, batch, contentBytes, refState);
            group.emplace();
            group->ContentHash = contentHash;
            hashesWithRows.insert(contentHash);
        }
        group->HasRows = true;
        if (ord >= 0) {
            // Ords must run 0, 1, 2 and so on. For 0, 2, 3 the second row gives "expected=1 got=2"
            // and the third passes; for 0, 0 the second gives "expected=1 got=0".
            if (ord != group->ExpectedOrd && !group->OrderFlag) {
                group->OrderFlag = true;
                // Only the first problem of a group gives a sample; the group counts once, when finalised.
                refState.AddSample(RefCheckState::BadChunkOrd, contentHash + " ord expected=" +
                                                                   std::to_string(group->ExpectedOrd) + " got=" +
                                                                   std::to_string(ord));
            }
            group->ExpectedOrd = static_cast<std::int64_t>(ord) + 1;
        } else if (!group->OrderFlag) {
            // ExpectedOrd is left as it is. Negative ords sort first, so -1, 0, 1 gives just this
            // one sample.
            group->OrderFlag = true;
            refState.AddSample(RefCheckState::BadChunkOrd, contentHash + " ord=" + std::to_string(ord) + " (negative)");
        }
        if (TextUtil::IsBlank(chunkId)) {
            refState.Add(RefCheckState::InvalidChunkRow, contentHash + " ord=" + std::to_string(ord) + " chunk_id is empty");
            // The row's length stays out of the sum, so the same row can also lead to a
            // ChunkLenSumMismatch.
            continue;
        }
        if (chunkLen > 0) {
            group->Sum += chunkLen;
        } else {
            refState.Add(RefCheckState::InvalidChunkRow,
                         contentHash + " ord=" + std::to_string(ord) + " chunk_len=" + std::to_string(chunkLen));
        }
        // A chunk repeated within one content adds its length each time but is pushed once: 4
        // bytes at ord 0 and again at ord 1 give a sum of 8 and one id.
        if (group->ChunkIds.insert(chunkId).second) {
            pending.push_back(std::move(chunkId));
            if (pending.size() >= kIdsPerPush) channel.PushMany(pending, token);
        }
    }
    chunks.Rewind();
    // Hands over the last stretch, which is shorter than kIdsPerPush; without this those ids would
    // not be tested.
    channel.PushMany(pending, token);
    // No further row follows to close the last group.
    if (group) FinalizeGroup(*group, batch, contentBytes, refState);

    // Missing-chunks phase.
    for (const auto& key : batch.Keys) {
        const BatchContentInfo& info = batch.Map.at(key);
        if (info.ExpectedBytes > 0 && !hashesWithRows.contains(key)) {
            refState.Add(RefCheckState::MissingChunkRows,
                         info.SampleRel + " bytes=" + std::to_string(info.ExpectedBytes) + " hash=" + key);
        }
    }
}

// With untilEmpty it takes what the channel holds now and returns. Otherwise it waits for more ids
// and ends when PopMany returns 0.
void ManifestDbVerifyBatch::CheckPresence(ChunkIdChannel& channel, ICasChunkPresence& presence, CasCheckState& casState,
                                          const ManifestDbVerifyProgressSink& progress, const CancellationToken& token,
                                          bool untilEmpty) {
    try {
        std::deque<std::string> ids;
        while ((untilEmpty ? channel.TryPopMany(ids, kIdsPerPush) : channel.PopMany(ids, kIdsPerPush, token)) > 0) {
            for (; !ids.empty(); ids.pop_front()) {
                token.ThrowIfCancellationRequested();
                const std::string& id = ids.front();
                if (!presence.Exists(id)) {
                    casState.Missing.fetch_add(1, std::memory_order_relaxed);
                    casState.AddMissing(id);
                }
                // fetch_add returns the old value, so adding 1 gives each test its own number, and
                // exactly one worker reports each multiple of kProgressEvery.
                const std::int64_t tested = casState.Tested.fetch_add(1, std::memory_order_relaxed) + 1;
                if (progress && tested % kProgressEvery == 0) progress({"cas", tested, 0, false});
            }
        }
    } catch (const OperationCanceledError&) {
        throw;
    } catch (...) {
        // The channel gets the error at once, so the threads using it need not wait for this
        // worker's future to be read.
        channel.CloseAndClear(std::current_exception());
        throw;
    }
}

// The tasks hold channel, presence, casState and progress by reference, so these must outlive
// every returned future. The token is copied.
std::vector<std::future<void>> ManifestDbVerifyBatch::StartCasWorkers(TaskPool& pool, ChunkIdChannel& channel,
                                                                      ICasChunkPresence& presence,
                                                                      CasCheckState& casState,
                                                                      const ManifestDbVerifyProgressSink& progress,
                                                                      const CancellationToken& token, int count) {
    std::vector<std::future<void>> workers;
    workers.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        try {
            workers.push_back(pool.Submit([&channel, &presence, &casState, &progress, token] {
                CheckPresence(channel, presence, casState, progress, token, false);
            }));
        } catch (const ThreadStartError&) {
            // The pool has no thread (only the first submit can find that): whoever finds the
            // channel full checks what it holds, and the joiner checks the rest once it is closed.
            channel.SetDrain([&channel, &presence, &casState, &progress, token] {
                // The drain runs on the thread that found the channel full. Waiting for more ids
                // there could mean waiting for itself, hence untilEmpty.
                CheckPresence(channel, presence, casState, progress, token, true);
            });
            // A deferred task starts only when its future is waited on or read, on that thread.
            // The channel must be closed by then, or the task waits for further ids.
            workers.push_back(std::async(std::launch::deferred, [&channel, &presence, &casState, &progress, token] {
                CheckPresence(channel, presence, casState, progress, token, false);
            }));
            break;
        }
    }
    return workers;
}

} // namespace kavel

namespace kavel {

// Fewer than one validator becomes one. m_pool is sized from m_validators, which must therefore be
// declared before it in the class.
VerifyBatchValidators::VerifyBatchValidators(ConnectionFactory openConnection, int validators, ChunkIdChannel& channel,
                                             const CancellationToken& token)
    : m_openConnection(std::move(openConnection)), m_validators(static_cast<std::size_t>(std::max(1, validators))),
      m_channel(channel), m_token(token), m_pool(m_validators) {}

// Tasks use this object through their captured pointer, so they must have ended before its members
// are destroyed.
VerifyBatchValidators::~VerifyBatchValidators() { Discard(); }

void VerifyBatchValidators::Submit(VerifyBatch batch, RefCheckState& refState) {
    // Shared ownership keeps the batch alive after Submit returns and lets the task be copied.
    auto shared = std::make_shared<VerifyBatch>(std::move(batch));
    // Where the pool has no thread, the batch is validated here.
    m_pending.push_back(m_pool.SubmitOrRunHere([this, shared] {
        RefCheckState findings;
        // After Discard, batches still queued end here without touching the database.
        if (m_stopping.load()) return findings;
        auto validator = TakeValidator();
        ManifestDbVerifyBatch::ValidateBatch(*validator->InClause, *shared, m_channel, findings, m_token);
        // Reached only on success. If ValidateBatch throws, the validator is destroyed, so a
        // connection with a half-read statement is not used again.
        ReturnValidator(std::move(validator));
        return findings;
    }));
    // Merge what has finished at the front; wait for the oldest while every validator is busy.
    while (!m_pending.empty() && (m_pending.size() > m_validators ||
                                  m_pending.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
        // With 4 validators, a fifth pending batch makes this wait for the oldest one, which
        // limits how many batches are held in memory.
        MergeFront(refState);
    }
}

void VerifyBatchValidators::Drain(RefCheckState& refState) {
    while (!m_pending.empty()) MergeFront(refState);
}

// Takes the oldest batch, waiting for it if need be, and rethrows what its task threw. Findings
// reach refState only after the whole batch succeeded.
void VerifyBatchValidators::MergeFront(RefCheckState& refState) {
    RefCheckState findings;
    try {
        findings = m_pending.front().get();
    } catch (...) {
        m_pending.pop_front();
        // Batches after a failed one count for nothing, as if the walk had stopped at it.
        Discard();
        throw;
    }
    m_pending.pop_front();
    refState.Merge(findings);
}

// The flag is set before waiting, so queued tasks finish quickly. Waiting does not read the
// results, so errors of these batches are dropped. The flag is not cleared again: a later Submit
// would yield empty findings.
void VerifyBatchValidators::Discard() noexcept {
    m_stopping.store(true);
    for (auto& pending : m_pending) {
        if (pending.valid()) pending.wait();
    }
    m_pending.clear();
}

std::unique_ptr<VerifyBatchValidators::Validator> VerifyBatchValidators::TakeValidator() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            auto validator = std::move(m_idle.back());
            m_idle.pop_back();
            return validator;
        }
    }
    // Built outside the lock, so a slow open does not hold up the other tasks. Several threads may
    // therefore call m_openConnection at once, and it must allow that.
    auto validator = std::make_unique<Validator>();
    validator->Connection = m_openConnection();
    // The statements are prepared on this connection, so it has to be in place first. The heap
    // object keeps both at a fixed address while it passes between threads.
    validator->InClause.emplace(ManifestDbVerifyBatch::CreateInClause(validator->Connection));
    return validator;
}

// Makes the connection and its prepared statements available to the next batch, on whichever
// thread runs it.
void VerifyBatchValidators::ReturnValidator(std::unique_ptr<Validator> validator) noexcept {
    std::lock_guard lock(m_mutex);
    try {
        m_idle.push_back(std::move(validator));
    } catch (const std::bad_alloc&) {
        // No room to keep it: closed as it goes out of scope; the batch it checked stands.
    }
}

} // namespace kavel
