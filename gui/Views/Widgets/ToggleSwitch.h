#pragma once
// The on/off switch of the autosave strip and the activity window: a 40 x 22 track with radius 11
// and a 14 x 14 round knob that slides from x 3 to x 23 over 140 ms; colours follow the theme
// (KavelControlAccentBrush when checked); a disabled switch is drawn at 0.45 opacity.

#include <QAbstractButton>
#include <QVariantAnimation>

namespace kavel::gui {

class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kAnimationMs = 140;
    static constexpr qreal kKnobOffLeft = 3;
    static constexpr qreal kKnobOnLeft = 23;

    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {40, 22}; }
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The knob's left edge now (moves while the animation runs).
    qreal KnobLeft() const { return m_knobLeft; }
    // 0 off ... 1 on: how far the colours have gone towards the checked look.
    qreal Progress() const { return (m_knobLeft - kKnobOffLeft) / (kKnobOnLeft - kKnobOffLeft); }
    const QVariantAnimation& Animation() const { return m_animation; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void checkStateSet() override;
    void nextCheckState() override;

private:
    void AnimateTo(bool checked);

    QVariantAnimation m_animation;
    qreal m_knobLeft = kKnobOffLeft;
};

}  // namespace kavel::gui
