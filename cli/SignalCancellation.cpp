/*
 * Names the source as interrupt target before the notifier is installed, and detaches the notifier
 * before that target ends.
 */
#include "cli/SignalCancellation.h"

#include "core/Common/Posix/PosixHost.h"

namespace kavel::cli {

SignalCancellation::SignalCancellation(CancellationSource& source) : m_target(source) {
    posix::InstallInterruptNotifier();
}

SignalCancellation::~SignalCancellation() { posix::DetachInterruptNotifier(); }

} // namespace kavel::cli
