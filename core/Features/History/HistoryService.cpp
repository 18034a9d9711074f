// Snapshot history: manifest rows joined with snapshot folders.
//
// A snapshot is part of the history when the manifest holds its completed row (any row in a
// database without a status column) and its folder .kavel/snapshots/<space>/<id> exists. Listing
// reads the rows of each space newest first in the "@N" numbering of every command (seq descending,
// from the table itself, ManifestDbReader::ListLatestSnapshotsLite), with one query that stops at
// the limit, so that a page costs the same whatever the length of the history; it labels row N
// "@N", keeps the rows whose folder exists and sorts them by id descending (then space ascending).
// A row left out for its missing folder shows as a gap instead of shifting the labels of older
// rows. Show starts from the folder, then resolves the id
// in the manifest and refuses rows that are not complete; resolve needs only the completed row,
// so that it names what restore, extract and diff would use.
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/History/HistoryService.h"

#include <algorithm>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/PathProbe.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/KavelSnapshotIdGenerator.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/History/KavelHistoryException.h"

namespace kavel {

namespace {

constexpr std::int64_t kTicksPerMillisecond = 10000;

bool IsFile(const std::string& path) {
    try {
        auto status = posix::Stat(path);
        return status && status->kind != posix::FileKind::Directory;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> NonBlank(const std::string& text) {
    if (TextUtil::IsBlank(text)) return std::nullopt;
    return text;
}

} // namespace

HistoryService::HistoryService(std::string_view workspaceRoot)
    : m_root(TextUtil::IsBlank(workspaceRoot)
                 ? throw ArgumentError("Workspace root must not be null or empty.", "workspaceRoot")
                 : PathText::NormalizeRoot(workspaceRoot)),
      m_spaces(m_root),
      m_manifestDbPath(KavelPaths::GetManifestDbPath(m_root)) {}

void HistoryService::EnsureRepoOrThrow() const {
    const std::string kavelRoot = KavelPaths::GetKavelRoot(m_root);
    if (!PathProbe::IsDirectoryNoFollow(kavelRoot) ||
        !PathProbe::IsDirectoryNoFollow(KavelPaths::GetSnapshotsRoot(m_root))) {
        throw KavelHistoryException(".kavel is missing or not initialized: " + kavelRoot);
    }
    // A file that is there but cannot be looked at is no missing one.
    std::optional<posix::FileStatus> manifest;
    try {
        manifest = posix::Stat(m_manifestDbPath);
    } catch (const IoError& error) {
        throw KavelHistoryException(ManifestDb::CannotBeReadMessage(m_manifestDbPath, error.ErrorNumber()));
    }
    if (!manifest || manifest->kind == posix::FileKind::Directory) {
        throw KavelHistoryException("manifest.db is missing: " + m_manifestDbPath);
    }
}

std::string HistoryService::EffectiveSpace(const std::optional<std::string>& space) const {
    return m_spaces.ResolveEffectiveSpace(space).Name;
}

std::optional<std::string> HistoryService::ManifestPathIfExists() const {
    if (IsFile(m_manifestDbPath)) return m_manifestDbPath;
    return std::nullopt;
}

std::optional<std::int64_t> HistoryService::TryParseCreatedUtcFromSnapshotId(std::string_view snapshotId) {
    const auto z = snapshotId.find('Z');
    if (z == std::string_view::npos || z == 0) return std::nullopt;
    const std::string_view head = snapshotId.substr(0, z + 1);
    if (head.size() != KavelSnapshotIdGenerator::kTimestampLength) return std::nullopt;
    const auto milliseconds = KavelSnapshotIdGenerator::TryParseTimestampMilliseconds(head);
    if (!milliseconds) return std::nullopt;
    return *milliseconds * kTicksPerMillisecond + posix::kUnixEpochTicks;
}

std::optional<std::int64_t> HistoryService::TryGetDirCreationUtc(const std::string& folderPath) noexcept {
    try {
        if (!PathProbe::IsDirectoryNoFollow(folderPath)) return std::nullopt;
        return posix::BirthTimeTicks(folderPath);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> HistoryService::InferModeFromVersion(const std::optional<std::string>& version) {
    if (!version) return std::nullopt;
    if (version->size() >= 4 && TextUtil::ToLowerAscii(version->substr(0, 3)) == "cas" && (*version)[3] == ':') {
        return "logical";
    }
    return "physical";
}

std::optional<std::int64_t> HistoryService::CreatedUtc(const std::string& snapshotId,
                                                       std::optional<std::int64_t> rowTicks,
                                                       const std::string& folderPath) {
    if (auto fromId = TryParseCreatedUtcFromSnapshotId(snapshotId)) return fromId;
    if (rowTicks) return rowTicks;
    return TryGetDirCreationUtc(folderPath);
}

HistoryListResult HistoryService::List(
    const std::optional<std::string>& space, bool allSpaces, std::optional<std::int32_t> limit,
    const std::function<bool(const std::string& space, const std::string& snapshotId)>& folderExpected) const {
    EnsureRepoOrThrow();
    if (limit && *limit <= 0) limit.reset();

    std::vector<std::string> spaces;
    std::string effective;
    if (allSpaces) {
        spaces = m_spaces.List();
    } else {
        effective = EffectiveSpace(space);
        spaces.push_back(effective);
    }

    struct Kept {
        ManifestSnapshotLiteRow Row;
        std::string RootPath;
        std::int32_t Index;  // the "@N" of the row in its space
    };
    std::vector<Kept> kept;
    ManifestDbReader reader(m_manifestDbPath);
    for (const auto& name : spaces) {
        // Row N of the space's newest rows is "@N".
        std::int32_t index = 0;
        for (auto& row : reader.ListLatestSnapshotsLite(name, limit)) {
            const std::int32_t label = index++;
            std::string rootPath = KavelPaths::GetSnapshotIdPath(m_root, row.Space, row.SnapshotId);
            if (!PathProbe::IsDirectoryNoFollow(rootPath) && !(folderExpected && folderExpected(row.Space, row.SnapshotId))) {
                continue;
            }
            kept.push_back({std::move(row), std::move(rootPath), label});
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        if (int c = TextUtil::CompareUtf16Ordinal(a.Row.SnapshotId, b.Row.SnapshotId); c != 0) return c > 0;
        return TextUtil::CompareUtf16Ordinal(a.Row.Space, b.Row.Space) < 0;
    });

    HistoryListResult result;
    result.Space = allSpaces ? "*" : effective;
    result.Items.reserve(kept.size());
    const auto manifestPath = ManifestPathIfExists();
    for (auto& entry : kept) {
        HistoryItem item;
        item.Index = entry.Index;
        item.Space = entry.Row.Space;
        item.SnapshotId = entry.Row.SnapshotId;
        item.CreatedUtc = CreatedUtc(item.SnapshotId, entry.Row.CreatedUtcTicks, entry.RootPath);
        item.Version = NonBlank(entry.Row.Version);
        item.Mode = InferModeFromVersion(item.Version);
        item.RootPath = std::move(entry.RootPath);
        item.ManifestPath = manifestPath;
        item.Files = entry.Row.FileCount;
        item.Bytes = entry.Row.TotalBytes;
        result.Items.push_back(std::move(item));
    }
    return result;
}

std::vector<std::string> HistoryService::ListOrderedSnapshotIds(const std::optional<std::string>& space,
                                                                std::optional<std::int32_t> limit) const {
    EnsureRepoOrThrow();
    ManifestDbReader reader(m_manifestDbPath);
    std::vector<std::string> ids;
    for (auto& ref : reader.ListLatestSnapshots(EffectiveSpace(space), limit && *limit > 0 ? *limit : 0)) {
        ids.push_back(std::move(ref.SnapshotId));
    }
    return ids;
}

HistoryService::Located HistoryService::Locate(const std::string& snapshotId, const std::optional<std::string>& space,
                                               FolderRequired folder) const {
    EnsureRepoOrThrow();
    if (TextUtil::IsBlank(snapshotId)) throw ArgumentError("snapshotId must not be empty.", "snapshotId");
    Located located;
    located.Space = EffectiveSpace(space);
    located.RootPath = KavelPaths::GetSnapshotIdPath(m_root, located.Space, snapshotId);
    if (folder == FolderRequired::Yes && !PathProbe::IsDirectoryNoFollow(located.RootPath)) {
        throw KavelHistoryNotFoundException(ManifestDbReader::SnapshotNotFoundMessage(snapshotId, located.Space));
    }
    ManifestDbReader reader(m_manifestDbPath);
    located.Header = reader.GetSnapshotHeader(reader.ResolveSnapshotById(located.Space, snapshotId).Seq);
    if (located.Header.Status && !IsCompleteStatus(*located.Header.Status)) {
        throw KavelHistoryNotFoundException(ManifestDbReader::SnapshotNotFoundMessage(snapshotId, located.Space));
    }
    return located;
}

HistoryShowResult HistoryService::ShowById(const std::string& snapshotId,
                                           const std::optional<std::string>& space) const {
    const Located located = Locate(snapshotId, space, FolderRequired::Yes);
    ManifestDbReader reader(m_manifestDbPath);
    const auto ticks = reader.GetSnapshotCreatedUtcTicks(located.Header.Seq);

    HistoryShowResult result;
    result.Space = located.Space;
    result.SnapshotId = snapshotId;
    result.CreatedUtc = CreatedUtc(snapshotId, ticks, located.RootPath);
    result.Version = NonBlank(located.Header.Version);
    result.Mode = InferModeFromVersion(result.Version);
    result.RootPath = located.RootPath;
    result.ManifestPath = ManifestPathIfExists();
    result.Files = located.Header.FileCount;
    result.Bytes = located.Header.TotalBytes;
    return result;
}

HistoryResolveResult HistoryService::ResolveById(const std::string& snapshotId,
                                                 const std::optional<std::string>& space) const {
    const Located located = Locate(snapshotId, space, FolderRequired::No);
    return {located.Space, snapshotId, located.RootPath, ManifestPathIfExists()};
}

} // namespace kavel
