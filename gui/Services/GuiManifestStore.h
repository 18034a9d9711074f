#pragma once
// Read-only queries of a workspace's manifest.db for the desktop program. Every call opens its own
// read-only connection and closes it before returning; after the argument checks every failure
// gives the empty result, and so does a database of another schema version (ReadSnapshotsLite also
// tells why). Safe to call from several threads at once.

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

#include "gui/Services/KavelGuiPathService.h"

namespace kavel::gui {

struct GuiSnapshotLiteRow {
    std::int64_t Seq = 0;
    QString Space;
    QString SnapshotId;
    QString Version;
    std::int64_t CreatedUtcTicks = 0;
    std::int64_t FileCount = 0;
    std::int64_t TotalBytes = 0;

    bool operator==(const GuiSnapshotLiteRow&) const = default;
};

// The seven fields of the lite row, then the overview's own.
struct GuiSnapshotOverviewRow : GuiSnapshotLiteRow {
    std::optional<QString> RootTreeHash;
    std::optional<QString> NewFileContentHashAlg;
    std::optional<QString> NewFileContentHash;
    std::int64_t NewFileContentCount = 0;
    std::int64_t NewFileContentBytes = 0;

    bool operator==(const GuiSnapshotOverviewRow&) const = default;
};

struct GuiSnapshotTreeRootRow {
    std::int64_t Seq = 0;
    QString Space;
    QString SnapshotId;
    bool CaseSensitive = false;
    QString RootTreeHash;  // never blank

    bool operator==(const GuiSnapshotTreeRootRow&) const = default;
};

// The completed snapshots of a space as read, or why they could not be read.
struct GuiSnapshotLiteListing {
    QList<GuiSnapshotLiteRow> Rows;
    std::optional<QString> Failure;  // the read's error; set only when the rows could not be read
};

class IGuiManifestStore {
public:
    virtual ~IGuiManifestStore() = default;
    // Completed snapshots of the space (blank: "main"), snapshot id descending. A limit <= 0
    // raises ArgumentOutOfRangeError "limit must be > 0." (parameter "limit").
    virtual QList<GuiSnapshotLiteRow> ListSnapshotsLite(const QString& workspace, const QString& space,
                                                        std::optional<int> limit) const = 0;
    // The same with the error of a read that failed (none for a workspace without manifest.db).
    // This default knows of no failure.
    virtual GuiSnapshotLiteListing ReadSnapshotsLite(const QString& workspace, const QString& space,
                                                     std::optional<int> limit) const {
        return {ListSnapshotsLite(workspace, space, limit), std::nullopt};
    }
    virtual std::optional<GuiSnapshotOverviewRow> TryGetSnapshotOverview(const QString& workspace, std::int64_t seq) const = 0;
    virtual std::optional<GuiSnapshotTreeRootRow> TryGetSnapshotTreeRoot(const QString& workspace, std::int64_t seq) const = 0;
    // The KTREE payload of a tree: from the database, or from its tree object file when the
    // database keeps it there (an empty payload). Nothing for an unknown tree, a hash that is not 64
    // hexadecimal digits where the file is needed, or a missing or damaged object file.
    virtual std::optional<QByteArray> TryGetTreePayload(const QString& workspace, const QString& treeHash) const = 0;
};

class SqliteGuiManifestStore final : public IGuiManifestStore {
public:
    explicit SqliteGuiManifestStore(const KavelGuiPathService* paths);

    QList<GuiSnapshotLiteRow> ListSnapshotsLite(const QString& workspace, const QString& space,
                                                std::optional<int> limit) const override;
    GuiSnapshotLiteListing ReadSnapshotsLite(const QString& workspace, const QString& space,
                                             std::optional<int> limit) const override;
    std::optional<GuiSnapshotOverviewRow> TryGetSnapshotOverview(const QString& workspace, std::int64_t seq) const override;
    std::optional<GuiSnapshotTreeRootRow> TryGetSnapshotTreeRoot(const QString& workspace, std::int64_t seq) const override;
    std::optional<QByteArray> TryGetTreePayload(const QString& workspace, const QString& treeHash) const override;

private:
    // The database path of a trimmed, non-empty workspace when the file exists.
    std::optional<QString> ExistingDb(const QString& workspace) const;
    // What read gives on a connection to the manifest (nothing for a completed snapshot of seq it
    // does not find); nothing for a seq <= 0, a missing database or any error.
    template <typename Row, typename Read>
    std::optional<Row> ReadCompletedSnapshot(const QString& workspace, std::int64_t seq, Read read) const;

    const KavelGuiPathService* m_paths;
};

// Connections are not pooled, so nothing stays open on an earlier workspace's database; kept for
// the callers that clear the pool when the workspace changes.
class SqliteGuiManifestPoolCleaner {
public:
    static void TryClearAllPools() noexcept {}
};

} // namespace kavel::gui
