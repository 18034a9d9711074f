#pragma once
// A one-line label that shows "..." at the end of a text too long for its width, instead of
// clipping it or widening its window. text() keeps the whole text; the whole text is also the tool
// tip while it is cut, unless the owner gives the label a tool tip of its own (SetAutoToolTip).

#include <QLabel>

namespace kavel::gui {

class ElidedLabel : public QLabel {
    Q_OBJECT
    // Settable from a .ui file.
    Q_PROPERTY(bool autoToolTip READ AutoToolTip WRITE SetAutoToolTip)
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The text as painted at the current width.
    QString DisplayedText() const;
    // Off: the label leaves its tool tip to the owner.
    void SetAutoToolTip(bool on) { m_autoToolTip = on; }
    bool AutoToolTip() const { return m_autoToolTip; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void UpdateToolTip();

    bool m_autoToolTip = true;
};

} // namespace kavel::gui
