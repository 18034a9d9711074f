/*
 * Draws an on/off switch whose colours and knob follow from one number, the knob's left edge. Code
 * that sets the state places the knob at once, while a user's click slides it there. Each
 * animation step stores the new edge and asks for a repaint.
 */
#include "gui/Views/Widgets/ToggleSwitch.h"

#include <QPainter>
#include <QPainterPath>

#include "gui/Styles/Theme.h"

namespace kavel::gui {

namespace {

QColor Mix(const QColor& from, const QColor& to, qreal t) {
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * t, from.greenF() + (to.greenF() - from.greenF()) * t,
                            from.blueF() + (to.blueF() - from.blueF()) * t,
                            from.alphaF() + (to.alphaF() - from.alphaF()) * t);
}

}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(40, 22);
    m_animation.setDuration(kAnimationMs);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_knobLeft = value.toReal();
        update();
    });
}

void ToggleSwitch::checkStateSet() {
    // Set by code: no animation.
    m_animation.stop();
    m_knobLeft = isChecked() ? kKnobOnLeft : kKnobOffLeft;
    update();
}

void ToggleSwitch::nextCheckState() {
    QAbstractButton::nextCheckState();
    AnimateTo(isChecked());
}

// Starts from the knob's present place, so a click in mid-slide turns it back without a jump: from
// 13 it returns to 3, over the full duration.
void ToggleSwitch::AnimateTo(bool checked) {
    m_animation.stop();
    m_animation.setStartValue(m_knobLeft);
    m_animation.setEndValue(checked ? kKnobOnLeft : kKnobOffLeft);
    m_animation.start();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    const Theme& theme = Theme::Instance();
    const QColor faint = theme.color(Theme::BrushColorKey(QStringLiteral("KavelTextFaintBrush")));
    const QColor accent = theme.color(Theme::BrushColorKey(QStringLiteral("KavelControlAccentBrush")));
    const QColor text = theme.color(Theme::BrushColorKey(QStringLiteral("KavelTextBrush")));
    // With the knob at 13 this is (13 - 3) / 20 = 0.5.
    const qreal t = std::clamp(Progress(), 0.0, 1.0);
    // The same accent at zero alpha, so the fill fades in without passing through another hue.
    QColor transparentAccent = accent;
    transparentAccent.setAlphaF(0);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A switch that cannot be changed is drawn faded.
    if (!isEnabled()) painter.setOpacity(0.45);
    // Inset by half the pen width, so the outline reaches the widget's edges without being cut;
    // the radius of 10.5 becomes 11 on the outside.
    const QRectF track(0.5, 0.5, 39, 21);
    painter.setPen(QPen(Mix(faint, accent, t), 1));
    painter.setBrush(Mix(transparentAccent, accent, t));
    painter.drawRoundedRect(track, 10.5, 10.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Mix(faint, text, t));
    painter.drawEllipse(QRectF(m_knobLeft, 4, 14, 14));
}

}  // namespace kavel::gui
