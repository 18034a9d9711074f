#pragma once
// A one-line value the user can select and copy that ends in an ellipsis when it is wider than the
// widget (inspector values: ids, hashes, paths): a read-only, frameless line edit that paints the
// cut text while it has neither the focus nor a selection, and shows the text's start again when it
// loses the focus. text() keeps the whole text; the text is plain. Font and colour come from the
// style sheet (its style classes); it may shrink to zero width. ElidedLabel is the same cut for a
// text that is not selectable.

#include <QLineEdit>

namespace kavel::gui {

class ElidedSelectableText : public QLineEdit {
    Q_OBJECT
public:
    explicit ElidedSelectableText(QWidget* parent = nullptr);
    // Sets the text and shows its start.
    void SetValue(const QString& text);
    bool IsElided() const;
    // The text as painted at the current width while not focused.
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
