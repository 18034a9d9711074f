/*
 * Turns rows of the repair store into ready display texts and serves them to a list view. FromRow
 * does the parsing and formatting once per row, so data only hands out finished strings. SetItems
 * swaps the whole list inside a model reset, and ItemAt holds the range check that data relies on.
 */
#include "gui/Views/Repair/RepairSetListModel.h"

#include <QTimeZone>

#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Styles/KavelItemDelegate.h"
#include "gui/Views/SnapshotList/SnapshotCardList.h"

namespace kavel::gui {

// Blank or unreadable text gives nullopt. "2024-05-01T10:00:00" becomes 10:00 UTC, while the same
// text with "+02:00" keeps its own offset.
std::optional<QDateTime> RepairSetListItem::ParseDatabaseTime(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    QDateTime time = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!time.isValid()) return std::nullopt;
    // Qt reads a time without an offset as local time; repair.db means UTC.
    if (time.timeSpec() == Qt::LocalTime) time = QDateTime(time.date(), time.time(), QTimeZone::utc());
    return time;
}

QString RepairSetListItem::FormatDatabaseTime(const QString& text) {
    if (text.trimmed().isEmpty()) return QStringLiteral("\u2014");
    const std::optional<QDateTime> time = ParseDatabaseTime(text);
    // Text that does not parse is shown unchanged, so the stored value stays visible.
    return time ? SnapshotListItem::FormatGeneralDateTime(time->toLocalTime()) : text;
}

RepairSetListItem RepairSetListItem::FromRow(const GuiRepairSetRow& row) {
    RepairSetListItem item;
    item.Row = row;
    item.RowText = QStringLiteral("RepairSet ") + QString::number(row.Id) + QStringLiteral(" \u00B7 ") +
                   row.SourceSnapshotId;
    QDateTime utc;
    // The time inside the snapshot id comes first; CreatedAt is only the fallback and leaves
    // SnapshotMillis empty, so HasSnapshotMillis is false for it.
    if (WorkspaceSnapshotIndexService::TryParseSnapshotIdUtc(row.SourceSnapshotId, utc)) {
        const QDateTime local = utc.toLocalTime();
        item.SnapshotDate = SnapshotListItem::FormatGeneralDateTime(local);
        // Padded to three digits: 7 ms gives "007".
        item.SnapshotMillis = QStringLiteral("%1").arg(local.time().msec(), 3, 10, QLatin1Char('0'));
    } else if (const std::optional<QDateTime> created = ParseDatabaseTime(row.CreatedAt)) {
        item.SnapshotDate = SnapshotListItem::FormatGeneralDateTime(created->toLocalTime());
    } else {
        item.SnapshotDate = row.SourceSnapshotId.trimmed().isEmpty() ? QStringLiteral("(unknown)") : row.SourceSnapshotId;
    }
    return item;
}

void RepairSetListModel::SetItems(QList<RepairSetListItem> items) {
    beginResetModel();
    m_items = std::move(items);
    endResetModel();
}

const RepairSetListItem* RepairSetListModel::ItemAt(int row) const {
    // The pointer leads into m_items and is good only until the next SetItems.
    return row >= 0 && row < m_items.size() ? &m_items[row] : nullptr;
}

int RepairSetListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QVariant RepairSetListModel::data(const QModelIndex& index, int role) const {
    const RepairSetListItem* item = index.parent().isValid() ? nullptr : ItemAt(index.row());
    if (item == nullptr) return {};
    // The card roles of SnapshotCardDelegate: the date line and the second (id) line.
    switch (role) {
    case Qt::DisplayRole:
    case SnapshotListModel::SnapshotIdRole: return item->RowText;
    case SnapshotListModel::ListDateTextRole: return item->SnapshotDate;
    case SnapshotListModel::ListMillisTextRole: return item->SnapshotMillis;
    case SnapshotListModel::HasListMillisRole: return item->HasSnapshotMillis();
    case Qt::AccessibleTextRole: return item->SnapshotDate + QStringLiteral(", ") + item->RowText;
    case KavelItemClassRole: return QString();
    default: return {};
    }
}

} // namespace kavel::gui
