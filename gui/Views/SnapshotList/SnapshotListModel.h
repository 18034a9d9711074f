#pragma once
// The snapshot list's model: it shows one shared rows instance and keeps each row's role class
// ("KavelPrimary", "KavelSecondary" or none) in the item-class role. UI thread only.

#include <QAbstractListModel>
#include <QHash>

#include "gui/Views/SnapshotList/SnapshotRows.h"

namespace kavel::gui {

class SnapshotListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { SnapshotIdRole = Qt::UserRole + 1, ListDateTextRole, ListMillisTextRole, HasListMillisRole };

    explicit SnapshotListModel(QObject* parent = nullptr);

    // Shows rows (none: an empty list); role classes are cleared.
    void SetRows(SnapshotRows rows);
    const SnapshotRows& Rows() const { return m_rows; }
    const SnapshotListItem* ItemAt(int row) const;
    int IndexOf(const SnapshotListItem* item) const { return IndexOfRow(m_rows, item); }

    QString ItemClass(int row) const { return m_classes.value(row); }
    void SetItemClass(int row, const QString& itemClass);
    void ClearItemClasses();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    SnapshotRows m_rows;
    QHash<int, QString> m_classes;
};

} // namespace kavel::gui
