/*
 * Draws a change minimap and scrolls the attached scroll bar from it. New rows or a new height
 * post a rebuild, which condenses the row flags into one bucket per pixel row; painting and
 * snapping then read only the buckets. Mouse input never moves the box directly: it sets the
 * scroll bar's value, whose signal repaints the bar. Until a posted rebuild has run, the buckets
 * still describe the previous rows or height.
 */
#include "gui/Views/TextDiff/DiffOverviewBar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>

#include "gui/Styles/Theme.h"

// Buckets: bucket k of B holds rows (k x N) / B .. ((k + 1) x N) / B - 1; a changed row i falls in
// k = (B x i) / N and ORs its flags into k - 1, k and k + 1. BucketRow[k] is the changed row of
// bucket k nearest to the centre of its span (the first of two equally near). Painting merges
// equal neighbouring buckets into one rectangle, so it costs O(height).

namespace kavel::gui {

namespace {

// fromRgba reads the top byte as alpha, here 0x38 of 0xFF, so the change colours stay visible
// through the box.
const QColor kBoxFill = QColor::fromRgba(0x38B0B0B0);
const QColor kBoxPen = QColor::fromRgba(0xB0B0B0B0);

// The nearest integer (ties to even), saturated to 32 bits; not-a-number gives 0.
int RoundToInt(double value) {
    // Casting a double that is not a number or does not fit into an int is undefined behaviour,
    // hence the checks before the cast.
    if (std::isnan(value)) return 0;
    const double rounded = std::nearbyint(value);
    if (rounded >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (rounded <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(rounded);
}

} // namespace

DiffOverviewBar::DiffOverviewBar(QWidget* parent) : QWidget(parent) {
    // Qt then skips clearing the background, so paintEvent has to fill the whole rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(false);
}

bool DiffOverviewBar::IsLightTheme() { return !Theme::Instance().isDark(); }

QColor DiffOverviewBar::Background(bool light) { return QColor::fromRgba(light ? 0xFFE4E7EC : 0xFF0B0D14); }

QColor DiffOverviewBar::BrushFor(std::uint8_t flags, bool light) {
    // Counts kinds, not rows: flags 1 | 2 = 3 give two kinds and so the mixed colour, even when
    // they come from different rows of a bucket.
    const int set = ((flags & kInserted) ? 1 : 0) + ((flags & kDeleted) ? 1 : 0) + ((flags & kModified) ? 1 : 0);
    if (set == 0) return {};
    if (set >= 2) return QColor::fromRgba(light ? 0xFFB7A7B6 : 0xFF4A4144);
    if (flags & kModified) return QColor::fromRgba(light ? 0xFFC8B66A : 0xFF6A5B2B);
    if (flags & kInserted) return QColor::fromRgba(light ? 0xFF7BB88F : 0xFF2B6543);
    return QColor::fromRgba(light ? 0xFFD0868B : 0xFF6B2B36);
}

void DiffOverviewBar::SetRowKinds(std::vector<std::uint8_t> rowKinds, int rowCount) {
    m_rowKinds = std::move(rowKinds);
    m_rowCount = rowCount;
    // Zero never equals a wanted count, so the equal-count test in ScheduleRebuildBuckets cannot
    // skip new rows at an unchanged height.
    m_bucketCount = 0;
    ScheduleRebuildBuckets();
    update();
}

void DiffOverviewBar::AttachScrollViewer(QScrollBar* scrollBar) {
    if (m_scroll == scrollBar) return;
    // Without this the old scroll bar would go on repainting a bar that no longer shows it.
    if (m_scroll) disconnect(m_scroll, nullptr, this, nullptr);
    m_scroll = scrollBar;
    if (m_scroll) {
        connect(m_scroll, &QScrollBar::valueChanged, this, [this] { update(); });
        connect(m_scroll, &QScrollBar::rangeChanged, this, [this] { update(); });
    }
    update();
}

void DiffOverviewBar::ScheduleRebuildBuckets() {
    if (m_rowKinds.empty() || m_rowCount <= 0) return;
    const int buckets = std::max(1, RoundToInt(height()));
    if (buckets == m_bucketCount) return;
    m_bucketCount = buckets;
    const std::uint64_t generation = ++m_rebuildGeneration;
    // Runs once control is back in the event loop. A later call has raised the generation by then,
    // so the older callbacks return at once; with this as context, Qt drops the callback if the
    // bar is destroyed first.
    QTimer::singleShot(0, this, [this, generation] {
        if (generation != m_rebuildGeneration) return;
        RebuildBuckets();
        update();
    });
}

void DiffOverviewBar::RebuildBuckets() {
    const std::int64_t n = m_rowCount;
    if (m_rowKinds.empty() || n <= 0) return;
    const std::int64_t b = std::max(1, m_bucketCount);
    const auto count = static_cast<std::size_t>(b);
    if (m_bucketFlags.size() == count) {
        std::fill(m_bucketFlags.begin(), m_bucketFlags.end(), 0);
    } else {
        m_bucketFlags.assign(count, 0);
    }
    m_bucketRow.assign(count, -1);
    std::vector<std::int32_t> distance(count, std::numeric_limits<std::int32_t>::max());
    // The flags may be fewer or more than the row count: missing ones count as unchanged and
    // surplus ones are ignored, while the scale stays n.
    const std::int64_t rows = std::min<std::int64_t>(n, static_cast<std::int64_t>(m_rowKinds.size()));
    for (std::int64_t i = 0; i < rows; ++i) {
        const std::uint8_t flags = m_rowKinds[static_cast<std::size_t>(i)];
        if (flags == 0) continue;
        // 64-bit arithmetic keeps b * i from overflowing. With n = 10 and b = 4, row 5 falls in
        // bucket 20 / 10 = 2 and also colours buckets 1 and 3; bucket 2 spans rows 5 to 6 with
        // centre 5, so the row's distance is 0.
        const std::int64_t k = std::clamp<std::int64_t>((b * i) / n, 0, b - 1);
        for (std::int64_t j = k - 1; j <= k + 1; ++j) {
            if (j >= 0 && j < b) m_bucketFlags[static_cast<std::size_t>(j)] |= flags;
        }
        const std::int64_t start = (k * n) / b;
        // With fewer rows than buckets a span can come out empty; it is then treated as the single
        // row start.
        const std::int64_t end = std::max(start, ((k + 1) * n) / b - 1);
        const std::int64_t centre = (start + end) / 2;
        // Capped one below the initial distance, so the first changed row of a bucket is always
        // taken; the strict comparison below keeps the earlier of two equally near rows.
        const auto d = static_cast<std::int32_t>(std::min<std::int64_t>(std::llabs(i - centre),
                                                                        std::numeric_limits<std::int32_t>::max() - 1));
        if (d < distance[static_cast<std::size_t>(k)]) {
            distance[static_cast<std::size_t>(k)] = d;
            m_bucketRow[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(i);
        }
    }
}

// A range of 0 to 900 with page step 100 gives extent 1000, viewport 100 and offsets up to 900.
// Without a scroll bar all three are 0, which callers treat as nothing to scroll.
DiffOverviewBar::Scroll DiffOverviewBar::ReadScroll() const {
    if (!m_scroll) return {};
    const double page = m_scroll->pageStep();
    return {static_cast<double>(m_scroll->maximum() - m_scroll->minimum()) + page, page,
            static_cast<double>(m_scroll->value() - m_scroll->minimum())};
}

void DiffOverviewBar::paintEvent(QPaintEvent*) {
    const int w = width();
    const int h = height();
    if (w <= 0 || h <= 0) return;
    QPainter painter(this);
    const bool light = IsLightTheme();
    painter.fillRect(rect(), Background(light));
    const int buckets = static_cast<int>(m_bucketFlags.size());
    int runStart = 0;
    while (runStart < buckets) {
        // Runs are compared by colour, not by flags, so different mixtures merge; unchanged
        // buckets give an invalid colour and keep the background.
        const QColor colour = BrushFor(m_bucketFlags[static_cast<std::size_t>(runStart)], light);
        int runEnd = runStart + 1;
        while (runEnd < buckets && BrushFor(m_bucketFlags[static_cast<std::size_t>(runEnd)], light) == colour) ++runEnd;
        if (colour.isValid()) painter.fillRect(QRectF(0, runStart, w, runEnd - runStart), colour);
        runStart = runEnd;
    }

    const Scroll s = ReadScroll();
    if (!m_scroll || s.Extent <= 0 || s.Viewport <= 0 || s.Extent - s.Viewport <= 0) return;
    const double raw = s.Viewport / s.Extent * h;
    double y = s.Offset / (s.Extent - s.Viewport) * (h - raw);
    double t = std::min(std::max(raw, static_cast<double>(kMinBoxHeight)), static_cast<double>(h));
    // A box enlarged to the minimum height stays centred on its true place. With h = 400, extent
    // 10000, viewport 100 and offset 4950, raw is 4 and y 198; t becomes 6 and y 198 + 2 - 3 =
    // 197. Capping t at h keeps the clamp's upper bound from going negative.
    y = std::clamp(y + 0.5 * raw - 0.5 * t, 0.0, h - t);
    const int boxY = RoundToInt(y);
    int boxH = std::max(1, RoundToInt(t));
    if (boxY + boxH > h) boxH = std::max(1, RoundToInt(h - y));
    painter.fillRect(QRect(0, boxY, w, boxH), kBoxFill);
    painter.setPen(QPen(kBoxPen, 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the one-pixel outline on the box's own outermost pixels.
    painter.drawRect(QRectF(0.5, boxY + 0.5, w - 1, boxH - 1));
}

void DiffOverviewBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    ScheduleRebuildBuckets();
    update();
}

void DiffOverviewBar::mousePressEvent(QMouseEvent* event) {
    if (!m_scroll || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_isDragging = true;
    m_lastPointerY = event->position().y();
    JumpToRaw(m_lastPointerY);
    event->accept();
}

void DiffOverviewBar::mouseMoveEvent(QMouseEvent* event) {
    if (!m_isDragging) {
        event->ignore();
        return;
    }
    m_lastPointerY = event->position().y();
    JumpToRaw(m_lastPointerY);
    event->accept();
}

void DiffOverviewBar::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    if (!m_isDragging) return;
    m_isDragging = false;
    SnapToNearestDiff(m_lastPointerY);
    event->accept();
}

// Dereferences m_scroll unchecked; both callers test it first, since the QPointer turns null if
// the scroll bar is destroyed during a drag.
void DiffOverviewBar::SetOffset(double offset) { m_scroll->setValue(m_scroll->minimum() + RoundToInt(offset)); }

void DiffOverviewBar::JumpToRaw(double y) {
    const Scroll s = ReadScroll();
    const int h = height();
    if (!m_scroll || s.Extent <= 0 || s.Viewport <= 0 || s.Viewport >= s.Extent || h <= 0) return;
    // A drag can leave the bar, so y may be negative or beyond h. For y = 100 of 400, extent 1000
    // and viewport 100 the offset is 0.25 * 900 = 225.
    const double t = std::clamp(y / h, 0.0, 1.0);
    SetOffset(std::clamp(t * (s.Extent - s.Viewport), 0.0, s.Extent - s.Viewport));
}

void DiffOverviewBar::SnapToNearestDiff(double y) {
    const Scroll s = ReadScroll();
    const auto buckets = static_cast<int>(m_bucketRow.size());
    if (!m_scroll || buckets == 0 || m_rowCount < 2 || s.Extent <= 0 || s.Viewport <= 0 ||
        s.Extent - s.Viewport <= 0) {
        return;
    }
    const int start = std::clamp(RoundToInt(y), 0, buckets - 1);
    int row = -1;
    for (int d = 0; d <= kSnapReach && row < 0; ++d) {
        // Looks upwards before downwards at each distance, so the upper of two equally near
        // buckets wins. A bucket coloured only by its neighbour holds -1 here, and the search
        // moves on to the one that owns the row.
        if (start - d >= 0 && m_bucketRow[static_cast<std::size_t>(start - d)] >= 0) {
            row = m_bucketRow[static_cast<std::size_t>(start - d)];
        } else if (d > 0 && start + d < buckets && m_bucketRow[static_cast<std::size_t>(start + d)] >= 0) {
            row = m_bucketRow[static_cast<std::size_t>(start + d)];
        }
    }
    if (row < 0) return;
    // At least two rows are guaranteed above, so the divisor is not 0. Row 50 of 101 gives 0.5;
    // with extent 1000 and viewport 100 the offset is 500 - 50 = 450, which centres the row.
    const double f = std::clamp(static_cast<double>(row) / (m_rowCount - 1), 0.0, 1.0);
    SetOffset(std::clamp(s.Extent * f - 0.5 * s.Viewport, 0.0, s.Extent - s.Viewport));
}

} // namespace kavel::gui
