#pragma once
// The desktop's own background work (reads of the databases, file probes, parsing) runs on the
// desktop's worker threads, not on the toolkit's global thread pool: a thread that the global pool
// is refused is never reported, and the work handed to it is lost, so a future waiting for that
// work would wait for good. The workers are started through the one thread starter
// (core/Common/Threads/WorkerThreads.h), which reports a refusal: the work then fails at once with
// the refusal ("Could not start a worker thread (...)."), and no wait depends on a thread that
// never started. The global pool is left to the toolkit's painter (see Program.cpp).

#include <QFuture>
#include <QPromise>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavel::gui {

// Runs work on a worker thread; work catches its own errors (one that escapes ends the program
// with a crash report). Throws ThreadStartError when the desktop has no worker thread and the
// system refuses one: work is then not run. Any thread.
void StartBackground(std::function<void()> work);

// Runs work on a worker thread and gives its result as a future that rethrows the work's own
// exception (QtConcurrent::run would wrap it in QUnhandledException). When no worker thread can be
// had, the future has failed with the ThreadStartError and work is not run.
template <typename Work>
auto RunInBackground(Work work) -> QFuture<std::invoke_result_t<Work>> {
    using T = std::invoke_result_t<Work>;
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    try {
        StartBackground([promise, work = std::move(work)]() mutable {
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
    } catch (...) {
        promise->setException(std::current_exception());
        promise->finish();
    }
    return future;
}

// Lets the workers' work end (for at most timeoutMs per round) and delivers what it posted, so that
// no queued continuation is left to the application's teardown: destroying one there cancels its
// promise, which posts again while the toolkit holds its post-event lock, and the process hangs.
// It waits only for work that a running thread has taken, handling events meanwhile. UI thread.
void FinishBackgroundWork(int timeoutMs = 10000);

// The work handed to the workers that has not ended yet.
int BackgroundWorkInFlight();

// The most worker threads there are at once.
int BackgroundWorkerLimit();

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
