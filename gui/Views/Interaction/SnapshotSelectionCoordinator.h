#pragma once
// Keeps at most two snapshots selected in the snapshot list and decides their roles: the primary
// (kept while it stays selected) and the secondary (the other selected one). The roles are shown as
// the rows' item classes in the list's model, so every row the list draws carries its role at once.
// UI thread only.

#include <QItemSelection>
#include <QString>
#include <functional>

#include "gui/Views/SnapshotList/SnapshotRows.h"

class QItemSelectionModel;
class QListView;

namespace kavel::gui {

class SnapshotListModel;

class SnapshotSelectionCoordinator {
public:
    // The position of an item in the list, -1 when missing or not listed.
    using IndexLookup = std::function<int(const SnapshotListItem*)>;

    // list and model must not be null.
    SnapshotSelectionCoordinator(QListView* list, SnapshotListModel* model, QString primaryClass, QString secondaryClass);

    const SnapshotListItem* Primary() const { return m_primary; }
    const SnapshotListItem* Secondary() const { return m_secondary; }

    // Deselects the most recently added rows until at most two are selected, then updates roles and
    // classes.
    void EnforceMax2AndUpdate(QItemSelectionModel* selection, const QItemSelection& added, const IndexLookup& indexOf);
    // Primary: kept while still selected, else the first selected; secondary: the first other one.
    void UpdatePrimarySecondary(QItemSelectionModel* selection);
    // Moves the classes to the rows of the current roles.
    void UpdateItemClasses(const IndexLookup& indexOf);
    // Re-applies the role classes to the rows now listed (the rows always carry them; this keeps them
    // in step after the list's rows were replaced).
    void ScheduleReapplyRoleClasses(int attempts);
    void ClearRoleClassesFromRealizedContainers();
    // Forgets both roles and clears the classes.
    void Reset();

private:
    bool ReapplyRoleClassesToRealizedContainers();

    QListView* m_list;
    SnapshotListModel* m_model;
    QString m_primaryClass;
    QString m_secondaryClass;
    // The rows instance the roles point into, kept alive while they do.
    SnapshotRows m_roleRows;
    const SnapshotListItem* m_primary = nullptr;
    const SnapshotListItem* m_secondary = nullptr;
    int m_primaryContainerIndex = -1;
    int m_secondaryContainerIndex = -1;
};

} // namespace kavel::gui
