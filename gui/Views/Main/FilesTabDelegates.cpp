/*
 * Paints the folder and file rows of the Files tab and attaches the painters to their views. A
 * folder row takes its colours from a role string stored in the model, a file row from the view's
 * own selected and hover state. Both paint in the same order: background, icon, then text cut to
 * the width that is left, with a content rectangle that shrinks as each part is placed.
 */
#include "gui/Views/Main/FilesTabDelegates.h"

#include <QListView>
#include <QPainter>
#include <QTreeView>

#include "gui/Styles/Icons.h"
#include "gui/Styles/KavelItemDelegate.h"
#include "gui/Styles/Theme.h"
#include "gui/Views/Interaction/FileListModel.h"

namespace kavel::gui {

namespace {

constexpr int kRowHeight = 28;
constexpr int kIconSize = 16;

QFont MonoFont(const QStyleOptionViewItem& option) {
    QFont font = Theme::Instance().monoFont();
    // pointSizeF is -1 for a font sized in pixels, so 10 points stands in then.
    font.setPointSizeF(option.font.pointSizeF() > 0 ? option.font.pointSizeF() : 10);
    return font;
}

} // namespace

QString FilesTreeItemDelegate::BackgroundBrushKey(const QString& role, bool hovered) {
    // The role is tested before hover, so a primary or secondary row keeps its background under
    // the pointer. An empty key makes paint skip the fill.
    if (role == QLatin1String("KavelPrimary")) return QStringLiteral("KavelSideNavHoverBrush");
    if (role == QLatin1String("KavelSecondary")) return QStringLiteral("KavelSecondarySubtleSelectionBrush");
    return hovered ? QStringLiteral("KavelHeaderHoverBrush") : QString();
}

QString FilesTreeItemDelegate::ForegroundBrushKey(const QString& role) {
    // Secondary rows share the faint text of ordinary rows and differ from them by background
    // only.
    return role == QLatin1String("KavelPrimary") ? QStringLiteral("KavelSideNavHoverForegroundBrush")
                                                 : QStringLiteral("KavelTextFaintBrush");
}

void FilesTreeItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    const Theme& theme = Theme::Instance();
    const QString role = index.data(KavelItemClassRole).toString();
    const QString background = BackgroundBrushKey(role, option.state & QStyle::State_MouseOver);
    // The view uses one painter for many rows, so the font and pen set here must be restored
    // before the next one.
    painter->save();
    if (!background.isEmpty()) painter->fillRect(option.rect, theme.brush(background));
    const QColor foreground = theme.brush(ForegroundBrushKey(role)).color();
    QRect content = option.rect.adjusted(4, 0, -4, 0);
    // Without the template the text simply starts at the left edge of the content.
    if (auto icon = BuildSideNavTemplate(QStringLiteral("SidebarIconWorkingFolderTemplate"))) {
        // In a 28 px row starting at 0 the integer centre is 13, so the icon spans 5.5 to 21.5.
        const QRectF iconRect(content.left(), content.center().y() - kIconSize / 2.0 + 0.5, kIconSize, kIconSize);
        PaintSideNavTemplate(*painter, *icon, iconRect, foreground);
        content.setLeft(content.left() + kIconSize + 8);
    }
    painter->setFont(MonoFont(option));
    painter->setPen(foreground);
    // Measured after setFont, so the cut is worked out in the font that is drawn.
    const QString text = painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                           content.width());
    painter->drawText(content, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter->restore();
}

QSize FilesTreeItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QFontMetrics metrics(MonoFont(option));
    // The 16 px beside the icon match paint: 4 at each side and 8 between icon and text. Changing
    // one without the other would cut names short or leave a gap.
    return {kIconSize + 16 + metrics.horizontalAdvance(index.data(Qt::DisplayRole).toString()), kRowHeight};
}

void FilesListItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    const Theme& theme = Theme::Instance();
    painter->save();
    // Selection is tested first, so hovering over a selected row does not change its background.
    if (option.state & QStyle::State_Selected) {
        painter->fillRect(option.rect, theme.brush(QStringLiteral("KavelSideNavHoverBrush")));
    } else if (option.state & QStyle::State_MouseOver) {
        painter->fillRect(option.rect, theme.brush(QStringLiteral("KavelHeaderHoverBrush")));
    }
    const QColor faint = theme.brush(QStringLiteral("KavelTextFaintBrush")).color();
    // Taking 6 px off the top and bottom of a 28 px row leaves 16, the icon's height.
    QRect content = option.rect.adjusted(10, 6, -10, -6);
    if (const IconGeometry* icon = FindIconGeometry(index.data(FileListModel::GlyphRole).toString())) {
        const QRectF iconRect(content.left(), content.center().y() - kIconSize / 2.0 + 0.5, kIconSize, kIconSize);
        PaintIcon(*painter, *icon, iconRect, faint);
        content.setLeft(content.left() + kIconSize + 8);
    }
    painter->setFont(MonoFont(option));
    painter->setPen(faint);
    const QString size = index.data(FileListModel::SizeTextRole).toString();
    // The size is placed first because the name gets only what remains. With 276 px left after the
    // icon and a size 40 px wide, the name has 226, the other 10 being the gap. A row without a
    // size gives the name the full width.
    if (!size.isEmpty()) {
        const int width = painter->fontMetrics().horizontalAdvance(size);
        painter->drawText(content, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, size);
        content.setRight(content.right() - width - 10);
    }
    const QString name = painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                           content.width());
    painter->drawText(content, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, name);
    painter->restore();
}

QSize FilesListItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // The width is a fixed nominal value and no name is measured; paint fits the name to the row's
    // real width.
    return {200, kRowHeight};
}

void ApplyFilesTabItemDelegates(QTreeView* tree, QListView* list) {
    // A view does not take ownership of its delegate, so passing the view as parent is what gets
    // the delegate deleted with it.
    tree->setItemDelegate(new FilesTreeItemDelegate(tree));
    tree->setMouseTracking(true);
    list->setItemDelegate(new FilesListItemDelegate(list));
    list->setMouseTracking(true);
}

} // namespace kavel::gui
