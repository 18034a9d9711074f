#pragma once
// A one-line label that fits any width: text that does not fit is cut at the end with an
// ellipsis instead of widening its layout (text() keeps the whole text).

#include <QLabel>

namespace kavel::gui {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // The text as drawn at the current width.
    QString ShownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kavel::gui
