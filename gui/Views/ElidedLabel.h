#pragma once
// A one-line plain-text label that ends its text in an ellipsis when it does not fit, and that
// asks for no more width than the layout gives it. text() keeps the whole text.

#include <QLabel>

namespace kavel::gui {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kavel::gui
