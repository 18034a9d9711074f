/*
 * Draws a vector icon in the colour of one theme brush. Both keys are resolved during painting, so
 * a new key or a changed theme needs only a repaint.
 */
#include "gui/Styles/KavelPathIcon.h"

#include <QPainter>

#include "gui/Styles/Icons.h"
#include "gui/Styles/Theme.h"

namespace kavel::gui {

KavelPathIcon::KavelPathIcon(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    connect(&Theme::Instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void KavelPathIcon::setIconKey(const QString& key) {
    m_iconKey = key;
    update();
}

void KavelPathIcon::setBrushKey(const QString& key) {
    m_brushKey = key;
    update();
}

void KavelPathIcon::paintEvent(QPaintEvent*) {
    const QBrush brush = Theme::Instance().brush(m_brushKey);
    if (brush.style() == Qt::NoBrush) return;
    // A geometry wins when a key names both kinds of icon; a key that names neither paints
    // nothing.
    if (const IconGeometry* icon = FindIconGeometry(m_iconKey)) {
        QPainter painter(this);
        PaintIcon(painter, *icon, QRectF(rect()), brush.color());
    } else if (const std::optional<SideNavTemplate> art = BuildSideNavTemplate(m_iconKey)) {
        QPainter painter(this);
        PaintSideNavTemplate(painter, *art, QRectF(rect()), brush.color());
    }
}

} // namespace kavel::gui
