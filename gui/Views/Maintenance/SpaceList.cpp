/*
 * Holds the rows of the space list and draws them. SetItems swaps the whole list under a model
 * reset, data answers from it by role, and the delegate reads the name and the current flag back
 * through those roles. sizeHint and paint work from the same constants and font sizes, so a change
 * to the padding, the fonts or the badge has to suit both.
 */
#include "gui/Views/Maintenance/SpaceList.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "gui/Styles/KavelToolTipFactory.h"
#include "gui/Styles/Theme.h"

namespace kavel::gui {

namespace {

// The row template: 8 below each row, padding 12 x 10, a 6 px dot, 10 between the columns, and the
// badge's padding 8 x 2 inside its 1 px border.
constexpr int kRowGap = 8;
constexpr int kPadX = 12;
constexpr int kPadY = 10;
constexpr int kDot = 6;
constexpr int kColumnGap = 10;
constexpr int kBadgePadX = 8;
constexpr int kBadgePadY = 2;
const char* const kCurrentText = "Current";

QFont RowFont(int pixelSize) {
    QFont font = Theme::Instance().uiFont();
    font.setPixelSize(pixelSize);
    return font;
}

QColor BrushColor(const char* key) { return Theme::Instance().brush(QLatin1String(key)).color(); }

} // namespace

QString SpaceItem::ToString() const {
    return QStringLiteral("SpaceItem { Name = ") + Name + QStringLiteral(", IsCurrent = ") +
           (IsCurrent ? QStringLiteral("True") : QStringLiteral("False")) + QStringLiteral(" }");
}

// A reset makes an attached view drop its selection and current row, so a caller that wants a row
// selected sets it after this call.
void SpaceListModel::SetItems(QList<SpaceItem> items) {
    beginResetModel();
    m_items = std::move(items);
    endResetModel();
}

int SpaceListModel::rowCount(const QModelIndex& parent) const {
    // In a flat list only the invisible root has children; a row that reported some would make the
    // model look like a tree.
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QVariant SpaceListModel::data(const QModelIndex& index, int role) const {
    if (index.parent().isValid() || index.row() < 0 || index.row() >= m_items.size()) return {};
    const SpaceItem& item = m_items[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return item.Name;
    case Qt::ToolTipRole: return KavelToolTipFactory::CreateText(item.Name);
    case IsCurrentRole: return item.IsCurrent;
    default: return {};
    }
}

QSize SpaceRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    const int name = QFontMetrics(RowFont(15)).height();
    // The last 2 is the badge's border, 1 px above and 1 px below. With a name 18 high and badge
    // text 14 high the badge needs 14 + 4 + 2 = 20, and the row 10 + 20 + 10 + 8 = 48.
    const int badge = QFontMetrics(RowFont(11)).height() + 2 * kBadgePadY + 2;
    return {0, kPadY + std::max(name, badge) + kPadY + kRowGap};
}

void SpaceRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const bool selected = option.state & QStyle::State_Selected;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The gap is part of the item's rectangle, so it is cut off here to keep the highlight clear
    // of the next row.
    const QRect row = option.rect.adjusted(0, 0, 0, -kRowGap);
    if (selected) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(row), 10, 10);
        painter->fillPath(shape, Theme::Instance().brush(QStringLiteral("KavelSideNavHoverBrush")));
    }
    const QRect content = row.adjusted(kPadX, kPadY, -kPadX, -kPadY);
    const int middle = content.center().y();

    // The badge first: the name takes what is left between the dot and it.
    int nameRight = content.right();
    if (index.data(SpaceListModel::IsCurrentRole).toBool()) {
        const QFont font = RowFont(11);
        const QFontMetrics metrics(font);
        const QString text = QString::fromLatin1(kCurrentText);
        const int width = metrics.horizontalAdvance(text) + 2 * kBadgePadX + 2;
        const int height = metrics.height() + 2 * kBadgePadY + 2;
        // QRect::right() is the last pixel inside, hence the + 1. The half pixel and the size
        // reduced by 1 centre the pen on whole pixels: with right() at 399 and a width of 60 the
        // outline runs from 340.5 to 399.5, and its stroke covers 340 to 400.
        const QRectF badge(content.right() + 1 - width + 0.5, middle - height / 2.0 + 0.5, width - 1, height - 1);
        painter->setPen(QPen(BrushColor("KavelAccentSoftBrush"), 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
        painter->setFont(font);
        painter->setPen(BrushColor("KavelSideNavHoverForegroundBrush"));
        painter->drawText(badge, Qt::AlignCenter, text);
        // With the same numbers this gives 329, which leaves pixels 330 to 339 as the gap before
        // the badge.
        nameRight = content.right() - width - kColumnGap;
    }

    painter->setPen(Qt::NoPen);
    painter->setBrush(BrushColor(selected ? "KavelSideNavHoverForegroundBrush" : "KavelBorderBrush"));
    painter->drawEllipse(QRectF(content.left(), middle - kDot / 2.0, kDot, kDot));

    const QFont nameFont = RowFont(15);
    const QFontMetrics nameMetrics(nameFont);
    // nameRight is inclusive, hence the + 1; in a very narrow row the width stops at 0 instead of
    // turning negative.
    const QRect nameRect(content.left() + kDot + kColumnGap, content.top(),
                         std::max(0, nameRight - (content.left() + kDot + kColumnGap) + 1), content.height());
    painter->setFont(nameFont);
    painter->setPen(BrushColor(selected ? "KavelSideNavHoverForegroundBrush" : "KavelTextFaintBrush"));
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                      nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, nameRect.width()));
    painter->restore();
}

} // namespace kavel::gui
