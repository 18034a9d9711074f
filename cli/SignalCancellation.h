#pragma once
// Ctrl+C and the other interrupt signals of one run: while a SignalCancellation lives, SIGINT,
// SIGTERM and SIGHUP cancel the run's source instead of ending the process. The handler only
// requests the interrupt (InterruptTarget, Cancellation.h), which the run's own waits act on: no
// thread is needed for it.

#include "core/Common/Base/Cancellation.h"

namespace kavel::cli {

class SignalCancellation {
public:
    // source must outlive this.
    explicit SignalCancellation(CancellationSource& source);
    SignalCancellation(const SignalCancellation&) = delete;
    SignalCancellation& operator=(const SignalCancellation&) = delete;
    // From now on the signals do nothing: the run is over and its exit code stands.
    ~SignalCancellation();

private:
    InterruptTarget m_target;
};

} // namespace kavel::cli
