#pragma once
// The one gateway of the repair services to repair.db. An instance is bound to one workspace and
// one open mode and holds no connection between calls: every operation opens its own connection
// (foreign keys on), runs, and closes it, also when it fails. Changes run in one immediate
// transaction each, so a failed call leaves the database as it was.
//
// Hash texts go in as hexadecimal (either case) and come back as 64 upper-case digits; the
// database keeps their bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Cancellation.h"
#include "core/Common/Sqlite.h"
#include "core/Features/Repair/RepairDbRows.h"

namespace kavel {

enum class RepairDbOpenMode { ReadWriteCreate = 0, ReadWrite = 1, ReadOnly = 2 };

class RepairDb {
public:
    // Blank root: ArgumentError "Workspace root must not be null or empty." naming workspaceRoot.
    // ReadWrite and ReadOnly need the file at the current version: FileNotFoundError "Repair DB not
    // found." or InvalidDataError "Repair DB schema version is not supported: <path>".
    RepairDb(std::string_view workspaceRoot, RepairDbOpenMode openMode);

    static bool Exists(std::string_view workspaceRoot);
    // The stored text of a UTC tick count.
    static std::string ToDbTime(std::int64_t utcTicks);
    const std::string& DbPath() const noexcept { return m_path; }

    // Reads; each returns an empty list or nothing when no row matches.
    std::optional<RepairSetRow> FindLatestCompleteRepairSet(const std::string& space, const std::string& snapshotId,
                                                            const CancellationToken& token = {}) const;
    std::vector<RepairSetSummary> ListRepairSetSummaries(const std::string& space,
                                                         const CancellationToken& token = {}) const;
    std::optional<RepairGroupRdpRow> GetRdpGroupById(std::int64_t groupId, const CancellationToken& token = {}) const;
    std::vector<RepairGroupMemberRow> ListRdpGroupMembers(std::int64_t groupId,
                                                          const CancellationToken& token = {}) const;
    std::vector<RepairShardRow> ListRepairShardsByGroup(std::int64_t groupId, const CancellationToken& token = {}) const;
    std::vector<RepairSetGroupRow> ListRepairSetGroups(std::int64_t repairSetId,
                                                       const CancellationToken& token = {}) const;
    std::optional<RepairSetChunkRow> FindRdpSetChunk(std::int64_t repairSetId, const std::string& chunkHash,
                                                     const CancellationToken& token = {}) const;
    std::vector<std::int64_t> ListAllRdpGroupIds(const CancellationToken& token = {}) const;

    // Deletes the sets, then the groups (their rows go by cascade) in one transaction; with
    // normalise, a database left without any set is emptied and its ids restart at 1. The
    // statements take no token: once opened the deletion runs to its end.
    RepairDeleteResult DeleteRepairSetsAndGroupsAtomic(const std::vector<std::int64_t>& repairSetIds,
                                                         const std::vector<std::int64_t>& groupIds,
                                                         bool normalizeWhenEmpty,
                                                         const CancellationToken& token = {}) const;
    // One transaction; an empty list opens nothing.
    void InsertRunLogsAtomic(const std::vector<RepairRunLogEntry>& entries, const CancellationToken& token = {}) const;

private:
    SqliteConnection Open(const CancellationToken& token) const;

    std::string m_path;
    SqliteOpenMode m_mode;
};

} // namespace kavel
