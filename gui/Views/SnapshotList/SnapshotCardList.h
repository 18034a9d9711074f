#pragma once
// The snapshot list's card delegate and list view. The delegate paints each row of a
// SnapshotListModel as a card: the date (200 px), a millisecond pill when the row has one, and the
// snapshot id, coloured by selection, role and pointer.

#include <QListView>
#include <QStyledItemDelegate>

#include "gui/Views/SnapshotList/SnapshotListModel.h"

namespace kavel::gui {

class SnapshotCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The brush keys of a card's background ("" for none) and its date text.
    static QString CardBrushKey(bool selected, const QString& itemClass);
    static QString DateBrushKey(bool selected, bool hovered, const QString& itemClass);
};

// A list of snapshot cards that repaints its visible part on a selection change instead of adding
// up the rectangle of every selected row: with thousands of rows selected one by one, Qt's own
// union costs tens of milliseconds per change.
class SnapshotCardListView : public QListView {
    Q_OBJECT
public:
    using QListView::QListView;

protected:
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
};

} // namespace kavel::gui
