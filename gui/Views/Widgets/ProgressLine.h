#pragma once
// The progress windows' 1-unit progress line: a KavelBorderSoftBrush track with a
// KavelSideNavHoverForegroundBrush indicator; while indeterminate a segment sweeps across it every
// 3 seconds, otherwise the indicator fills value / maximum of the width.

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

namespace kavel::gui {

class ProgressLine : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool indeterminate READ isIndeterminate WRITE setIndeterminate)
    Q_PROPERTY(int value READ value WRITE setValue)
public:
    explicit ProgressLine(QWidget* parent = nullptr);
    bool isIndeterminate() const { return m_indeterminate; }
    void setIndeterminate(bool on);
    int value() const { return m_value; }
    int maximum() const { return 100; }
    void setValue(int value);
    QSize sizeHint() const override { return {100, 1}; }
    QSize minimumSizeHint() const override { return {0, 1}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void UpdateTimer();
    bool m_indeterminate = true;
    int m_value = 0;
    QTimer m_frame;
    QElapsedTimer m_clock;
};

} // namespace kavel::gui
