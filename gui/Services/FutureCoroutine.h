#pragma once
// Coroutines over QFuture. A function that returns QFuture<T> and uses co_await is a coroutine: it
// starts at once on the calling thread, like an ordinary call, and its future gets the co_return
// value or the exception that escapes it. co_await on a QFuture waits without blocking: the
// coroutine resumes on the thread that awaited (the UI thread for UI code) through its event loop
// once the future has finished. Awaiting a failed future rethrows its error; awaiting a cancelled
// future without a result throws OperationCanceledError.
//
// Parameters of such coroutines are taken by value: the caller's references may be gone when the
// coroutine resumes. Await a future held in a local ("auto pending = Call(...); co_await pending;"),
// never a call with temporaries: GCC 12 destroys temporaries of a co_await expression wrongly when
// the coroutine suspends in it.

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>
#include <QTimer>
#include <algorithm>
#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Base/Errors.h"

namespace kavel::gui::detail {

template <typename T>
struct FuturePromiseBase {
    QPromise<T> promise;

    QFuture<T> get_return_object() {
        promise.start();
        return promise.future();
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void unhandled_exception() {
        promise.setException(std::current_exception());
        promise.finish();
    }
};

template <typename T>
struct FuturePromise : FuturePromiseBase<T> {
    void return_value(T value) {
        this->promise.addResult(std::move(value));
        this->promise.finish();
    }
};

template <>
struct FuturePromise<void> : FuturePromiseBase<void> {
    void return_void() { promise.finish(); }
};

template <typename T>
struct FutureAwaiter {
    QFuture<T> future;

    bool await_ready() const { return future.isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
        auto* watcher = new QFutureWatcher<T>();
        QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, handle] {
            watcher->deleteLater();
            handle.resume();
        });
        watcher->setFuture(future);
    }
    T await_resume() {
        if constexpr (std::is_void_v<T>) {
            future.waitForFinished();  // rethrows a stored error
            if (future.isCanceled()) throw OperationCanceledError();
        } else {
            if (future.resultCount() == 0) {
                future.waitForFinished();
                throw OperationCanceledError();
            }
            return future.result();
        }
    }
};

} // namespace kavel::gui::detail

template <typename T, typename... Args>
struct std::coroutine_traits<QFuture<T>, Args...> {
    using promise_type = kavel::gui::detail::FuturePromise<T>;
};

template <typename T>
kavel::gui::detail::FutureAwaiter<T> operator co_await(QFuture<T> future) {
    return {std::move(future)};
}

namespace kavel::gui {

// A future that finishes after ms on the calling thread's event loop.
inline QFuture<void> DelayAsync(int ms) {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    QTimer::singleShot(std::max(ms, 0), [promise] { promise->finish(); });
    return future;
}

// Waits ms, then throws OperationCanceledError when token has been cancelled meanwhile (or before).
inline QFuture<void> DelayAsync(int ms, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    auto pending = DelayAsync(ms);
    co_await pending;
    token.ThrowIfCancellationRequested();
}

// A future that has already finished with value.
template <typename T>
QFuture<T> CompletedFuture(T value) {
    return QtFuture::makeReadyFuture(std::move(value));
}

inline QFuture<void> CompletedFuture() { return QtFuture::makeReadyFuture(); }

} // namespace kavel::gui
