#pragma once
// The repair window's list of repair sets: one RepairSetListItem per RepairSet row, built from the
// row once (on any thread) and shown by a list model whose rows SnapshotCardDelegate paints as
// cards: the snapshot's date with its millisecond pill on the first line, RowText on the second.

#include <QAbstractListModel>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

#include "gui/Services/GuiRepairStore.h"

namespace kavel::gui {

struct RepairSetListItem {
    GuiRepairSetRow Row;
    QString SnapshotDate;    // local time of the set's snapshot ("G"), else its created time, id or "(unknown)"
    QString SnapshotMillis;  // "fff" of that local time; empty when the snapshot id carries no time
    QString RowText;         // "RepairSet <id> · <snapshot id>"

    bool HasSnapshotMillis() const { return !SnapshotMillis.trimmed().isEmpty(); }
    bool operator==(const RepairSetListItem&) const = default;

    static RepairSetListItem FromRow(const GuiRepairSetRow& row);
    // A time stored in repair.db (ISO 8601; without an offset it is UTC), or none when it does not read.
    static std::optional<QDateTime> ParseDatabaseTime(const QString& text);
    // "—" for a blank text, the local time in the general form when it reads, else the text itself.
    static QString FormatDatabaseTime(const QString& text);
};

class RepairSetListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    void SetItems(QList<RepairSetListItem> items);
    const QList<RepairSetListItem>& Items() const { return m_items; }
    const RepairSetListItem* ItemAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<RepairSetListItem> m_items;
};

} // namespace kavel::gui
