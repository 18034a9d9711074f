/*
 * Runs a short slide and fade on one overlay widget, written as coroutines that step on a frame
 * delay. Showing a path fills the two labels, places the overlay at its rest offset and then
 * awaits slide in, hold and slide out in turn; each frame goes through Apply, which sets position
 * and opacity together. m_source marks the newest run: a later call cancels the earlier source and
 * stores its own, and the cleanup at the end compares against it.
 */
#include "gui/Views/Interaction/WorkspaceOverlayPresenter.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

WorkspaceOverlayPresenter::WorkspaceOverlayPresenter(QWidget* overlay, QLabel* nameText, QLabel* pathText,
                                                     QObject* parent)
    : QObject(parent), m_overlay(overlay), m_name(nameText), m_path(pathText) {
    if (overlay == nullptr) throw ArgumentNullError("overlay");
    m_overlay->setMaximumWidth(kMaxWidth);
    // The overlay owns the effect, so both go together; m_effect then turns null, which is why
    // later uses test it first.
    m_effect = new QGraphicsOpacityEffect(m_overlay);
    m_effect->setOpacity(0);
    m_overlay->setGraphicsEffect(m_effect);
    m_overlay->hide();
}

double WorkspaceOverlayPresenter::Opacity() const { return m_effect ? m_effect->opacity() : 0; }

void WorkspaceOverlayPresenter::Apply(double offset, double opacity) {
    m_offset = offset;
    if (m_effect) m_effect->setOpacity(opacity);
    if (!m_overlay) return;
    // Centred at the top of the view, 14 px down at rest position 0, at most 760 wide.
    QWidget* parent = m_overlay->parentWidget();
    const int parentWidth = parent != nullptr ? parent->width() : m_overlay->width();
    // A parent 1000 wide gives the full 760 at x 120; one 500 wide gives 472 at x 14. The inner
    // max keeps a very narrow parent from producing a negative width.
    const int width = std::min(kMaxWidth, std::max(0, parentWidth - 2 * kMargin));
    m_overlay->setGeometry((parentWidth - width) / 2, kMargin + static_cast<int>(std::lround(offset)), width,
                           m_overlay->sizeHint().height());
}

QString WorkspaceOverlayPresenter::GetWorkspaceOverlayDisplayName(const QString& path) {
    QString trimmed = path;
    while (trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    // A path made only of slashes has no last component and is returned as it came.
    if (trimmed.isEmpty()) return path;
    const QString name = trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
    return name.trimmed().isEmpty() ? trimmed : name;
}

std::optional<QString> WorkspaceOverlayPresenter::ShortenPathForOverlay(const std::optional<QString>& path, int max) {
    if (!path) return std::nullopt;
    if (path->isEmpty() || path->size() <= max) return path;
    if (max < 12) return path->left(std::max(max, 0));
    // With max 76 the head is 24 and the tail 49, which with the three dots makes 76. The tail
    // gets the larger share, so the end of the path stays readable.
    const int head = std::clamp((max - 3) / 3, 8, 24);
    const int tail = std::max(max - 3 - head, 8);
    if (head + tail < path->size()) return path->left(head) + QStringLiteral("...") + path->right(tail);
    return path;
}

QFuture<void> WorkspaceOverlayPresenter::AnimateWorkspaceOverlayAsync(double fromOffset, double toOffset,
                                                                      double fromOpacity, double toOpacity,
                                                                      int durationMs, CancellationToken token) {
    // 150 ms gives 9 steps, so 10 positions with 9 waits between them. Durations under 32 ms still
    // draw the start and the end.
    int frames = durationMs / kFrameMs;
    if (frames < 2) frames = 1;
    for (int i = 0; i <= frames; ++i) {
        // Checked before each draw, so a cancelled run does not move the overlay again under its
        // successor.
        token.ThrowIfCancellationRequested();
        const double t = static_cast<double>(i) / frames;
        // Cubic ease-out: halfway through the time, 0.875 of the distance is already covered.
        const double eased = 1 - std::pow(1 - t, 3);
        Apply(fromOffset + (toOffset - fromOffset) * eased, fromOpacity + (toOpacity - fromOpacity) * eased);
        if (i < frames) {
            auto pending1 = DelayAsync(kFrameMs, token);
            co_await pending1;
        }
    }
}

QFuture<void> WorkspaceOverlayPresenter::ShowWorkspaceOverlayAsync(QString path) {
    const QString trimmed = path.trimmed();
    // A blank path returns before the cancel below, so a banner already showing carries on.
    if (trimmed.isEmpty() || !m_overlay) co_return;
    auto source = std::make_shared<CancellationSource>();
    if (m_source) m_source->Cancel();
    m_source = source;
    const CancellationToken token = source->Token();
    if (m_name) m_name->setText(GetWorkspaceOverlayDisplayName(trimmed));
    if (m_path) m_path->setText(*ShortenPathForOverlay(trimmed, kPathLimit));
    m_overlay->show();
    m_overlay->raise();
    Apply(kRestOffset, 0);
    // The exception is kept until the cleanup has run, so cancelled and failed runs pass through
    // it as well.
    std::exception_ptr error;
    try {
        auto pending2 = AnimateWorkspaceOverlayAsync(kRestOffset, 0, 0, 1, 150, token);
        co_await pending2;
        auto pending3 = DelayAsync(1000, token);
        co_await pending3;
        auto pending4 = AnimateWorkspaceOverlayAsync(0, -12, 1, 0, 150, token);
        co_await pending4;
    } catch (...) {
        error = std::current_exception();
    }
    // A run that has been replaced must leave the overlay alone, since it now shows the newer
    // banner.
    if (m_source == source) {
        if (m_overlay) m_overlay->hide();
        Apply(kRestOffset, 0);
        m_source.reset();
    }
    if (error) std::rethrow_exception(error);
}

QFuture<void> WorkspaceOverlayPresenter::ShowWorkspaceOverlaySafeAsync(QString path) {
    try {
        auto pending5 = ShowWorkspaceOverlayAsync(std::move(path));
        co_await pending5;
    } catch (...) {
    }
}

} // namespace kavel::gui
