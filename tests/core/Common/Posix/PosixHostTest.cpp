#include "core/Common/Posix/PosixHost.h"

#include <gtest/gtest.h>

#include <csignal>

namespace kavel::posix {
namespace {

bool IsIgnored(int signal) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

// Each interrupt signal writes one byte to the notifier's pipe; a SIGINT (a shell's background job)
// or SIGHUP (nohup) that was ignored before stays ignored, while SIGTERM is a cancel whatever it was.
// Once the notifier is detached, no signal writes anything or ends the process: a run that is over
// keeps its exit code.
TEST(PosixHostTest, InterruptSignalsNotifyUntilDetached) {
    const WakePipe pipe;
    for (const int ignoredAtStart : {0, SIGINT, SIGHUP, SIGTERM}) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            ::signal(signal, signal == ignoredAtStart ? SIG_IGN : SIG_DFL);
        }
        InstallInterruptNotifier(pipe.WriteFd());
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            const bool keptIgnored = signal == ignoredAtStart && signal != SIGTERM;
            ASSERT_EQ(std::raise(signal), 0);
            EXPECT_EQ(pipe.Drain(), keptIgnored ? 0u : 1u) << signal << " " << ignoredAtStart;
            EXPECT_EQ(IsIgnored(signal), keptIgnored) << signal << " " << ignoredAtStart;
        }
        DetachInterruptNotifier();
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            ASSERT_EQ(std::raise(signal), 0);
            EXPECT_EQ(pipe.Drain(), 0u) << signal << " " << ignoredAtStart;
        }
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
}

} // namespace
} // namespace kavel::posix
