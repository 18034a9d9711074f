#pragma once
// A check box drawn in the theme: a rounded box in the surface colour with a KavelBorderBrush
// outline, filled and outlined in KavelControlAccentColor with a KavelTextBrush check mark when
// checked; the text in the label colour the style sheet gives. Follows theme changes.

#include <QCheckBox>

namespace kavel::gui {

class KavelCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit KavelCheckBox(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override { return rect().contains(position); }

private:
    static constexpr int kBox = 16;
    static constexpr int kGap = 8;
};

} // namespace kavel::gui
