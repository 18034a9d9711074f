#pragma once
// The one exclusive run of the main view: the operations started from the main window that run a
// kavel command (and the windows that must not meet an autosave run) take this gate without
// waiting; a request that finds it taken is dropped silently. While a run shows the busy overlay,
// the overlay holds the focus and every key press, pointer press, wheel turn, context-menu request
// and shortcut (QShortcut and QAction alike) of the view's window is swallowed, and the control that
// had the focus gets it back when the run ends; the run's own progress and message windows are
// separate windows and keep working.

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <functional>

class QWidget;

namespace kavel::gui {

class ExclusiveRunGate : public QObject {
    Q_OBJECT
public:
    // view: the widget whose window's input is swallowed; busyOverlay: the overlay shown over it.
    ExclusiveRunGate(QWidget* view, QWidget* busyOverlay, QObject* parent = nullptr);
    ~ExclusiveRunGate() override;

    bool IsTaken() const { return m_taken; }
    // Runs operation as the exclusive run, or drops it (completing at once) when another runs. Fails
    // with the operation's failure, after the overlay is hidden and the gate released.
    QFuture<void> RunExclusiveAsync(std::function<QFuture<void>()> operation, bool showBusy);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool IsInViewWindow(QObject* object) const;
    void CoverView();

    QPointer<QWidget> m_view;
    QPointer<QWidget> m_busy;
    bool m_taken = false;
    bool m_filtering = false;
};

} // namespace kavel::gui
