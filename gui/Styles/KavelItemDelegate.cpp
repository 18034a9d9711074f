/*
 * Replaces the style's selection highlight with a theme brush chosen per view or item. Unselected
 * items go straight to the base delegate.
 */
#include "gui/Styles/KavelItemDelegate.h"

#include <QAbstractItemView>
#include <QPainter>

#include "gui/Styles/KavelClass.h"
#include "gui/Styles/Theme.h"

namespace kavel::gui {

QString KavelItemDelegate::SelectionBrushKey(const QWidget* view, const QModelIndex& index) {
    // The view's class wins over the item's. A null view is fine here, as HasKavelClass then
    // returns false.
    if (HasKavelClass(view, QStringLiteral("KavelNormalList"))) return QStringLiteral("KavelAccentSoftBrush");
    const QString itemClass = index.data(KavelItemClassRole).toString();
    if (itemClass == QLatin1String("KavelSecondary")) return QStringLiteral("KavelSecondarySelectionBrush");
    if (itemClass == QLatin1String("KavelPrimary")) return QStringLiteral("KavelAccentSoftBrush");
    return QStringLiteral("KavelSurface2Brush");
}

void KavelItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (!(option.state & QStyle::State_Selected)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QWidget* view = option.widget;
    // The background goes first, since the base paint draws the item's content over it.
    painter->fillRect(option.rect, Theme::Instance().brush(SelectionBrushKey(view, index)));
    QStyleOptionViewItem plain(option);
    // Without the flag the base class draws no highlight of its own over the fill, and takes the
    // text colour from the Text role set next.
    plain.state &= ~QStyle::State_Selected;
    plain.palette.setColor(QPalette::Text, Theme::Instance().color(QStringLiteral("KavelTextColor")));
    QStyledItemDelegate::paint(painter, plain, index);
}

} // namespace kavel::gui
