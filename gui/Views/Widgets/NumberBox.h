#pragma once
// A whole-number box with spin buttons that may be empty while the user edits it: clearing the text
// empties the box (Value() gives none) instead of snapping back to the last number when it loses
// the focus. Typed text is read as an integer with an optional sign and blanks around it; the value
// stays within the range. ValueChanged is raised for every change of Value(), emptying included,
// whether the user or the code made it. The spin buttons carry chevrons painted in the theme's faint
// text colour (the text colour under the pointer); the style sheet draws the rest.

#include <QSpinBox>
#include <optional>

namespace kavel::gui {

class NumberBox : public QSpinBox {
    Q_OBJECT
public:
    explicit NumberBox(QWidget* parent = nullptr);

    std::optional<int> Value() const;
    // Shows a number (clamped to the range), or empties the box for none.
    void SetValue(std::optional<int> value);

signals:
    void ValueChanged(std::optional<int> value);

public:
    QValidator::State validate(QString& input, int& pos) const override;
    void stepBy(int steps) override;

protected:
    void paintEvent(QPaintEvent* event) override;
    int valueFromText(const QString& text) const override;
    QString textFromValue(int value) const override;

private:
    void OnTextEdited(const QString& text);
    void Emit();

    bool m_empty = false;
    std::optional<int> m_lastEmitted;
};

} // namespace kavel::gui
