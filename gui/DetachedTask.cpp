#include "gui/DetachedTask.h"

#include <QFutureWatcher>
#include <QThreadPool>
#include <QTimer>

#include "gui/Program.h"

namespace kavel::gui {

void RunDetached(std::function<void()> work) {
    QThreadPool::globalInstance()->start([work = std::move(work)] {
        try {
            work();
        } catch (...) {
            Program::ReportUnobservedTaskException(std::current_exception());
        }
    });
}

void RaiseFailureWhenDone(QFuture<void> work) {
    auto* watcher = new QFutureWatcher<void>();
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher] {
        watcher->deleteLater();
        try {
            watcher->future().waitForFinished();
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            QTimer::singleShot(0, [error] { std::rethrow_exception(error); });
        }
    });
    watcher->setFuture(work);
}

} // namespace kavel::gui
