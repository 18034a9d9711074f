/*
 * Lets a spin box be empty and reports its content as an optional number. The flag m_empty lies
 * over the spin box's own value, which stays underneath when the text is cleared. Typing, stepping
 * and SetValue() lead to Emit(), which compares with the content last reported, so several Qt
 * signals for one change give one ValueChanged.
 */
#include "gui/Views/Widgets/NumberBox.h"

#include <QCursor>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <algorithm>

#include "gui/Styles/Icons.h"
#include "gui/Styles/Theme.h"

namespace kavel::gui {

NumberBox::NumberBox(QWidget* parent) : QSpinBox(parent) {
    setAttribute(Qt::WA_Hover);
    setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    setKeyboardTracking(true);
    // Taken before the connections, so the starting value is not reported as a change.
    m_lastEmitted = value();
    connect(lineEdit(), &QLineEdit::textChanged, this, &NumberBox::OnTextEdited);
    connect(this, &QSpinBox::valueChanged, this, [this] { Emit(); });
}

std::optional<int> NumberBox::Value() const {
    if (m_empty) return std::nullopt;
    return value();
}

void NumberBox::SetValue(std::optional<int> value) {
    if (!value) {
        // Clearing fires textChanged if there was text, and OnTextEdited() then sets m_empty and
        // reports the change.
        lineEdit()->clear();
        return;
    }
    // Cleared first, because textFromValue() gives an empty text while the flag is set. setValue()
    // clamps to the range, so the text is compared with the value kept, not with the argument.
    m_empty = false;
    setValue(*value);
    // The same number as before writes no text of its own: refill an emptied box here.
    if (lineEdit()->text() != textFromValue(QSpinBox::value())) lineEdit()->setText(textFromValue(QSpinBox::value()));
    Emit();
}

QValidator::State NumberBox::validate(QString& input, int& pos) const {
    // Accepted, so that the spin box does not put a number back when editing ends.
    if (input.trimmed().isEmpty()) return QValidator::Acceptable;
    return QSpinBox::validate(input, pos);
}

void NumberBox::stepBy(int steps) {
    m_empty = false;
    QSpinBox::stepBy(steps);
    Emit();
}

void NumberBox::paintEvent(QPaintEvent* event) {
    QSpinBox::paintEvent(event);
    QStyleOptionSpinBox option;
    initStyleOption(&option);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPoint pointer = mapFromGlobal(QCursor::pos());
    const Theme& theme = Theme::Instance();
    for (const auto& [control, key] : {std::pair{QStyle::SC_SpinBoxUp, "IconChevronUp"},
                                       std::pair{QStyle::SC_SpinBoxDown, "IconChevronDown"}}) {
        const IconGeometry* icon = FindIconGeometry(QLatin1String(key));
        const QRect button = style()->subControlRect(QStyle::CC_SpinBox, &option, control, this);
        if (icon == nullptr || button.isEmpty()) continue;
        const bool hot = isEnabled() && underMouse() && button.contains(pointer);
        const QColor color = theme.brush(hot ? QStringLiteral("KavelTextBrush") : QStringLiteral("KavelTextFaintBrush")).color();
        const qreal side = std::min<qreal>(10, std::min(button.width(), button.height()));
        // The half pixel moves from the centre pixel's corner to its middle: a 16 by 9 button at
        // (0, 0) has side 9 and centre (7, 4), so the icon starts at (3, 0).
        const QRectF target(button.center().x() - side / 2 + 0.5, button.center().y() - side / 2 + 0.5, side, side);
        PaintIcon(painter, *icon, target, color);
    }
}

int NumberBox::valueFromText(const QString& text) const {
    // An empty box keeps its last number underneath; Value() reports it as none.
    if (text.trimmed().isEmpty()) return value();
    return QSpinBox::valueFromText(text.trimmed());
}

QString NumberBox::textFromValue(int value) const {
    if (m_empty) return QString();
    return QString::number(value);
}

void NumberBox::OnTextEdited(const QString& text) {
    m_empty = text.trimmed().isEmpty();
    Emit();
}

void NumberBox::Emit() {
    const std::optional<int> now = Value();
    if (now == m_lastEmitted) return;
    m_lastEmitted = now;
    emit ValueChanged(now);
}

} // namespace kavel::gui
