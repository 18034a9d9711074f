/*
 * Serves one shared, immutable row list to the view and lays a sparse map of role classes, keyed
 * by row number, over it. Replacing the rows is a model reset that also drops the classes;
 * changing a class only announces that one role of that one row.
 */
#include "gui/Views/SnapshotList/SnapshotListModel.h"

#include "gui/Styles/KavelItemDelegate.h"
#include "gui/Styles/KavelToolTipFactory.h"

namespace kavel::gui {

SnapshotListModel::SnapshotListModel(QObject* parent) : QAbstractListModel(parent), m_rows(MakeSnapshotRows()) {}

void SnapshotListModel::SetRows(SnapshotRows rows) {
    beginResetModel();
    // m_rows is never null, which ItemAt and rowCount rely on when they dereference it.
    m_rows = rows ? std::move(rows) : MakeSnapshotRows();
    // The keys are positions in the old list and would mark unrelated rows of the new one.
    m_classes.clear();
    endResetModel();
}

const SnapshotListItem* SnapshotListModel::ItemAt(int row) const {
    if (row < 0 || row >= m_rows->size()) return nullptr;
    return &(*m_rows)[row];
}

void SnapshotListModel::SetItemClass(int row, const QString& itemClass) {
    // A missing entry reads as an empty string, so clearing a row without a class emits no signal.
    if (row < 0 || row >= m_rows->size() || m_classes.value(row) == itemClass) return;
    if (itemClass.isEmpty()) {
        m_classes.remove(row);
    } else {
        m_classes.insert(row, itemClass);
    }
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, {KavelItemClassRole});
}

void SnapshotListModel::ClearItemClasses() {
    // The keys are copied first because SetItemClass removes entries from the hash during the
    // loop.
    const QList<int> rows = m_classes.keys();
    for (int row : rows) SetItemClass(row, QString());
}

int SnapshotListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows->size());
}

QVariant SnapshotListModel::data(const QModelIndex& index, int role) const {
    const SnapshotListItem* item = ItemAt(index.row());
    if (item == nullptr || index.parent().isValid()) return {};
    switch (role) {
    case Qt::DisplayRole:
    case ListDateTextRole: return item->ListDateText();
    case Qt::AccessibleTextRole: return item->CreatedLocalText();
    case SnapshotIdRole: return item->SnapshotId();
    case ListMillisTextRole: return item->ListMillisText();
    case HasListMillisRole: return item->HasListMillis();
    case Qt::ToolTipRole: return KavelToolTipFactory::CreateText(item->CreatedLocalText());
    case KavelItemClassRole: return m_classes.value(index.row());
    default: return {};
    }
}

} // namespace kavel::gui
