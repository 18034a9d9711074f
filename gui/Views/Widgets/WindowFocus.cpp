/*
 * Installs an event filter that queues a focus callback when its window is shown or becomes
 * active; it returns false throughout, so the window still gets its events.
 */
#include "gui/Views/Widgets/WindowFocus.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace kavel::gui {

namespace {

class ActivationFocus final : public QObject {
public:
    ActivationFocus(QWidget* window, std::function<void()> focus) : QObject(window), m_window(window), m_focus(std::move(focus)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool shown = event->type() == QEvent::Show;
        const bool activated = event->type() == QEvent::ActivationChange && m_window->isActiveWindow();
        // With the window as the timer's context, a callback still queued when the window is
        // destroyed is dropped.
        if (watched == m_window && (shown || activated)) QTimer::singleShot(0, m_window, m_focus);
        return false;
    }

private:
    QWidget* m_window;
    std::function<void()> m_focus;
};

} // namespace

void FocusOnEachActivation(QWidget* window, std::function<void()> focus) {
    window->installEventFilter(new ActivationFocus(window, std::move(focus)));
}

} // namespace kavel::gui
