#pragma once
// The snapshot rows a list shows: one shared, immutable list per load, so that "the same rows" means
// the same instance and a row is identified by its address inside it.

#include <QList>
#include <memory>

#include "gui/Services/WorkspaceSnapshotIndexService.h"

namespace kavel::gui {

using SnapshotRows = std::shared_ptr<const QList<SnapshotListItem>>;

inline SnapshotRows MakeSnapshotRows(QList<SnapshotListItem> items = {}) {
    return std::make_shared<const QList<SnapshotListItem>>(std::move(items));
}

// The position of item inside rows, -1 when it is not one of its elements.
inline int IndexOfRow(const SnapshotRows& rows, const SnapshotListItem* item) {
    if (!rows || item == nullptr || rows->isEmpty()) return -1;
    const SnapshotListItem* first = rows->constData();
    if (item < first || item >= first + rows->size()) return -1;
    return static_cast<int>(item - first);
}

} // namespace kavel::gui
