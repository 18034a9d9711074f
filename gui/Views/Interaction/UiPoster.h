#pragma once
// Posts work from any thread to the thread of one target object, until the target detaches: a
// worker that finishes after its presenter is gone posts nothing. Shared between the owner and its
// workers.

#include <QMetaObject>
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace kavel::gui {

class UiPoster {
public:
    explicit UiPoster(QObject* target) : m_target(target) {}

    // Queues work to run on the target's thread; dropped once detached (and with the target's
    // pending events when it is destroyed).
    void Post(std::function<void()> work) {
        std::lock_guard lock(m_mutex);
        if (m_target) QMetaObject::invokeMethod(m_target, std::move(work), Qt::QueuedConnection);
    }
    // Called by the owner before the target is destroyed.
    void Detach() {
        std::lock_guard lock(m_mutex);
        m_target = nullptr;
    }

private:
    std::mutex m_mutex;  // guards m_target
    QObject* m_target;
};

} // namespace kavel::gui
