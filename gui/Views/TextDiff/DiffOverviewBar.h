#pragma once
// The change minimap beside the text diff rows. Every pixel row of the bar is a bucket of text rows,
// coloured by the kinds of change in and next to it (each change marks at least three pixel rows);
// a translucent box shows the part of the rows in view. Pressing and dragging scrolls the rows
// proportionally; releasing centres the nearest changed row (within 80 pixel rows, the upper one
// of two equally near). The bar paints itself and has no child widgets. UI thread only.
//
// The rows' scroll position comes from their vertical scroll bar: extent E = maximum + page step,
// viewport V = page step, offset O = value (all in the scroll bar's units).

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <vector>

class QScrollBar;

namespace kavel::gui {

class DiffOverviewBar : public QWidget {
    Q_OBJECT
public:
    // Change flags of one text row (shared with the row builder).
    static constexpr std::uint8_t kInserted = 1;
    static constexpr std::uint8_t kDeleted = 2;
    static constexpr std::uint8_t kModified = 4;
    // How far (in buckets) a release looks for a changed row.
    static constexpr int kSnapReach = 80;
    static constexpr qreal kMinBoxHeight = 6;

    explicit DiffOverviewBar(QWidget* parent = nullptr);

    // New data: the buckets are rebuilt (posted) even when the height did not change.
    void SetRowKinds(std::vector<std::uint8_t> rowKinds, int rowCount);
    // The scroll bar whose position the bar shows and drives; none detaches.
    void AttachScrollViewer(QScrollBar* scrollBar);
    // Posts a rebuild when the bucket count (the height in whole pixels) must change; of several
    // posted rebuilds only the last one runs.
    void ScheduleRebuildBuckets();

    int BucketCount() const { return m_bucketCount; }
    const std::vector<std::uint8_t>& BucketFlags() const { return m_bucketFlags; }
    const std::vector<std::int32_t>& BucketRow() const { return m_bucketRow; }
    bool IsDragging() const { return m_isDragging; }

    // The colours: the light table exactly when the theme is light. BrushFor gives an invalid
    // colour for no flag, the mixed colour for two or more flags.
    static QColor Background(bool light);
    static QColor BrushFor(std::uint8_t flags, bool light);
    static bool IsLightTheme();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    struct Scroll {
        double Extent = 0;
        double Viewport = 0;
        double Offset = 0;
    };
    Scroll ReadScroll() const;
    void RebuildBuckets();
    void JumpToRaw(double y);
    void SnapToNearestDiff(double y);
    void SetOffset(double offset);

    QPointer<QScrollBar> m_scroll;
    std::vector<std::uint8_t> m_rowKinds;
    int m_rowCount = 0;
    int m_bucketCount = 0;
    std::vector<std::uint8_t> m_bucketFlags;
    std::vector<std::int32_t> m_bucketRow;
    std::uint64_t m_rebuildGeneration = 0;
    bool m_isDragging = false;
    double m_lastPointerY = 0;
};

} // namespace kavel::gui
