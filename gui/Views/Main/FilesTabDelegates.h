#pragma once
// How the Files tab draws its rows. Folder rows: the folder icon and the name in the monospaced
// font; the primary folder on KavelSideNavHoverBrush in KavelSideNavHoverForegroundBrush, a
// secondary one on KavelSecondarySubtleSelectionBrush, a row under the pointer on
// KavelHeaderHoverBrush, a merely selected row without a background. File rows: the glyph's icon,
// the name and the size on the right; selected on KavelSideNavHoverBrush.

#include <QStyledItemDelegate>

class QTreeView;
class QListView;

namespace kavel::gui {

class FilesTreeItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The background brush key of a row ("" for none) and its text brush key.
    static QString BackgroundBrushKey(const QString& role, bool hovered);
    static QString ForegroundBrushKey(const QString& role);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class FilesListItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// Sets the two delegates and the pointer tracking their hover look needs.
void ApplyFilesTabItemDelegates(QTreeView* tree, QListView* list);

} // namespace kavel::gui
