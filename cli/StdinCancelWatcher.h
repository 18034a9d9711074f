#pragma once
// The standard-input cancel watcher of one run of kavel, and its rules: whether standard input is
// watched, and which lines cancel.

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Threads/WorkerThreads.h"

namespace kavel::cli {

// One thread waiting in poll on standard input and a wake-up pipe that ends it. A cancel line on
// standard input (IsCancelLine) requests cancellation on the run's source. Any failure
// while reading ends the watching silently. Signals need no watcher: their handler requests the
// interrupt (InterruptTarget), which the run's waits act on.
class StdinCancelWatcher {
public:
    // Starts the thread watching input (standard input; a test gives a pipe); throws
    // ThreadStartError when it cannot be started. source must outlive the watcher.
    explicit StdinCancelWatcher(CancellationSource& source, int input = 0);
    StdinCancelWatcher(const StdinCancelWatcher&) = delete;
    StdinCancelWatcher& operator=(const StdinCancelWatcher&) = delete;
    ~StdinCancelWatcher() { Stop(); }

    // Ends and joins the thread; a second call does nothing. Never waits on the wake-up alone: the
    // thread also wakes every kPollIntervalMs and reads the stop flag, so a wake whose write failed
    // still ends it.
    void Stop() noexcept;

    static constexpr int kPollIntervalMs = 100;

    // A trimmed "cancel" or "ctrl+c" (ASCII case ignored), or the single ETX character.
    static bool IsCancelLine(std::string_view line);
    // Whether the standard-input cancel watcher runs: KAVEL_STDIN_CANCEL is "1" or standard input
    // can still carry a cancel line (CanCarryCancelLine). Anything else is left to whoever reads
    // it after this run: a shell loop that feeds its commands from a file leaves kavel that file.
    static bool ShouldWatchStdin();
    // Whether a program may still write a line to input: a pipe, a FIFO or a socket. A regular
    // file, /dev/null, a terminal or another device is not (a file's lines were written before the
    // run, a terminal cancels with Ctrl+C); nor is a descriptor that cannot be looked at.
    static bool CanCarryCancelLine(int input);

private:
    void Loop() noexcept;
    // Reads what standard input holds; returns whether to keep watching it.
    bool ReadStdin(std::string& pending, bool closed);

    CancellationSource& m_source;
    int m_input;
    posix::WakePipe m_stop;
    std::atomic<bool> m_stopping{false};
    WorkerThread m_thread;
};

} // namespace kavel::cli
