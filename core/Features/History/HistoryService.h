#pragma once
// The snapshot history of a workspace: the completed manifest rows of a space (or of every space)
// whose snapshot folder exists, newest first; what is known about one snapshot; and where it lives.
// Read-only. Each public call opens its own manifest reader and drops it before returning; a
// listing is one query per space, whatever the number of snapshots. One caller at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"
#include "core/Features/History/HistoryRecords.h"
#include "core/Features/Space/SpaceService.h"

namespace kavel {

class HistoryService {
public:
    // ArgumentError "Workspace root must not be null or empty." (workspaceRoot) for a blank root.
    explicit HistoryService(std::string_view workspaceRoot);

    // Snapshots of the effective space (space, else the current pointer, else "main"), or of every
    // listed space when allSpaces, newest first (ties by space). A limit above 0 caps the rows read
    // per space before the folder test: the space's newest rows in the "@N" numbering, "@0" to
    // "@<limit - 1>", read from the end of the table (what a page costs does not grow with the
    // history). A row whose folder is gone is left out; each item's Index is the "@N" that names it
    // in its space (ListOrderedSnapshotIds), so the left-out row leaves a gap in the labels.
    // folderExpected, when given, names rows whose folder counts as present although it is not
    // there yet (a dry run planning as if interrupted deletions had been put back).
    HistoryListResult List(const std::optional<std::string>& space, bool allSpaces, std::optional<std::int32_t> limit,
                           const std::function<bool(const std::string& space, const std::string& snapshotId)>&
                               folderExpected = {}) const;
    // Ids of the effective space's completed snapshots in the one "@N" numbering of every command
    // (ManifestDbReader::ListLatestSnapshots): element N is "@N", whether its folder exists or not.
    // A limit above 0 reads only the first limit of them ("@0" to "@<limit - 1>").
    std::vector<std::string> ListOrderedSnapshotIds(const std::optional<std::string>& space,
                                                    std::optional<std::int32_t> limit = std::nullopt) const;
    // KavelHistoryNotFoundException "Snapshot '<id>' not found in space '<space>'." when the folder
    // is missing or the row is not complete; the reader's errors pass through.
    HistoryShowResult ShowById(const std::string& snapshotId, const std::optional<std::string>& space) const;
    // As ShowById, but a completed row is enough: the folder need not exist (restore, extract and
    // diff use such a snapshot too).
    HistoryResolveResult ResolveById(const std::string& snapshotId, const std::optional<std::string>& space) const;

    // KavelHistoryException ".kavel is missing or not initialized: <path>", "manifest.db is
    // missing: <path>", or, when the file cannot be looked at (a manifests folder the user may not
    // read), "manifest.db cannot be read: <path> (<cause>)." (ErrnoCause: "permission denied").
    void EnsureRepoOrThrow() const;

    // The UTC instant of an id's "yyyyMMddTHHmmssfffZ" head (the text up to its first 'Z').
    static std::optional<std::int64_t> TryParseCreatedUtcFromSnapshotId(std::string_view snapshotId);
    // The folder's birth time where the file system records it; nothing otherwise. Never throws.
    static std::optional<std::int64_t> TryGetDirCreationUtc(const std::string& folderPath) noexcept;
    // "logical" for a version starting with "cas:" (any case), "physical" for another version,
    // nothing for none.
    static std::optional<std::string> InferModeFromVersion(const std::optional<std::string>& version);

private:
    // A snapshot whose manifest row is complete (and whose folder exists, where that is required).
    struct Located {
        std::string Space;
        std::string RootPath;
        ManifestSnapshotHeader Header;
    };

    enum class FolderRequired { Yes, No };

    std::string EffectiveSpace(const std::optional<std::string>& space) const;
    Located Locate(const std::string& snapshotId, const std::optional<std::string>& space,
                   FolderRequired folder) const;
    std::optional<std::string> ManifestPathIfExists() const;
    static std::optional<std::int64_t> CreatedUtc(const std::string& snapshotId, std::optional<std::int64_t> rowTicks,
                                                  const std::string& folderPath);

    std::string m_root;
    SpaceService m_spaces;
    std::string m_manifestDbPath;
};

} // namespace kavel
