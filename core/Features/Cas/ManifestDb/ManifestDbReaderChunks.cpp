// ManifestDbReader: the chunk lists of file contents, streamed for one content or read in batches
// of 512 contents with a check that every list's ords run 0, 1, ..., n-1.

#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include "core/Common/Errors.h"
#include "core/Common/TextUtil.h"

namespace kavel {

namespace {

[[noreturn]] void ThrowNoContentChunks() {
    throw InvalidOperationError("Manifest DB does not contain content_chunks.");
}

std::string BuildChunkBatchSql(std::size_t count) {
    std::string sql = "SELECT content_hash, ord, chunk_id, chunk_len FROM content_chunks WHERE content_hash IN (";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) sql += ',';
        sql += "$h" + std::to_string(i);
    }
    sql += ") ORDER BY content_hash, ord;";
    return sql;
}

} // namespace

ManifestRowStream<ManifestContentChunkRow> ManifestDbReader::EnumerateContentChunks(std::string contentHash,
                                                                                    CancellationToken token) {
    struct State {
        SqliteConnection connection;
        SqliteStatement statement;
    };
    return MakeManifestRowStream<ManifestContentChunkRow>(
        [this, contentHash = std::move(contentHash), token, state = std::unique_ptr<State>()]() mutable
        -> std::optional<ManifestContentChunkRow> {
            if (!state) {
                if (TextUtil::IsBlank(contentHash)) throw ArgumentNullError("contentHash");
                token.ThrowIfCancellationRequested();
                state = std::make_unique<State>();
                state->connection = OpenConnection(token);
                if (!EnsureSchema(state->connection, token).ContentChunksHasChunkId) ThrowNoContentChunks();
                state->statement = state->connection.Prepare(
                    "SELECT ord, chunk_id, chunk_len FROM content_chunks WHERE content_hash = $h ORDER BY ord;");
                state->statement.Bind("$h", contentHash);
            }
            token.ThrowIfCancellationRequested();
            if (!state->statement.Step()) return std::nullopt;
            return ManifestContentChunkRow{static_cast<std::int32_t>(state->statement.GetInt64(0)),
                                           state->statement.GetText(1),
                                           static_cast<std::int32_t>(state->statement.GetInt64(2))};
        });
}

std::unordered_map<std::string, std::vector<std::string>> ManifestDbReader::ReadContentChunkIdsByContentHashes(
    const std::vector<std::string>& uniqueContentHashes, const CancellationToken& token) {
    std::unordered_map<std::string, std::vector<std::string>> ids;
    for (auto& [hash, rows] : ReadContentChunksByContentHashes(uniqueContentHashes, token)) {
        auto& list = ids[hash];
        list.reserve(rows.size());
        for (auto& row : rows) list.push_back(std::move(row.ChunkId));
    }
    return ids;
}

std::unordered_map<std::string, std::vector<ManifestContentChunkRow>> ManifestDbReader::ReadContentChunksByContentHashes(
    const std::vector<std::string>& uniqueContentHashes, const CancellationToken& token) {
    std::unordered_map<std::string, std::vector<ManifestContentChunkRow>> result;
    if (uniqueContentHashes.empty()) return result;
    token.ThrowIfCancellationRequested();
    // The extract producer calls this for every batch of files: the connection is kept for the
    // next call, so the pages of the index stay in its cache.
    auto connection = TakeConnection(token);
    if (!EnsureSchema(connection, token).ContentChunksHasChunkId) ThrowNoContentChunks();

    result.reserve(uniqueContentHashes.size());
    for (std::size_t start = 0; start < uniqueContentHashes.size(); start += kChunkIdBatchSize) {
        token.ThrowIfCancellationRequested();
        const std::size_t count = std::min(kChunkIdBatchSize, uniqueContentHashes.size() - start);
        auto statement = connection.Prepare(BuildChunkBatchSql(count));
        for (std::size_t i = 0; i < count; ++i) {
            const auto& hash = uniqueContentHashes[start + i];
            if (TextUtil::IsBlank(hash)) throw ArgumentError("content hash is null/empty", "uniqueContentHashes");
            statement.Bind(static_cast<int>(i + 1), hash);
        }
        token.ThrowIfCancellationRequested();

        std::vector<ManifestContentChunkRow>* current = nullptr;
        std::string currentHash;
        std::int64_t expected = 0;
        while (statement.Step()) {
            std::string hash = statement.GetText(0);
            const std::int64_t ord = statement.GetInt64(1);
            auto chunkId = statement.GetTextOrNull(2);
            if (!chunkId || chunkId->empty()) {
                throw InvalidDataError("Invalid manifest DB state: chunk_id is null/empty. content_hash='" + hash +
                                       "'.");
            }
            if (!current || hash != currentHash) {
                currentHash = hash;
                expected = 0;
                current = &result[hash];
                if (current->empty()) current->reserve(64);
            }
            if (ord < 0 || ord != expected) {
                throw InvalidDataError("Invalid manifest DB state: non-contiguous content_chunks ord. content_hash='" +
                                       hash + "', expected=" + std::to_string(expected) +
                                       ", got=" + std::to_string(static_cast<std::int32_t>(ord)) + ".");
            }
            ++expected;
            current->push_back(ManifestContentChunkRow{static_cast<std::int32_t>(ord), std::move(*chunkId),
                                                       static_cast<std::int32_t>(statement.GetInt64(3))});
        }
    }
    KeepIdleConnection(std::move(connection));
    return result;
}

} // namespace kavel
