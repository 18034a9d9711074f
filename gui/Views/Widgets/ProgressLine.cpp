/*
 * Paints a thin line that shows either a sweeping segment or a filled share of its width. The
 * setters store state and ask for a repaint, and paintEvent derives the picture from that state.
 * The sweep's place comes from elapsed time, so late frames do not slow it.
 */
#include "gui/Views/Widgets/ProgressLine.h"

#include <QPainter>
#include <algorithm>

#include "gui/Styles/Theme.h"

namespace kavel::gui {

namespace {
constexpr qint64 kSweepMs = 3000;
}

ProgressLine::ProgressLine(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_frame.setInterval(33);
    connect(&m_frame, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    connect(&Theme::Instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
    m_clock.start();
}

void ProgressLine::setIndeterminate(bool on) {
    m_indeterminate = on;
    UpdateTimer();
    update();
}

void ProgressLine::setValue(int value) {
    m_value = std::clamp(value, 0, maximum());
    update();
}

// Runs on a mode change and on show and hide, so frames tick just while a sweep can be seen.
void ProgressLine::UpdateTimer() {
    if (m_indeterminate && isVisible()) {
        m_frame.start();
    } else {
        m_frame.stop();
    }
}

void ProgressLine::showEvent(QShowEvent*) { UpdateTimer(); }

void ProgressLine::hideEvent(QHideEvent*) { UpdateTimer(); }

void ProgressLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const Theme& theme = Theme::Instance();
    const QRect area = contentsRect();
    const QRectF track(area.x(), (height() - 1) / 2.0, area.width(), 1);
    painter.fillRect(track, theme.brush(QStringLiteral("KavelBorderSoftBrush")));
    const QBrush indicator = theme.brush(QStringLiteral("KavelSideNavHoverForegroundBrush"));
    if (m_indeterminate) {
        const qreal segment = std::max<qreal>(24, track.width() * 0.3);
        const qreal phase = static_cast<qreal>(m_clock.elapsed() % kSweepMs) / kSweepMs;
        // Goes from wholly left of the track to wholly right of it, clipped to the track: at width
        // 560 the segment is 168, and 1500 ms in x is -168 + 0.5 * 728 = 196.
        const qreal x = track.x() - segment + phase * (track.width() + segment);
        painter.fillRect(QRectF(x, track.y(), segment, 1).intersected(track), indicator);
    } else {
        painter.fillRect(QRectF(track.x(), track.y(), track.width() * m_value / maximum(), 1), indicator);
    }
}

} // namespace kavel::gui
