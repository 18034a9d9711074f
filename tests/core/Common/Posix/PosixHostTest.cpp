#include "core/Common/Posix/PosixHost.h"

#include <gtest/gtest.h>

#include <csignal>

#include "core/Common/Base/Cancellation.h"

namespace kavel::posix {
namespace {

bool IsIgnored(int signal) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

// Each interrupt signal requests the interrupt (its source counts as cancelled); a SIGINT (a shell's
// background job) or SIGHUP (nohup) that was ignored before stays ignored, while SIGTERM is a cancel
// whatever it was. Once the notifier is detached, no signal requests anything or ends the process:
// a run that is over keeps its exit code.
TEST(PosixHostTest, InterruptSignalsRequestTheInterruptUntilDetached) {
    for (const int ignoredAtStart : {0, SIGINT, SIGHUP, SIGTERM}) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            ::signal(signal, signal == ignoredAtStart ? SIG_IGN : SIG_DFL);
        }
        InstallInterruptNotifier();
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            const bool keptIgnored = signal == ignoredAtStart && signal != SIGTERM;
            CancellationSource source;
            {
                const InterruptTarget target(source);
                ASSERT_EQ(std::raise(signal), 0);
                EXPECT_EQ(source.IsCancellationRequested(), !keptIgnored) << signal << " " << ignoredAtStart;
                EXPECT_EQ(IsIgnored(signal), keptIgnored) << signal << " " << ignoredAtStart;
            }
            EXPECT_FALSE(IsInterruptRequested()) << "the target's end forgets the interrupt";
        }
        DetachInterruptNotifier();
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            CancellationSource source;
            const InterruptTarget target(source);
            ASSERT_EQ(std::raise(signal), 0);
            EXPECT_FALSE(source.IsCancellationRequested()) << signal << " " << ignoredAtStart;
        }
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
}

} // namespace
} // namespace kavel::posix
