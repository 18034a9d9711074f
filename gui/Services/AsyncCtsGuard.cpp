/*
 * Keeps at most one cancellation source, that of the newest request. Cancel drops it even when
 * signalling throws. RunLatest replaces it before calling the work, and hides a cancellation
 * whether the work throws it at once or its future reports it later.
 */
#include "gui/Services/AsyncCtsGuard.h"

#include "gui/Services/BackgroundTask.h"

#include <QException>
#include <exception>

namespace kavel::gui {

void AsyncCtsGuard::Cancel() noexcept {
    if (!m_source) return;
    try {
        m_source->Cancel();
    } catch (...) {
    }
    m_source.reset();
}

CancellationToken AsyncCtsGuard::Restart() {
    Cancel();
    m_source = std::make_unique<CancellationSource>();
    return m_source->Token();
}

QFuture<void> AsyncCtsGuard::RunLatest(const std::function<QFuture<void>(CancellationToken)>& work) {
    const CancellationToken token = Restart();
    QFuture<void> started;
    try {
        started = work(token);
    } catch (const OperationCanceledError&) {
        return QtFuture::makeReadyFuture();
    } catch (...) {
        return FailedFuture<void>(std::current_exception());
    }
    // QtConcurrent wraps exceptions that are not QException in QUnhandledException.
    return started.then(QtFuture::Launch::Sync, [] {})
        .onFailed([](const QUnhandledException& wrapped) {
            if (!wrapped.exception()) return;
            // Rethrowing unwraps the error: a cancellation ends in the catch below, while another
            // error leaves the handler and becomes the failure of the returned future.
            try {
                std::rethrow_exception(wrapped.exception());
            } catch (const OperationCanceledError&) {
            }
        })
        .onFailed([](const OperationCanceledError&) {})
        .onCanceled([] {});
}

} // namespace kavel::gui
