#include "gui/Services/GuiManifestStore.h"

#include <QDir>
#include <QFileInfo>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "core/Features/Cas/ManifestDb/TreeRowLookup.h"
#include "core/Features/Cas/ZstdTreeObjectStore.h"
#include "gui/Services/GuiSqlite.h"

namespace kavel::gui {

namespace {

QString EffectiveSpace(const QString& space) {
    const QString trimmed = space.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("main") : trimmed;
}

bool IsTreeHash(const QString& hash) {
    if (hash.size() != 64) return false;
    for (const QChar c : hash) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('F')))) {
            return false;
        }
    }
    return true;
}

// A read-only connection to the manifest; one of another schema version is not read (it throws).
SqliteConnection OpenManifest(const QString& path) {
    auto connection = OpenReadOnly(path);
    if (ManifestDb::NeedsRebuild(connection)) throw InvalidDataError(ManifestDb::OtherSchemaVersionMessage(connection));
    return connection;
}

} // namespace

SqliteGuiManifestStore::SqliteGuiManifestStore(const KavelGuiPathService* paths) : m_paths(paths) {
    if (!m_paths) throw ArgumentNullError("paths");
}

std::optional<QString> SqliteGuiManifestStore::ExistingDb(const QString& workspace) const {
    return ExistingWorkspaceDb(workspace, [this](const QString& ws) { return m_paths->GetManifestDbPath(ws); });
}

template <typename Row, typename Read>
std::optional<Row> SqliteGuiManifestStore::QueryCompletedSnapshot(const QString& workspace, std::int64_t seq,
                                                                  const char* columns, Read read) const {
    if (seq <= 0) return std::nullopt;
    const auto db = ExistingDb(workspace);
    if (!db) return std::nullopt;
    try {
        auto connection = OpenManifest(*db);
        auto statement = connection.Prepare(std::string("SELECT ") + columns + " FROM snapshots WHERE seq = $seq AND status = 1");
        statement.Bind("$seq", seq);
        if (!statement.Step()) return std::nullopt;
        return read(statement);
    } catch (...) {
        return std::nullopt;
    }
}

QList<GuiSnapshotLiteRow> SqliteGuiManifestStore::ListSnapshotsLite(const QString& workspace, const QString& space,
                                                                    std::optional<int> limit) const {
    return ReadSnapshotsLite(workspace, space, limit).Rows;
}

GuiSnapshotLiteListing SqliteGuiManifestStore::ReadSnapshotsLite(const QString& workspace, const QString& space,
                                                                 std::optional<int> limit) const {
    const auto db = ExistingDb(workspace);
    if (!db) {
        // A file that is there but cannot be looked at (a manifests folder the user may not read) is
        // no missing one.
        if (workspace.trimmed().isEmpty()) return {};
        const std::string path = QDir(m_paths->GetManifestDbPath(workspace)).absolutePath().toStdString();
        try {
            posix::Lstat(path);
        } catch (const IoError& error) {
            return {{}, QString::fromStdString(ManifestDb::CannotBeReadMessage(path, error.ErrorNumber()))};
        } catch (...) {
        }
        return {};
    }
    if (limit && *limit <= 0) throw ArgumentOutOfRangeError("limit", "limit must be > 0.");
    try {
        auto connection = OpenManifest(*db);
        // The rows come from the table itself: an index of snapshots that disagrees with it would
        // list another space's rows, or one snapshot's id with another's seq (and so its overview
        // and files).
        std::string sql =
            "SELECT seq, space, snapshot_id, version, created_utc_ticks, file_count, total_bytes FROM snapshots "
            "NOT INDEXED WHERE space = $space AND status = 1 ORDER BY snapshot_id DESC";
        if (limit) sql += " LIMIT $lim";
        auto statement = connection.Prepare(sql);
        statement.Bind("$space", EffectiveSpace(space).toStdString());
        if (limit) statement.Bind("$lim", *limit);
        GuiSnapshotLiteListing listing;
        listing.Rows.reserve(limit.value_or(128));
        while (statement.Step()) {
            listing.Rows.append({statement.GetInt64(0), Text(statement, 1), Text(statement, 2), Text(statement, 3),
                                 statement.GetInt64(4), statement.GetInt64(5), statement.GetInt64(6)});
        }
        return listing;
    } catch (const std::exception& error) {
        return {{}, QString::fromUtf8(error.what())};
    } catch (...) {
        return {{}, QStringLiteral("An unknown error.")};
    }
}

std::optional<GuiSnapshotOverviewRow> SqliteGuiManifestStore::TryGetSnapshotOverview(const QString& workspace,
                                                                                     std::int64_t seq) const {
    return QueryCompletedSnapshot<GuiSnapshotOverviewRow>(
        workspace, seq,
        "seq, space, snapshot_id, version, created_utc_ticks, file_count, total_bytes, root_tree_hash, "
        "new_file_content_hash_alg, new_file_content_hash, new_file_content_count, new_file_content_bytes",
        [](const SqliteStatement& row) -> std::optional<GuiSnapshotOverviewRow> {
            return GuiSnapshotOverviewRow{{row.GetInt64(0), Text(row, 1), Text(row, 2), Text(row, 3), row.GetInt64(4),
                                           row.GetInt64(5), row.GetInt64(6)},
                                          TextOrNull(row, 7), TextOrNull(row, 8), TextOrNull(row, 9),
                                          row.GetInt64(10), row.GetInt64(11)};
        });
}

std::optional<GuiSnapshotTreeRootRow> SqliteGuiManifestStore::TryGetSnapshotTreeRoot(const QString& workspace,
                                                                                     std::int64_t seq) const {
    return QueryCompletedSnapshot<GuiSnapshotTreeRootRow>(
        workspace, seq, "seq, space, snapshot_id, case_sensitive, root_tree_hash",
        [](const SqliteStatement& row) -> std::optional<GuiSnapshotTreeRootRow> {
            const auto root = TextOrNull(row, 4);
            if (!root || root->trimmed().isEmpty()) return std::nullopt;
            return GuiSnapshotTreeRootRow{row.GetInt64(0), Text(row, 1), Text(row, 2), row.GetInt64(3) != 0, *root};
        });
}

std::optional<QByteArray> SqliteGuiManifestStore::TryGetTreePayload(const QString& workspace, const QString& treeHash) const {
    if (treeHash.trimmed().isEmpty()) return std::nullopt;
    const auto db = ExistingDb(workspace);
    if (!db) return std::nullopt;
    // A payload that is not its tree's (the row's or the tree object file's) reads as none.
    const std::string hash = treeHash.toStdString();
    std::optional<TreeRowLookup::Row> row;
    try {
        auto connection = OpenManifest(*db);
        row = TreeRowLookup(connection).Find(hash);
    } catch (...) {
        return std::nullopt;
    }
    if (!row) return std::nullopt;
    auto toBytes = [](const std::vector<std::uint8_t>& bytes) {
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    };
    if (!row->IsExternal()) return toBytes(row->Payload);
    // Large (or spooled) trees are kept as tree object files.
    if (!IsTreeHash(treeHash)) return std::nullopt;
    try {
        ZstdTreeObjectStore objects(KavelPaths::GetTreeStoreRoot(workspace.toStdString()), 0);
        return toBytes(objects.LoadTree(hash, TreePayloadCodec::MaxPayloadSize(row->EntryCount)));
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace kavel::gui
