#pragma once
// The space manager's list: its rows, their model and the delegate that paints them. UI thread
// only.

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStyledItemDelegate>

namespace kavel::gui {

// One row of the space list.
struct SpaceItem {
    QString Name;
    bool IsCurrent = false;
    bool operator==(const SpaceItem&) const = default;
    QString ToString() const;
};

class SpaceListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IsCurrentRole = Qt::UserRole + 1 };
    using QAbstractListModel::QAbstractListModel;
    void SetItems(QList<SpaceItem> items);
    const QList<SpaceItem>& Items() const { return m_items; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<SpaceItem> m_items;
};

// Paints a space row: the dot, the name (cut with an ellipsis) and the "Current" badge; the selected
// row on KavelSideNavHoverBrush with its dot and name in KavelSideNavHoverForegroundBrush.
class SpaceRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace kavel::gui
