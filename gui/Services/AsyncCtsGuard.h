#pragma once
// Background work where the latest request wins: starting new work cancels the work started
// before it. Owned by one window or presenter and used on its thread; destroying it cancels the
// pending work.

#include <QFuture>
#include <functional>
#include <memory>

#include "core/Common/Base/Cancellation.h"

namespace kavel::gui {

class AsyncCtsGuard {
public:
    AsyncCtsGuard() = default;
    ~AsyncCtsGuard() { Dispose(); }
    AsyncCtsGuard(const AsyncCtsGuard&) = delete;
    AsyncCtsGuard& operator=(const AsyncCtsGuard&) = delete;

    // Cancels the held source, if any, and holds none. Never fails.
    void Cancel() noexcept;
    // Cancels, then holds a new source and gives its token.
    CancellationToken Restart();
    // Runs work with a fresh token (cancelling earlier work). The result completes when the work
    // does; a cancellation of this work (OperationCanceledError or a cancelled future) completes it
    // normally, any other error reaches the caller.
    QFuture<void> RunLatest(const std::function<QFuture<void>(CancellationToken)>& work);
    void Dispose() noexcept { Cancel(); }

private:
    std::unique_ptr<CancellationSource> m_source;
};

} // namespace kavel::gui
