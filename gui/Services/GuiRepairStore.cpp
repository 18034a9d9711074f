#include "gui/Services/GuiRepairStore.h"

#include <QDir>
#include <QFileInfo>

#include "core/Common/Base/Errors.h"
#include "core/Features/Repair/RepairDbSchema.h"
#include "gui/Services/GuiSqlite.h"

namespace kavel::gui {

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
        auto connection = OpenReadOnly(*db);
        // The table's own rows, whatever its indexes hold (a damaged one would name other spaces).
        auto statement = connection.Prepare("SELECT DISTINCT space FROM " + std::string(RepairSetTable::kName) +
                                            " NOT INDEXED ORDER BY space ASC");
        read.Spaces.reserve(8);
        while (statement.Step()) {
            const QString space = Text(statement, 0);
            if (!space.trimmed().isEmpty()) read.Spaces.append(space);
        }
        read.Status = GuiRepairReadStatus::Read;
        return read;
    } catch (const std::exception& error) {
        read.Error = QString::fromUtf8(error.what());
    } catch (...) {
        read.Error = QStringLiteral("Unknown error.");
    }
    // SQLite reads an empty file as an empty database: nothing was ever recorded in it.
    if (QFileInfo(*db).size() == 0) return {};
    read.Spaces.clear();
    read.Status = GuiRepairReadStatus::Failed;
    return read;
}

QList<GuiRepairSetRow> SqliteGuiRepairStore::ListRepairSets(const QString& workspace, const QString& space) const {
    const auto db = ExistingDb(workspace);
    if (!db) return {};
    const QString effective = space.trimmed().isEmpty() ? QStringLiteral("main") : space.trimmed();
    try {
        auto connection = OpenReadOnly(*db);
        // Every column but the fingerprint, which a listing does not show.
        auto statement = connection.Prepare(
            "SELECT " + std::string(RepairSetTable::kKeyColumns) + ", " + std::string(RepairSetTable::kDetailColumns) +
            " FROM " + std::string(RepairSetTable::kName) +
            " NOT INDEXED WHERE space = $space ORDER BY source_snapshot_id DESC, id ASC");
        statement.Bind("$space", effective.toStdString());
        // Every column but completed_at must hold a value.
        auto text = [&](int column) {
            if (statement.IsNull(column)) throw InvalidDataError("NULL in a required repair set column.");
            return Text(statement, column);
        };
        auto number = [&](int column) {
            if (statement.IsNull(column)) throw InvalidDataError("NULL in a required repair set column.");
            return statement.GetInt64(column);
        };
        QList<GuiRepairSetRow> rows;
        rows.reserve(64);
        while (statement.Step()) {
            rows.append({number(0), text(1), text(2), number(3), number(4), number(5), number(6), number(7), number(8),
                         number(9), number(10), number(11), number(12), text(13), text(14), text(15), text(16),
                         static_cast<std::int32_t>(number(17)), text(18), text(19), TextOrNull(statement, 20)});
        }
        return rows;
    } catch (...) {
        return {};
    }
}

} // namespace kavel::gui
