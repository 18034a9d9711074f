/*
 * Gives a spin box an empty state beside its number. m_empty marks that state while the base class
 * keeps the last number; typing, stepping and SetValue update the flag, and Emit signals only when
 * the visible value differs from the last one sent.
 */
#include "gui/Views/NumberBox.h"

#include <QLineEdit>

namespace kavel::gui {

NumberBox::NumberBox(QWidget* parent) : QSpinBox(parent) {
    setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    setKeyboardTracking(true);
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
        // Clearing fires textChanged, and OnTextEdited then sets the flag and emits.
        lineEdit()->clear();
        return;
    }
    // The flag must drop before setValue, because textFromValue gives no text while it is set.
    m_empty = false;
    setValue(*value);
    // The same number as before writes no text of its own: refill an emptied box here.
    if (lineEdit()->text() != textFromValue(QSpinBox::value())) lineEdit()->setText(textFromValue(QSpinBox::value()));
    Emit();
}

QValidator::State NumberBox::validate(QString& input, int& pos) const {
    if (input.trimmed().isEmpty()) return QValidator::Acceptable;
    return QSpinBox::validate(input, pos);
}

void NumberBox::stepBy(int steps) {
    // A step from an empty box goes on from the number kept underneath.
    m_empty = false;
    QSpinBox::stepBy(steps);
    Emit();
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
