/*
 * Reduces a snapshot's files to distinct contents, and those to distinct chunks, so a content
 * shared by many files is queried once. A content's position in the first pass ties the steps
 * together: the same index addresses its hash and its hint, and a chunk stores that index until
 * the result is built. Both passes keep the first occurrence, which makes the hints depend on file
 * order and not on the order in which the database returns rows.
 */
#include "core/Features/Repair/RepairSourceChunkEnumerator.h"

#include <algorithm>
#include <unordered_map>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

constexpr std::int64_t kReportEvery = 256;
// Bounds the number of parameters in one statement and the chunk rows held at a time.
constexpr std::size_t kContentBatch = 512;

void Report(const RepairProgressSink& progress, std::int64_t current, std::int64_t total, const char* message,
            std::int64_t currentBytes = 0, std::int64_t totalBytes = 0) {
    if (!progress) return;
    progress(RepairProgress{RepairProgressStage::EnumeratingSourceChunks, current, total, currentBytes, totalBytes,
                            std::string(message), false});
}

void ReportIfNeeded(const RepairProgressSink& progress, std::int64_t current, std::int64_t total, const char* message) {
    if (!progress) return;
    // A total of 0 means the count is not known yet; then only multiples of 256 are reported and
    // no last report is recognised.
    if (current % kReportEvery == 0 || (total > 0 && current == total)) Report(progress, current, total, message);
}

// A count of 3 gives "IN (?,?,?)". The count must be at least 1, which the batch loop guarantees.
// Rows are appended as they arrive, so the sort by ord fixes their order within a content.
std::string BuildChunkRowsSql(std::size_t count) {
    std::string sql = "SELECT content_hash, chunk_id, chunk_len FROM content_chunks WHERE content_hash IN (";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) sql += ',';
        sql += '?';
    }
    sql += ") ORDER BY content_hash, ord;";
    return sql;
}

struct ChunkRow {
    std::string ChunkId;
    std::int32_t Length = 0;
};

struct ChunkAcc {
    std::int32_t Length = 0;
    std::size_t HintIndex = 0;  // the content whose hint the chunk takes
};

} // namespace

RepairSourceChunkEnumerator::FileHint RepairSourceChunkEnumerator::BuildFileHint(std::string_view relativePath) {
    FileHint hint;
    // "src\lib\Main.CPP" becomes "src/lib/Main.CPP" with category "src" and extension ".cpp". The
    // separators are replaced first because the searches below look only for '/'.
    hint.PrimaryPathHint = TextUtil::ReplaceChar(relativePath, '\\', '/');
    const std::string& path = hint.PrimaryPathHint;
    const auto firstSlash = path.find('/');
    if (firstSlash != std::string::npos && firstSlash > 0) hint.PathCategoryHint = path.substr(0, firstSlash);
    const auto lastSlash = path.rfind('/');
    const auto nameStart = lastSlash == std::string::npos ? 0 : lastSlash + 1;
    const auto dot = path.rfind('.');
    // A dot in a folder name does not count: in "v1.2/readme" the dot is at 2 and the name starts
    // at 5, so the extension stays empty. A name such as ".gitignore" is an extension as a whole.
    if (dot != std::string::npos && dot >= nameStart && dot + 1 < path.size()) {
        hint.ExtensionHint = TextUtil::ToLowerAscii(TextUtil::TrimView(std::string_view(path).substr(dot)));
    }
    return hint;
}

