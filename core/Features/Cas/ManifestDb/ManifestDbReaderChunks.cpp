// ManifestDbReader: the chunk lists of file contents, streamed for one content or read in batches
// of 512 contents with a check that every list's ords run 0, 1, ..., n-1.
//
// A list is found through the (content_hash, ord) key, but every row is taken from the table itself
// (looked up by the rowid the key gives) and must hold the content hash and ord the key says: a
// damaged key that names another content's rows, or the same row twice, stops the read instead of
// handing out chunks of a content the file never had.

#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

[[noreturn]] void ThrowNoContentChunks() {
    throw InvalidOperationError("Manifest DB does not contain content_chunks.");
}

// The rows of the key k (its content hash and ord) joined to the table's own row t by rowid. The
// table is read by rowid only (NOT INDEXED), so t's columns are the table's.
constexpr const char* kKeyedRowsSql =
    "SELECT t.content_hash, t.ord, t.chunk_id, t.chunk_len, k.content_hash, k.ord "
    "FROM content_chunks AS k CROSS JOIN content_chunks AS t NOT INDEXED ON t.rowid = k.rowid ";

std::string BuildChunkBatchSql(std::size_t count) {
    std::string sql = std::string(kKeyedRowsSql) + "WHERE k.content_hash IN (";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) sql += ',';
        sql += "$h" + std::to_string(i);
    }
    sql += ") ORDER BY k.content_hash, k.ord;";
    return sql;
}

// InvalidDataError when the table's row (columns 0 and 1) is not the one the key (columns 4 and 5)
// names.
void CheckKeyedRow(const SqliteStatement& statement) {
    const auto tableHash = statement.GetTextOrNull(0);
    const auto keyHash = statement.GetTextOrNull(4);
    if (tableHash == keyHash && !statement.IsNull(1) && statement.GetInt64(1) == statement.GetInt64(5)) return;
    throw InvalidDataError("Invalid manifest DB state: the content_chunks key names a row it does not hold. "
                           "content_hash='" + keyHash.value_or("") + "', ord=" + std::to_string(statement.GetInt64(5)) +
                           ".");
}

[[noreturn]] void ThrowNonContiguous(const std::string& hash, std::int64_t expected, std::int64_t ord) {
    throw InvalidDataError("Invalid manifest DB state: non-contiguous content_chunks ord. content_hash='" + hash +
                           "', expected=" + std::to_string(expected) +
                           ", got=" + std::to_string(static_cast<std::int32_t>(ord)) + ".");
}

} // namespace

ManifestRowStream<ManifestContentChunkRow> ManifestDbReader::EnumerateContentChunks(std::string contentHash,
                                                                                    CancellationToken token) {
    struct State {
        SqliteConnection connection;
        SqliteStatement statement;
        std::int64_t expected = 0;  // the next ord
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
                state->statement = state->connection.Prepare(std::string(kKeyedRowsSql) +
                                                             "WHERE k.content_hash = $h ORDER BY k.ord;");
                state->statement.Bind("$h", contentHash);
            }
            token.ThrowIfCancellationRequested();
            if (!state->statement.Step()) return std::nullopt;
            CheckKeyedRow(state->statement);
            const std::int64_t ord = state->statement.GetInt64(1);
            if (ord != state->expected) ThrowNonContiguous(contentHash, state->expected, ord);
            ++state->expected;
            return ManifestContentChunkRow{static_cast<std::int32_t>(ord), state->statement.GetText(2),
                                           static_cast<std::int32_t>(state->statement.GetInt64(3))};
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
            CheckKeyedRow(statement);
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
            if (ord < 0 || ord != expected) ThrowNonContiguous(hash, expected, ord);
            ++expected;
            current->push_back(ManifestContentChunkRow{static_cast<std::int32_t>(ord), std::move(*chunkId),
                                                       static_cast<std::int32_t>(statement.GetInt64(3))});
        }
    }
    KeepIdleConnection(std::move(connection));
    return result;
}

} // namespace kavel
