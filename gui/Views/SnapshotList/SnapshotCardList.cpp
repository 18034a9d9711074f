/*
 * Paints snapshot rows as cards and limits what a selection change costs. The delegate takes the
 * selected and hovered state from the style option and the texts and role class from the model,
 * turns them into theme brush keys, then draws background, date, optional pill and id. The size
 * hint and the painting use the same padding constants and font sizes, so a change to one has to
 * be made in the other. Nothing is cached: fonts and brushes come from the theme on every call.
 */
#include "gui/Views/SnapshotList/SnapshotCardList.h"

#include <QPainter>
#include <algorithm>
#include <QPainterPath>

#include "gui/Styles/KavelItemDelegate.h"
#include "gui/Styles/Theme.h"

namespace kavel::gui {

namespace {

constexpr int kPadX = 10;
constexpr int kPadY = 9;
// Part of the row but not of the painted card, so it shows as the gap between two cards.
constexpr int kBottomMargin = 6;
constexpr int kDateWidth = 200;
constexpr int kLineGap = 4;

QFont CardFont(bool mono, int pixelSize, bool semibold) {
    const Theme& theme = Theme::Instance();
    QFont font = mono ? theme.monoFont() : theme.uiFont();
    font.setPixelSize(pixelSize);
    font.setWeight(semibold ? QFont::DemiBold : QFont::Normal);
    return font;
}

} // namespace

// An empty key makes paint skip the background, so hovering an unselected row changes only its
// date colour.
QString SnapshotCardDelegate::CardBrushKey(bool selected, const QString& itemClass) {
    if (!selected) return {};
    return itemClass == QLatin1String("KavelSecondary") ? QStringLiteral("KavelSecondarySubtleSelectionBrush")
                                                        : QStringLiteral("KavelSideNavHoverBrush");
}

// The first test needs the pointer to be elsewhere: a selected secondary card loses its accent
// date while hovered and then matches the other selected cards.
QString SnapshotCardDelegate::DateBrushKey(bool selected, bool hovered, const QString& itemClass) {
    if (selected && itemClass == QLatin1String("KavelSecondary") && !hovered) return QStringLiteral("KavelAccentBrush");
    if (selected || hovered) return QStringLiteral("KavelSideNavHoverForegroundBrush");
    return QStringLiteral("KavelTextDimBrush");
}

QSize SnapshotCardDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    const QFontMetrics date(CardFont(true, 14, true));
    const QFontMetrics id(CardFont(true, 12, false));
    return {kDateWidth + 2 * kPadX, kPadY + date.height() + kLineGap + id.height() + kPadY + kBottomMargin};
}

void SnapshotCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const Theme& theme = Theme::Instance();
    const bool selected = option.state & QStyle::State_Selected;
    const bool hovered = option.state & QStyle::State_MouseOver;
    const QString itemClass = index.data(KavelItemClassRole).toString();
    // The view passes the same painter on to further rows, so the hint, font and pen set here must
    // be undone by the restore at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    const QRect card = option.rect.adjusted(0, 0, 0, -kBottomMargin);
    const QString cardKey = CardBrushKey(selected, itemClass);
    if (!cardKey.isEmpty()) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(card), 10, 10);
        painter->fillPath(shape, theme.brush(cardKey));
    }

    const QFont dateFont = CardFont(true, 14, true);
    const QFontMetrics dateMetrics(dateFont);
    const QRect content = card.adjusted(kPadX, kPadY, -kPadX, -kPadY);
    const QRect dateRect(content.left(), content.top(), std::min(kDateWidth, content.width()), dateMetrics.height());
    painter->setFont(dateFont);
    painter->setPen(theme.brush(DateBrushKey(selected, hovered, itemClass)).color());
    painter->drawText(dateRect, Qt::AlignLeft | Qt::AlignVCenter,
                      dateMetrics.elidedText(index.data(SnapshotListModel::ListDateTextRole).toString(), Qt::ElideRight,
                                             dateRect.width()));

    if (index.data(SnapshotListModel::HasListMillisRole).toBool()) {
        const QFont millisFont = CardFont(true, 11, true);
        const QFontMetrics millisMetrics(millisFont);
        const QString millis = index.data(SnapshotListModel::ListMillisTextRole).toString();
        // Six pixels of padding on both sides, but at least 34 wide: a text of 20 gives 34, one of
        // 30 gives 42.
        const int width = std::max(34, millisMetrics.horizontalAdvance(millis) + 12);
        const int height = millisMetrics.height() + 2;
        // QRect::right() is the last pixel inside the rectangle, so + 1 reaches the true edge
        // before the gap of 8. In the same way center() is a whole pixel and + 0.5 moves to its
        // middle.
        const QRectF pill(dateRect.right() + 1 + 8, dateRect.center().y() - height / 2.0 + 0.5, width, height);
        QPainterPath shape;
        shape.addRoundedRect(pill, height / 2.0, height / 2.0);
        painter->fillPath(shape, theme.brush(QStringLiteral("KavelControlAccentBrush")));
        painter->setFont(millisFont);
        painter->setPen(theme.brush(QStringLiteral("KavelSideNavHoverForegroundBrush")).color());
        painter->drawText(pill, Qt::AlignCenter, millis);
    }

    const QFont idFont = CardFont(true, 12, false);
    const QFontMetrics idMetrics(idFont);
    const QRect idRect(content.left(), dateRect.bottom() + 1 + kLineGap, content.width(), idMetrics.height());
    painter->setFont(idFont);
    painter->setPen(theme.brush(QStringLiteral("KavelTextFaintBrush")).color());
    painter->drawText(idRect, Qt::AlignLeft | Qt::AlignVCenter,
                      idMetrics.elidedText(index.data(SnapshotListModel::SnapshotIdRole).toString(), Qt::ElideRight,
                                           idRect.width()));
    painter->restore();
}

// The region is larger than needed but takes the same time for one row as for thousands; an empty
// selection repaints nothing.
QRegion SnapshotCardListView::visualRegionForSelection(const QItemSelection& selection) const {
    return selection.isEmpty() ? QRegion() : QRegion(viewport()->rect());
}

} // namespace kavel::gui
