/*
 * Lists the spaces and repair sets recorded in a workspace's repair database. Both reads find the
 * file through ExistingDb, open it with OpenRepairDb and step a statement prepared by RepairDb,
 * turning its rows into Qt types. ReadSpaces tells an absent database from a failed read and
 * ListSpaces keeps just its names, while ListRepairSets gives an empty list in either case. The
 * path service is borrowed and must outlive the store.
 */
#include "gui/Services/GuiRepairStore.h"

#include <QFileInfo>

#include "core/Common/Base/Errors.h"
#include "core/Features/Repair/RepairDb.h"
#include "core/Features/Repair/RepairDbSchema.h"
#include "gui/Services/GuiSqlite.h"

namespace kavel::gui {

namespace {

QString ToQString(const std::string& text) { return QString::fromStdString(text); }

// Filled by position: the long run of neighbouring integers would compile in any order, so a field
// added to or moved in GuiRepairSetRow must be added or moved here too.
GuiRepairSetRow ToGuiRow(const RepairSetRow& row) {
    return {row.Id,
            ToQString(row.SourceSnapshotId),
            ToQString(row.Space),
            row.SourceChunkCount,
            row.SourceTotalBytes,
            row.SourceCasPhysicalBytes,
            row.RepairShardBytes,
            row.PaddingBytes,
            row.SegmentPaddingBytes,
            row.GroupCount,
            row.DataShardCount,
            row.ParityShardCount,
            row.VirtualZeroCount,
            ToQString(row.SourceVerifiedAt),
            ToQString(row.SourceState),
            ToQString(row.StrategyId),
            ToQString(row.AlgorithmId),
            row.AlgorithmVersion,
            ToQString(row.Status),
            ToQString(row.CreatedAt),
            row.CompletedAt ? std::optional<QString>(ToQString(*row.CompletedAt)) : std::nullopt};
}

// A read-only connection to repair.db; a database of a newer program is refused, as everywhere.
SqliteConnection OpenRepairDb(const QString& path) {
    auto connection = OpenReadOnly(path);
    // Runs before a statement is prepared. Its exception lands in the callers' handlers, where
    // ReadSpaces reports it as Failed with the text.
    RepairDbSchema::RefuseNewerVersion(connection, path.toStdString());
    return connection;
}

} // namespace

SqliteGuiRepairStore::SqliteGuiRepairStore(const KavelGuiPathService* paths) : m_paths(paths) {
    if (!m_paths) throw ArgumentNullError("paths");
}

std::optional<QString> SqliteGuiRepairStore::ExistingDb(const QString& workspace) const {
    return ExistingWorkspaceDb(workspace, [this](const QString& ws) { return m_paths->GetRepairDbPath(ws); });
}

QStringList SqliteGuiRepairStore::ListSpaces(const QString& workspace) const { return ReadSpaces(workspace).Spaces; }

GuiRepairSpaces SqliteGuiRepairStore::ReadSpaces(const QString& workspace) const {
    const auto db = ExistingDb(workspace);
    if (!db) return {};
    GuiRepairSpaces read;
    try {
        auto connection = OpenRepairDb(*db);
        auto statement = RepairDb::PrepareSpaces(connection);
        read.Spaces.reserve(8);
        while (statement.Step()) {
            // Text gives an empty string for NULL, so NULL and blank spaces drop out together. A
            // name that is kept is not trimmed.
            const QString space = Text(statement, 0);
            if (!space.trimmed().isEmpty()) read.Spaces.append(space);
        }
        // Set only after the last Step, so an error midway never leaves the status at Read.
        read.Status = GuiRepairReadStatus::Read;
        return read;
    } catch (const std::exception& error) {
        // Both handlers only note the text and go on below, where an empty file is still to be
        // told apart from a database that failed.
        read.Error = QString::fromUtf8(error.what());
    } catch (...) {
        read.Error = QStringLiteral("Unknown error.");
    }
    // SQLite reads an empty file as an empty database: nothing was ever recorded in it.
    if (QFileInfo(*db).size() == 0) return {};
    // Names gathered before the error are dropped, which keeps Spaces empty unless the status is
    // Read.
    read.Spaces.clear();
    read.Status = GuiRepairReadStatus::Failed;
    return read;
}

QList<GuiRepairSetRow> SqliteGuiRepairStore::ListRepairSets(const QString& workspace, const QString& space) const {
    const auto db = ExistingDb(workspace);
    if (!db) return {};
    const QString effective = space.trimmed().isEmpty() ? QStringLiteral("main") : space.trimmed();
    try {
        auto connection = OpenRepairDb(*db);
        auto statement = RepairDb::PrepareRepairSetListing(connection, effective.toStdString());
        // Local to the try, so an error midway gives no rows instead of a list cut short.
        QList<GuiRepairSetRow> rows;
        rows.reserve(64);
        while (statement.Step()) rows.append(ToGuiRow(RepairDb::ReadRepairSetListingRow(statement)));
        return rows;
    } catch (...) {
        return {};
    }
}

} // namespace kavel::gui
