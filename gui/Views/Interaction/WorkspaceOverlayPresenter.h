#pragma once
// The banner that names the folder just opened as the workspace: it slides in from the top
// (150 ms), holds for a second and slides out (150 ms). A new banner cancels the one still showing;
// only the newest run puts the overlay back to rest (hidden, transparent, 18 px up).

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include "core/Common/Base/Cancellation.h"

class QGraphicsOpacityEffect;
class QLabel;
class QWidget;

namespace kavel::gui {

class WorkspaceOverlayPresenter : public QObject {
    Q_OBJECT
public:
    static constexpr int kPathLimit = 76;
    static constexpr int kRestOffset = -18;
    static constexpr int kFrameMs = 16;
    static constexpr int kMaxWidth = 760;
    static constexpr int kMargin = 14;

    WorkspaceOverlayPresenter(QWidget* overlay, QLabel* nameText, QLabel* pathText, QObject* parent = nullptr);

    // Never fails: cancellation and errors end the banner silently.
    QFuture<void> ShowWorkspaceOverlaySafeAsync(QString path);
    QFuture<void> ShowWorkspaceOverlayAsync(QString path);
    QFuture<void> AnimateWorkspaceOverlayAsync(double fromOffset, double toOffset, double fromOpacity,
                                               double toOpacity, int durationMs, CancellationToken token);

    // The folder's name: the last '/'-separated component of path without trailing separators.
    static QString GetWorkspaceOverlayDisplayName(const QString& path);
    // path cut in the middle ("...") to at most max characters.
    static std::optional<QString> ShortenPathForOverlay(const std::optional<QString>& path, int max);

    double Offset() const { return m_offset; }
    double Opacity() const;

private:
    void Apply(double offset, double opacity);

    QPointer<QWidget> m_overlay;
    QPointer<QLabel> m_name;
    QPointer<QLabel> m_path;
    QPointer<QGraphicsOpacityEffect> m_effect;
    std::shared_ptr<CancellationSource> m_source;
    double m_offset = kRestOffset;
};

} // namespace kavel::gui
