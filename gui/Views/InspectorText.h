#pragma once
// Single-line value texts for inspectors and headers that end in an ellipsis when the text is wider
// than the widget, instead of widening the layout or wrapping:
//   - ElidedLabel: a plain label (not selectable); text() keeps the whole text.
//   - SelectableText: a read-only, frameless line edit whose text can be selected and copied; it
//     shows the cut text with an ellipsis while it has neither the focus nor a selection, and its
//     start when it gets the focus.
// Both show plain text only, take their font and colour from the style sheet (their style classes)
// and may shrink to zero width.

#include <QLabel>
#include <QLineEdit>

namespace kavel::gui {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    // True when the last paint (or the current width) cuts the text.
    bool IsElided() const;
    // The text as it is drawn at the current width.
    QString DisplayedText() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class SelectableText : public QLineEdit {
    Q_OBJECT
public:
    explicit SelectableText(QWidget* parent = nullptr);
    // Sets the text and shows its start.
    void SetValue(const QString& text);
    bool IsElided() const;
    QString DisplayedText() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QRect TextRect() const;
    bool ShowsEllipsis() const;
};

} // namespace kavel::gui
