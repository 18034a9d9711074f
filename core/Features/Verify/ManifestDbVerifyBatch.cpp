#include "core/Features/Verify/ManifestDbVerifyBatch.h"

#include <optional>
#include <unordered_set>

#include "core/Common/Errors.h"
#include "core/Common/TextUtil.h"

namespace kavel {

namespace {

struct CategoryText {
    const char* Summary;  // followed by the count and "."
    const char* Prefix;
};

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
    std::int64_t ExpectedOrd = 0;
    bool HasRows = false;
    bool OrderFlag = false;
    std::unordered_set<std::string> ChunkIds;
};

void FinalizeGroup(const ChunkGroup& group, const VerifyBatch& batch,
                   const std::unordered_map<std::string, std::int64_t>& contentBytes, RefCheckState& refState) {
    auto entry = batch.Map.find(group.ContentHash);
    if (entry != batch.Map.end()) {
        const BatchContentInfo& info = entry->second;
        if (info.ExpectedBytes == 0) {
            refState.Add(RefCheckState::InvalidChunkRow,
                         "bytes=0 but has chunk rows: " + info.SampleRel + " hash=" + group.ContentHash);
        } else if (info.ExpectedBytes > 0) {
            auto row = contentBytes.find(group.ContentHash);
            const std::int64_t expected = row != contentBytes.end() ? row->second : info.ExpectedBytes;
            if (group.Sum != expected) {
                refState.Add(RefCheckState::ChunkLenSumMismatch, info.SampleRel + " sum=" + std::to_string(group.Sum) +
                                                                     " expected=" + std::to_string(expected) +
                                                                     " hash=" + group.ContentHash);
            }
        }
    }
    if (group.OrderFlag) refState.Increment(RefCheckState::BadChunkOrd);
}

} // namespace

VerifyBatch::VerifyBatch() {
    Map.reserve(kMaxKeys);
    Keys.reserve(kMaxKeys);
}

void VerifyBatch::Clear() {
    Map.clear();
    Keys.clear();
}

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

void CasCheckState::AddMissing(const std::string& chunkId) {
    std::lock_guard lock(m_mutex);
    if (m_missingIds.size() < kMaxSamples) m_missingIds.push_back(chunkId);
}

std::vector<std::string> CasCheckState::MissingChunksSamples() const {
    std::lock_guard lock(m_mutex);
    return m_missingIds;
}

InClause512 ManifestDbVerifyBatch::CreateInClause(SqliteConnection& connection) {
    const std::string& list = InClause512::ParameterList();
    return InClause512(connection,
                       {"SELECT content_hash, bytes FROM contents WHERE content_hash IN (" + list + ");",
                        "SELECT content_hash, ord, chunk_id, chunk_len FROM content_chunks WHERE content_hash IN (" +
                            list + ") ORDER BY content_hash, ord;"});
}

void ManifestDbVerifyBatch::AddToBatch(VerifyBatch& batch, const std::string& contentHash, std::int64_t bytes,
                                       const std::string& relativePath, RefCheckState& refState) {
    auto [entry, inserted] = batch.Map.try_emplace(contentHash, BatchContentInfo{bytes, relativePath});
    if (inserted) {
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
        contents.Rewind();
    }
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
    SqliteStatement& chunks = inClause.Statement(1);
    while (chunks.Step()) {
        token.ThrowIfCancellationRequested();
        std::string contentHash = chunks.GetText(0);
        const auto ord = static_cast<std::int32_t>(chunks.GetInt64(1));
        std::string chunkId = chunks.GetText(2);
        const auto chunkLen = static_cast<std::int32_t>(chunks.GetInt64(3));

        if (!group || group->ContentHash != contentHash) {
            if (group) FinalizeGroup(*group, batch, contentBytes, refState);
            group.emplace();
            group->ContentHash = contentHash;
            hashesWithRows.insert(contentHash);
        }
        group->HasRows = true;
        if (ord >= 0) {
            if (ord != group->ExpectedOrd && !group->OrderFlag) {
                group->OrderFlag = true;
                // Only the first problem of a group gives a sample; the group counts once, when finalised.
                refState.AddSample(RefCheckState::BadChunkOrd, contentHash + " ord expected=" +
                                                                   std::to_string(group->ExpectedOrd) + " got=" +
                                                                   std::to_string(ord));
            }
            group->ExpectedOrd = static_cast<std::int64_t>(ord) + 1;
        } else if (!group->OrderFlag) {
            group->OrderFlag = true;
            refState.AddSample(RefCheckState::BadChunkOrd, contentHash + " ord=" + std::to_string(ord) + " (negative)");
        }
        if (TextUtil::IsBlank(chunkId)) {
            refState.Add(RefCheckState::InvalidChunkRow, contentHash + " ord=" + std::to_string(ord) + " chunk_id is empty");
            continue;
        }
        if (chunkLen > 0) {
            group->Sum += chunkLen;
        } else {
            refState.Add(RefCheckState::InvalidChunkRow,
                         contentHash + " ord=" + std::to_string(ord) + " chunk_len=" + std::to_string(chunkLen));
        }
        if (group->ChunkIds.insert(chunkId).second) channel.Push(std::move(chunkId), token);
    }
    chunks.Rewind();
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

std::vector<std::future<void>> ManifestDbVerifyBatch::StartCasWorkers(TaskPool& pool, ChunkIdChannel& channel,
                                                                      ICasChunkPresence& presence,
                                                                      CasCheckState& casState,
                                                                      const ManifestDbVerifyProgressSink& progress,
                                                                      const CancellationToken& token, int count) {
    std::vector<std::future<void>> workers;
    workers.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        workers.push_back(pool.Submit([&channel, &presence, &casState, &progress, token] {
            try {
                while (auto id = channel.Pop(token)) {
                    if (!presence.Exists(*id)) {
                        casState.Missing.fetch_add(1, std::memory_order_relaxed);
                        casState.AddMissing(*id);
                    }
                    const std::int64_t tested = casState.Tested.fetch_add(1, std::memory_order_relaxed) + 1;
                    if (progress && tested % kProgressEvery == 0) progress({"cas", tested, 0, false});
                }
            } catch (const OperationCanceledError&) {
                throw;
            } catch (...) {
                channel.CloseAndClear(std::current_exception());
                throw;
            }
        }));
    }
    return workers;
}

} // namespace kavel