RepairSourceChunkSet RepairSourceChunkEnumerator::Enumerate(ManifestDbReader& reader, const RepairSnapshotRef& snapshot,
                                                            const RepairProgressSink& progress,
                                                            const CancellationToken& token) {
    Report(progress, 0, 0, "enumerating source files");

    // Distinct contents in the order first met, each with the hint of its first file.
    std::vector<std::string> contents;
    std::vector<FileHint> hints;
    std::unordered_map<std::string, std::size_t> contentIndex;
    std::int64_t files = 0;
    auto fileRows = reader.EnumerateFilesFromTree(snapshot.Seq, ManifestDbSelection{}, token);
    for (;;) {
        token.ThrowIfCancellationRequested();
        auto file = fileRows.Next();
        if (!file) break;
        ++files;
        // Files that are empty or carry no hash add no content, though they count in the progress.
        // A hash already seen is skipped, so its first file keeps the hint.
        if (!TextUtil::IsBlank(file->ContentHash) && file->Bytes != 0 && !contentIndex.contains(file->ContentHash)) {
            // Must run before the push: the size at this moment is the index the new entry will
            // get.
            contentIndex.emplace(file->ContentHash, contents.size());
            contents.push_back(file->ContentHash);
            hints.push_back(BuildFileHint(file->RelativePath));
        }
        ReportIfNeeded(progress, files, 0, "enumerating source files");
    }
    const auto contentCount = static_cast<std::int64_t>(contents.size());
    Report(progress, contentCount, contentCount, "source contents enumerated");

    std::unordered_map<std::string, ChunkAcc> chunks;
    // A snapshot without contents needs no chunk table, so neither the connection nor the schema
    // check is made for it.
    if (!contents.empty()) {
        auto connection = reader.OpenConnection(token);
        if (!reader.EnsureSchema(connection, token).ContentChunksHasChunkId) {
            throw InvalidOperationError("Manifest DB does not contain content_chunks.");
        }
        std::unordered_map<std::string, std::vector<ChunkRow>> batchRows;
        std::int64_t done = 0;
        // With 1200 contents the batches hold 512, 512 and 176.
        for (std::size_t start = 0; start < contents.size(); start += kContentBatch) {
            token.ThrowIfCancellationRequested();
            const std::size_t count = std::min(kContentBatch, contents.size() - start);
            auto statement = connection.Prepare(BuildChunkRowsSql(count));
            // SQL parameters are numbered from 1, the contents from 0.
            for (std::size_t i = 0; i < count; ++i) statement.Bind(static_cast<int>(i + 1), contents[start + i]);
            batchRows.clear();
            while (statement.Step()) {
                token.ThrowIfCancellationRequested();
                auto chunkId = statement.GetTextOrNull(1);
                if (!chunkId || TextUtil::IsBlank(*chunkId)) continue;
                batchRows[statement.GetText(0)].push_back(
                    ChunkRow{std::move(*chunkId), static_cast<std::int32_t>(statement.GetInt64(2))});
            }
            // The query returns rows sorted by hash, so they are gathered first and then replayed
            // in the order the contents were met. Using them as they arrive would give a shared
            // chunk the hint of the lowest hash instead of the earliest file.
            for (std::size_t i = start; i < start + count; ++i) {
                token.ThrowIfCancellationRequested();
                auto rows = batchRows.find(contents[i]);
                if (rows != batchRows.end()) {
                    for (auto& row : rows->second) {
                        // An existing entry is left unchanged: a chunk listed by contents 3 and 7
                        // keeps index 3, and the second row only has its length compared.
                        auto [it, inserted] = chunks.try_emplace(row.ChunkId, ChunkAcc{row.Length, i});
                        if (!inserted && it->second.Length != row.Length) {
                            throw InvalidDataError("Manifest DB contains inconsistent chunk length for '" + row.ChunkId +
                                                   "': " + std::to_string(it->second.Length) + " vs " +
                                                   std::to_string(row.Length) + ".");
                        }
                    }
                }
                ++done;
                if (progress && (done % kReportEvery == 0 || done == contentCount)) {
                    Report(progress, done, contentCount, "enumerating source content chunks");
                }
            }
        }
    }

    const auto chunkCount = static_cast<std::int64_t>(chunks.size());
    Report(progress, chunkCount, chunkCount, "sorting unique source chunks");
    RepairSourceChunkSet set;
    set.Snapshot = snapshot;
    set.Chunks.reserve(chunks.size());
    for (auto& [id, acc] : chunks) {
        const FileHint& hint = hints[acc.HintIndex];
        set.Chunks.push_back(RepairSourceChunk{id, acc.Length, hint.PrimaryPathHint, hint.PathCategoryHint,
                                               hint.ExtensionHint, 0});
        // Each chunk is added once, so this is the size of the unique data and not of the
        // snapshot's files.
        set.SourceTotalBytes += acc.Length;
    }
    // The ids have been copied into the result, so the map's memory is released before sorting.
    chunks.clear();
    // The map has no defined order; sorting by the unique id makes the result the same on each
    // run.
    std::sort(set.Chunks.begin(), set.Chunks.end(),
              [](const RepairSourceChunk& a, const RepairSourceChunk& b) { return a.SourceChunkHash < b.SourceChunkHash; });
    Report(progress, chunkCount, chunkCount, "source chunks enumerated", set.SourceTotalBytes, set.SourceTotalBytes);
    return set;
}

} // namespace kavel
