#pragma once
// The item delegate of the run-time item classes KavelPrimary and KavelSecondary.

#include <QStyledItemDelegate>
#include <QString>

namespace kavel::gui {

// The item data role that carries an item's run-time class ("KavelPrimary" or "KavelSecondary").
inline constexpr int KavelItemClassRole = Qt::UserRole + 0x4B56;

// Paints the selection of items by their class: in a view of class "KavelNormalList" every selected
// item is KavelAccentSoftBrush; otherwise KavelPrimary gives KavelAccentSoftBrush, KavelSecondary
// KavelSecondarySelectionBrush, and other selected items KavelSurface2Brush.
class KavelItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The brush key of a selected item of index in view.
    static QString SelectionBrushKey(const QWidget* view, const QModelIndex& index);
};

} // namespace kavel::gui
