/*
 * Keeps a list selection at two rows or fewer and marks the two with item classes in the model.
 * EnforceMax2AndUpdate handles a change: it deselects the surplus, UpdatePrimarySecondary picks
 * the two items, and UpdateItemClasses writes their classes, followed by a pass over all rows. The
 * roles are held as item pointers, while the remembered row numbers serve to clear the former
 * marks; Reset drops both.
 */
#include "gui/Views/Interaction/SnapshotSelectionCoordinator.h"

#include <QItemSelectionModel>
#include <QListView>
#include <algorithm>

#include "core/Common/Base/Errors.h"
#include "gui/Views/SnapshotList/SnapshotListModel.h"

namespace kavel::gui {

SnapshotSelectionCoordinator::SnapshotSelectionCoordinator(QListView* list, SnapshotListModel* model,
                                                           QString primaryClass, QString secondaryClass)
    : m_list(list), m_model(model), m_primaryClass(std::move(primaryClass)), m_secondaryClass(std::move(secondaryClass)) {
    if (list == nullptr) throw ArgumentNullError("list");
    if (model == nullptr) throw ArgumentNullError("model");
}

void SnapshotSelectionCoordinator::EnforceMax2AndUpdate(QItemSelectionModel* selection, const QItemSelection& added,
                                                        const IndexLookup& indexOf) {
    if (selection == nullptr) return;
    QModelIndexList addedRows = added.indexes();
    while (selection->selectedIndexes().size() > 2) {
        int row = -1;
        // The last additions go first: with 1 and 2 selected and 5 and 6 added, 6 and then 5 are
        // dropped. Candidates no longer selected, or unknown to indexOf, are passed over; takeLast
        // uses each one up, so the inner loop ends.
        while (!addedRows.isEmpty() && row < 0) {
            const QModelIndex last = addedRows.takeLast();
            if (!selection->isSelected(last)) continue;
            const int found = indexOf(m_model->ItemAt(last.row()));
            if (found >= 0) row = found;
        }
        // When no addition is left to drop, the last selected index goes instead, so the outer
        // loop still has a row to deselect.
        if (row < 0) row = selection->selectedIndexes().constLast().row();
        selection->select(m_model->index(row), QItemSelectionModel::Deselect);
    }
    UpdatePrimarySecondary(selection);
    UpdateItemClasses(indexOf);
}

void SnapshotSelectionCoordinator::UpdatePrimarySecondary(QItemSelectionModel* selection) {
    const QModelIndexList indexes = selection != nullptr ? selection->selectedIndexes() : QModelIndexList();
    QList<const SnapshotListItem*> items;
    for (const QModelIndex& index : indexes) {
        if (const SnapshotListItem* item = m_model->ItemAt(index.row())) items << item;
    }
    if (items.isEmpty()) {
        m_primary = m_secondary = nullptr;
        m_roleRows.reset();
        return;
    }
    // A primary that is still selected keeps its role whatever the selection order. If it was
    // deselected, the first remaining item takes over, which can be the former secondary.
    if (m_primary == nullptr || !items.contains(m_primary)) m_primary = items.first();
    m_secondary = nullptr;
    for (const SnapshotListItem* item : items) {
        if (item != m_primary) {
            m_secondary = item;
            break;
        }
    }
    m_roleRows = m_model->Rows();
}

void SnapshotSelectionCoordinator::UpdateItemClasses(const IndexLookup& indexOf) {
    // The former marks are cleared before new ones are set; in the other order, a row passing from
    // secondary to primary would lose its new class.
    if (m_primaryContainerIndex >= 0) m_model->SetItemClass(m_primaryContainerIndex, QString());
    if (m_secondaryContainerIndex >= 0) m_model->SetItemClass(m_secondaryContainerIndex, QString());
    m_primaryContainerIndex = m_secondaryContainerIndex = -1;
    if (m_primary != nullptr) {
        const int row = indexOf(m_primary);
        if (row >= 0 && row < m_model->rowCount()) {
            m_model->SetItemClass(row, m_primaryClass);
            m_primaryContainerIndex = row;
        }
    }
    if (m_secondary != nullptr) {
        const int row = indexOf(m_secondary);
        if (row >= 0 && row < m_model->rowCount()) {
            m_model->SetItemClass(row, m_secondaryClass);
            m_secondaryContainerIndex = row;
        }
    }
    ScheduleReapplyRoleClasses(4);
}

void SnapshotSelectionCoordinator::ScheduleReapplyRoleClasses(int) {
    // The model holds the classes of every row, listed or scrolled out, so one pass settles them.
    ReapplyRoleClassesToRealizedContainers();
}

bool SnapshotSelectionCoordinator::ReapplyRoleClassesToRealizedContainers() {
    // The rows are looked up anew in the model, so the loop also clears marks left at old
    // positions.
    const int primaryRow = m_model->IndexOf(m_primary);
    const int secondaryRow = m_model->IndexOf(m_secondary);
    for (int row = 0, count = m_model->rowCount(); row < count; ++row) {
        const QString itemClass = row == primaryRow     ? m_primaryClass
                                  : row == secondaryRow ? m_secondaryClass
                                                        : QString();
        if (m_model->ItemClass(row) != itemClass) m_model->SetItemClass(row, itemClass);
    }
    m_primaryContainerIndex = primaryRow;
    m_secondaryContainerIndex = secondaryRow;
    // True when each role that is set has a row; an unset role does not count as missing.
    return (m_primary == nullptr || primaryRow >= 0) && (m_secondary == nullptr || secondaryRow >= 0);
}

void SnapshotSelectionCoordinator::ClearRoleClassesFromRealizedContainers() { m_model->ClearItemClasses(); }

void SnapshotSelectionCoordinator::Reset() {
    m_primary = m_secondary = nullptr;
    m_roleRows.reset();
    m_primaryContainerIndex = m_secondaryContainerIndex = -1;
    ClearRoleClassesFromRealizedContainers();
}

} // namespace kavel::gui
