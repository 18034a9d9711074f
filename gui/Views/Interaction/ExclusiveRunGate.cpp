/*
 * Lets one asynchronous operation run at a time and, while the busy overlay is visible, swallows
 * the input of the view's window. RunExclusiveAsync takes the gate, installs an application-wide
 * event filter, awaits the operation, then undoes these steps. eventFilter asks IsInViewWindow
 * whether an event's target belongs to the covered window. m_taken and m_filtering change without
 * locking, which relies on use from the UI thread.
 */
#include "gui/Views/Interaction/ExclusiveRunGate.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QShortcut>
#include <QWidget>
#include <QWindow>

#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

ExclusiveRunGate::ExclusiveRunGate(QWidget* view, QWidget* busyOverlay, QObject* parent)
    : QObject(parent), m_view(view), m_busy(busyOverlay) {
    if (view == nullptr) throw ArgumentNullError("view");
    if (m_busy) {
        m_busy->setFocusPolicy(Qt::StrongFocus);
        m_busy->hide();
    }
}

ExclusiveRunGate::~ExclusiveRunGate() {
    if (m_filtering) qApp->removeEventFilter(this);
}

void ExclusiveRunGate::CoverView() {
    if (!m_busy || !m_view) return;
    if (QWidget* parent = m_busy->parentWidget()) m_busy->setGeometry(parent->rect());
    m_busy->raise();
}

QFuture<void> ExclusiveRunGate::RunExclusiveAsync(std::function<QFuture<void>()> operation, bool showBusy) {
    // The test and the taking happen without a suspension between them, so two requests on the UI
    // thread cannot both pass. An operation that calls back into its own gate is dropped too.
    if (m_taken) co_return;
    m_taken = true;
    qApp->installEventFilter(this);
    m_filtering = true;
    // The overlay takes the focus while it shows; the control that had it gets it back afterwards.
    QPointer<QWidget> focused = m_view && m_busy && showBusy ? m_view->window()->focusWidget() : nullptr;
    if (m_busy) {
        if (showBusy) {
            CoverView();
            m_busy->show();
            m_busy->setFocus(Qt::OtherFocusReason);
        } else {
            m_busy->hide();
        }
    }
    // The view (and this gate with it) may be gone by the time the operation ends.
    const QPointer<ExclusiveRunGate> self(this);
    // The failure is kept here instead of leaving the coroutine directly, so that the overlay,
    // focus, filter and flags are restored before the caller sees it.
    std::exception_ptr error;
    try {
        auto pending = operation();
        co_await pending;
    } catch (...) {
        error = std::current_exception();
    }
    // From here on members may be touched only if the gate still exists; the failure is a local
    // and can be passed on either way.
    if (!self) {
        if (error) std::rethrow_exception(error);
        co_return;
    }
    if (m_busy) m_busy->hide();
    // The control may have been deleted, hidden or disabled during the run; then the focus is left
    // alone.
    if (focused && focused != m_busy && focused->isVisible() && focused->isEnabled()) {
        focused->setFocus(Qt::OtherFocusReason);
    }
    qApp->removeEventFilter(this);
    m_filtering = false;
    m_taken = false;
    if (error) std::rethrow_exception(error);
}

bool ExclusiveRunGate::IsInViewWindow(QObject* object) const {
    if (!m_view) return false;
    QWidget* window = m_view->window();
    // isAncestorOf stops at window borders, so a dialog parented to the view's window does not
    // count as part of it and keeps its input.
    if (auto* widget = qobject_cast<QWidget*>(object)) return widget == window || window->isAncestorOf(widget);
    if (auto* action = qobject_cast<QAction*>(object)) {
        // An action is no widget: it belongs to the window if something it was added to does, or
        // else if its parent does. A null parent fails the casts below and gives false.
        for (QObject* host : action->associatedObjects()) {
            if (IsInViewWindow(host)) return true;
        }
        return IsInViewWindow(action->parent());
    }
    if (auto* shortcut = qobject_cast<QShortcut*>(object)) return IsInViewWindow(shortcut->parent());
    if (auto* window = qobject_cast<QWindow*>(object)) return m_view->window()->windowHandle() == window;
    return false;
}

bool ExclusiveRunGate::eventFilter(QObject* watched, QEvent* event) {
    // A run without the overlay also installs the filter, but passes this test's early exit and
    // blocks no input.
    if (!m_busy || !m_busy->isVisible()) return false;
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Accepting the override keeps the window's shortcuts from firing; the key press that
        // follows is swallowed below.
        if (!IsInViewWindow(watched)) return false;
        event->accept();
        return true;
    case QEvent::Shortcut:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
        return IsInViewWindow(watched);
    default:
        return false;
    }
}

} // namespace kavel::gui
