#pragma once
// The Files tab's folder tree: a tree view whose branch area (indentation and expand arrow) takes
// the background of its row, so a primary, secondary or hovered folder row is one colour from the
// tree's left edge to its right end.

#include <QPersistentModelIndex>
#include <QTreeView>

namespace kavel::gui {

class FilesTreeView : public QTreeView {
    Q_OBJECT
public:
    using QTreeView::QTreeView;

protected:
    void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;
    bool viewportEvent(QEvent* event) override;

private:
    void SetHovered(const QModelIndex& index);
    void UpdateRow(const QModelIndex& index);

    QPersistentModelIndex m_hovered;  // the row under the pointer (column 0)
};

} // namespace kavel::gui
