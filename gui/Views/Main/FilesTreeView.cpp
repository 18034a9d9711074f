/*
 * Paints the branch area of each tree row in that row's own background and follows the pointer.
 * viewportEvent turns hover events into an index, SetHovered keeps that row in m_hovered and has
 * UpdateRow repaint the row left and the row entered, and drawBranches then compares its index
 * with m_hovered to pick the background.
 */
#include "gui/Views/Main/FilesTreeView.h"

#include <QHoverEvent>
#include <QPainter>

#include "gui/Styles/KavelItemDelegate.h"
#include "gui/Styles/Theme.h"
#include "gui/Views/Main/FilesTabDelegates.h"

namespace kavel::gui {

void FilesTreeView::drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const {
    const QString background = FilesTreeItemDelegate::BackgroundBrushKey(index.data(KavelItemClassRole).toString(),
                                                                        m_hovered.isValid() && m_hovered == index);
    if (!background.isEmpty()) painter->fillRect(rect, Theme::Instance().brush(background));
    // Only the expand arrow is drawn over it, never a selection colour of the style's own (the
    // tree's own drawing would paint the selected state across the branch area).
    if (!model() || !model()->hasChildren(index)) return;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const int indent = indentation();
    // The arrow takes the indent-wide cell nearest the item: with rect from 0 to 39 and an indent
    // of 20 it starts at 39 + 1 - 20 = 20.
    option.rect = isRightToLeft() ? QRect(rect.left(), rect.top(), indent, rect.height())
                                  : QRect(rect.right() + 1 - indent, rect.top(), indent, rect.height());
    option.state = QStyle::State_Item | QStyle::State_Children;
    if (isExpanded(index)) option.state |= QStyle::State_Open;
    if (isEnabled()) option.state |= QStyle::State_Enabled;
    style()->drawPrimitive(QStyle::PE_IndicatorBranch, &option, painter, this);
}

bool FilesTreeView::viewportEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
        SetHovered(indexAt(static_cast<QHoverEvent*>(event)->position().toPoint()));
        break;
    case QEvent::HoverLeave:
    case QEvent::Leave:
        SetHovered(QModelIndex());
        break;
    default:
        break;
    }
    return QTreeView::viewportEvent(event);
}

void FilesTreeView::SetHovered(const QModelIndex& index) {
    // Reduced to column 0, so moving between cells of one row repaints nothing; an invalid index
    // stays invalid and clears the hover.
    const QModelIndex row = index.sibling(index.row(), 0);
    if (row == m_hovered) return;
    const QModelIndex previous = m_hovered;
    m_hovered = row;
    UpdateRow(previous);
    UpdateRow(row);
}

void FilesTreeView::UpdateRow(const QModelIndex& index) {
    if (!index.isValid()) return;
    const QRect item = visualRect(index);
    // The full viewport width is repainted because visualRect leaves out the branch area.
    if (item.isValid()) viewport()->update(QRect(0, item.top(), viewport()->width(), item.height()));
}

} // namespace kavel::gui
