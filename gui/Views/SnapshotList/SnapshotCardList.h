#pragma once
// The snapshot list's model and card delegate. The model shows one shared rows instance and keeps
// each row's role class ("KavelPrimary", "KavelSecondary" or none) in the item-class role; the
// delegate paints each row as a card: the date (200 px), a millisecond pill when the row has one,
// and the snapshot id, coloured by selection, role and pointer.

#include <QAbstractListModel>
#include <QHash>
#include <QListView>
#include <QStyledItemDelegate>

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
