#pragma once
// Runs work on the global thread pool and gives its result as a future that rethrows the work's
// own exception (QtConcurrent::run would wrap it in QUnhandledException).

#include <QCoreApplication>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavel::gui {

template <typename Work>
auto RunInBackground(Work work) -> QFuture<std::invoke_result_t<Work>> {
    using T = std::invoke_result_t<Work>;
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
            } else {
                promise->addResult(work());
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

// Lets the pool's work end (for at most timeoutMs per round) and delivers what it posted, so that
// no queued continuation is left to the application's teardown: destroying one there cancels its
// promise, which posts again while the toolkit holds its post-event lock, and the process hangs.
inline void FinishBackgroundWork(int timeoutMs = 10000) {
    for (int round = 0; round < 8; ++round) {
        QThreadPool::globalInstance()->waitForDone(timeoutMs);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// A future that has already failed with error.
template <typename T>
QFuture<T> FailedFuture(std::exception_ptr error) {
    QPromise<T> promise;
    promise.start();
    promise.setException(error);
    promise.finish();
    return promise.future();
}

} // namespace kavel::gui
