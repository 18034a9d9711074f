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

// Each interrupt signal writes one byte to the notifier's pipe; a SIGHUP that was ignored before
// (nohup) stays ignored. Once the notifier is detached, no signal writes anything or ends the
// process: a run that is over keeps its exit code.
TEST(PosixHostTest, InterruptSignalsNotifyUntilDetached) {
    const WakePipe pipe;
    for (const bool hangUpIgnored : {false, true}) {
        ::signal(SIGHUP, hangUpIgnored ? SIG_IGN : SIG_DFL);
        InstallInterruptNotifier(pipe.WriteFd());
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            const bool notifies = !(signal == SIGHUP && hangUpIgnored);
            ASSERT_EQ(std::raise(signal), 0);
            EXPECT_EQ(pipe.Drain(), notifies ? 1u : 0u) << signal << " " << hangUpIgnored;
        }
        EXPECT_EQ(IsIgnored(SIGHUP), hangUpIgnored);
        DetachInterruptNotifier();
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            ASSERT_EQ(std::raise(signal), 0);
            EXPECT_EQ(pipe.Drain(), 0u) << signal << " " << hangUpIgnored;
        }
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
}

} // namespace
} // namespace kavel::posix
