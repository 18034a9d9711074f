#pragma once
// A one-line label that cuts its text with an ellipsis at the end when it does not fit; text()
// keeps the whole text. The style sheet's font and colour apply as to any label.

#include <QLabel>

namespace kavel::gui {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    // The text as painted at the current width.
    QString DisplayedText() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kavel::gui
