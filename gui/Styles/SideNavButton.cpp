/*
 * A push button that lets the style draw only its background and then paints icon and text itself
 * in a colour chosen from its state. The danger state lives in the widget's style classes rather
 * than in a member, so style sheet and painting read the same source. Setters store a value and
 * request a repaint; the colour is worked out anew in paintEvent.
 */
#include "gui/Styles/SideNavButton.h"

#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

#include "gui/Styles/Icons.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Styles/Theme.h"

namespace kavel::gui {

SideNavButton::SideNavButton(QWidget* parent) : QPushButton(parent) {
    SetKavelClass(this, QStringLiteral("SideNavButton"));
    setAttribute(Qt::WA_Hover);
    setAutoDefault(false);
    // The width may grow with the layout while the height stays at the 32 pixels of sizeHint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

SideNavButton::SideNavButton(const QString& text, const QString& iconTemplate, QWidget* parent)
    : SideNavButton(parent) {
    setText(text);
    setIconTemplate(iconTemplate);
}

void SideNavButton::setIconTemplate(const QString& key) {
    m_iconTemplate = key;
    update();
}

bool SideNavButton::isDanger() const { return HasKavelClass(this, QStringLiteral("SideNavDangerButton")); }

// Goes through the class helper so that the style sheet's background rules can follow the danger
// state too.
void SideNavButton::setDanger(bool danger) { SetKavelClass(this, QStringLiteral("SideNavDangerButton"), danger); }

void SideNavButton::setLabelVisible(bool visible) {
    m_labelVisible = visible;
    update();
}

QString SideNavButton::foregroundBrushKey() const {
    const bool active = underMouse() || isDown();
    // Pointer and press count only while the button is enabled; otherwise the resting colour is
    // used.
    if (!active || !isEnabled()) return QStringLiteral("KavelTextFaintBrush");
    return isDanger() ? QStringLiteral("KavelSideNavDangerHoverForegroundBrush")
                      : QStringLiteral("KavelSideNavHoverForegroundBrush");
}

QSize SideNavButton::sizeHint() const {
    const int textWidth = m_labelVisible ? fontMetrics().horizontalAdvance(text()) + 8 : 0;
    return {8 + 16 + textWidth + 8, 32};
}

void SideNavButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    option.icon = QIcon();
    // Set explicitly so that the background's hover state follows the same underMouse() test as
    // the foreground.
    if (underMouse()) option.state |= QStyle::State_MouseOver;
    style()->drawControl(QStyle::CE_PushButton, &option, &painter, this);

    const QColor color = Theme::Instance().brush(foregroundBrushKey()).color();
    // A 32 pixel high button leaves rows 6 to 25; their integer centre is 15, so the icon starts
    // at y 7.5.
    const QRect content = rect().adjusted(8, 6, -8, -6);
    QRectF iconRect;
    if (m_labelVisible) {
        iconRect = QRectF(content.left(), content.center().y() - 7.5, 16, 16);
    } else {
        iconRect = QRectF(content.center().x() - 7.5, content.center().y() - 7.5, 16, 16);
    }
    // The template lookup comes first, so a geometry is used only for a key that names no
    // template.
    if (auto icon = BuildSideNavTemplate(m_iconTemplate)) {
        PaintSideNavTemplate(painter, *icon, iconRect, color);
    } else if (const IconGeometry* geometry = FindIconGeometry(m_iconTemplate)) {
        PaintIcon(painter, *geometry, iconRect, color);
    }
    // The label elements inside the button (at any depth) take the same colour as the painted icon.
    for (QLabel* label : findChildren<QLabel*>()) {
        // Only a differing colour is written, since setting a palette requests another repaint.
        if (label->palette().color(QPalette::WindowText) == color) continue;
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    if (m_labelVisible && !text().isEmpty()) {
        painter.setPen(color);
        const QRect textRect(static_cast<int>(iconRect.right()) + 9, content.top(),
                             content.right() - static_cast<int>(iconRect.right()) - 9, content.height());
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
    }
}

} // namespace kavel::gui
