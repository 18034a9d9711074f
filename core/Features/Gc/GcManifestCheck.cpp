/*
 * Checks a manifest database as a whole, then the chunk list of one content at a time, and throws
 * at the first problem. CheckDatabase turns damage into one error type, while CheckContentChunks
 * throws InvalidDataError and leaves that conversion to its caller. The content line functions
 * carry a hash and its size through the spill files, so that the size is at hand when the chunk
 * rows are checked.
 */
#include "core/Features/Gc/GcManifestCheck.h"

#include <charconv>

#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Sqlite/SqliteCancelScope.h"
#include "core/Features/Cas/ManifestDb/ManifestTablesCheck.h"

namespace kavel {

namespace {

constexpr std::size_t kChunkIdLength = 64;

// Accepts both letter cases, and is strict about length: 63 or 65 digits fail.
bool IsChunkId(std::string_view id) noexcept {
    if (id.size() != kChunkIdLength) return false;
    for (const char c : id) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!hex) return false;
    }
    return true;
}

} // namespace

void GcManifestCheck::CheckDatabase(const std::string& manifestDbPath, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    // Covers the opening too, since a damaged file may already fail there or at the first
    // statement.
    RethrowingDamage([&] {
        SqliteConnection connection = SqliteConnection::Open(manifestDbPath, SqliteOpenMode::ReadOnly);
        connection.SetBusyTimeout(5000);
        {
            // The check reads the whole file: a cancellation ends it instead of waiting for it.
            SqliteCancelScope scope(connection, token);
            scope.Run([&] {
                auto check = connection.Prepare("PRAGMA quick_check;");
                if (!check.Step()) throw ManifestDamagedError("quick_check gave no answer");
                const std::string first = check.GetTextOrNull(0).value_or(std::string());
                // Must come before the comparison with "ok": running out of memory says nothing
                // about the file and must not be reported as damage.
                SqliteConnection::ThrowIfCheckRanOutOfMemory(first);
                if (first != "ok") {
                    throw ManifestDamagedError("quick_check: " + SqliteConnection::OneLineProblem(first));
                }
                // A sound database answers with exactly one row, so a second row is a problem even
                // after an "ok".
                if (check.Step()) {
                    const std::string next = check.GetTextOrNull(0).value_or(std::string());
                    SqliteConnection::ThrowIfCheckRanOutOfMemory(next);
                    throw ManifestDamagedError("quick_check: " + SqliteConnection::OneLineProblem(next));
                }
            });
        }
        ManifestTablesCheck::Require(connection, ManifestTableSet::All, token);
    });
    token.ThrowIfCancellationRequested();
}

void GcManifestCheck::CheckContentChunks(std::string_view contentHash, std::int64_t bytes,
                                         const std::vector<ManifestContentChunkRow>* rows) {
    auto name = [&] { return "content_hash='" + std::string(contentHash) + "'"; };
    if (rows) {
        // Runs before the size test, so a malformed chunk id is refused even for a content of 0
        // bytes.
        for (const auto& row : *rows) {
            if (!IsChunkId(row.ChunkId)) {
                throw InvalidDataError("Invalid manifest DB state: chunk_id '" + row.ChunkId + "' of " + name() +
                                       " is not a chunk id.");
            }
        }
    }
    if (bytes <= 0) return;
    if (!rows || rows->empty()) {
        throw InvalidDataError("Invalid manifest DB state: no content_chunks rows for " + name() +
                               ", bytes=" + std::to_string(bytes) + ".");
    }
    // Rows of 40 and 60 bytes satisfy a content of 100; if the second is lost, the sum of 40
    // exposes it.
    std::int64_t sum = 0;
    for (const auto& row : *rows) sum += row.ChunkLen;
    if (sum != bytes) {
        throw InvalidDataError("Invalid manifest DB state: content_chunks lengths of " + name() + " add up to " +
                               std::to_string(sum) + ", bytes=" + std::to_string(bytes) + ".");
    }
}

std::string GcManifestCheck::FormatContentLine(std::string_view contentHash, std::int64_t bytes) {
    std::string line(contentHash);
    line += ' ';
    line += std::to_string(bytes);
    return line;
}

bool GcManifestCheck::ParseContentLine(std::string_view line, std::string& contentHash, std::int64_t& bytes) {
    // Splits at the last space, so a hash that itself contained spaces would still come back
    // whole. A leading space as the only one means an empty hash and is refused.
    const auto space = line.rfind(' ');
    if (space == std::string_view::npos || space == 0) return false;
    const char* first = line.data() + space + 1;
    const char* last = line.data() + line.size();
    const auto [end, error] = std::from_chars(first, last, bytes);
    // The number must fill the rest of the line: "ab 12x" fails because parsing stops at the x. By
    // then bytes may already hold 12, so callers must ignore it on false; contentHash is still
    // unchanged.
    if (error != std::errc() || end != last || first == last) return false;
    contentHash.assign(line.substr(0, space));
    return true;
}

} // namespace kavel
