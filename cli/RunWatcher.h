#pragma once
// The Ctrl+C forwarder and the standard-input cancel watcher of one run of kavel.

#include <string>
#include <thread>

#include "core/Common/Cancellation.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/WorkerThreads.h"

namespace kavel::cli {

// One thread waiting in poll on the SIGINT pipe, standard input (when watched) and a wake-up pipe
// that ends it. A SIGINT, or a cancel line on standard input (Program::IsCancelLine), requests
// cancellation on the run's source. Any failure while reading ends the watcher silently.
class RunWatcher {
public:
    // Installs the SIGINT notifier and starts the thread; throws (the notifier removed again) when
    // the thread cannot be started. source must outlive the watcher.
    RunWatcher(CancellationSource& source, bool watchStdin);
    RunWatcher(const RunWatcher&) = delete;
    RunWatcher& operator=(const RunWatcher&) = delete;
    ~RunWatcher() { Stop(); }

    // Ends and joins the thread and removes the SIGINT notifier; a second call does nothing.
    void Stop() noexcept;

private:
    void Loop() noexcept;
    // Reads what standard input holds; returns whether to keep watching it.
    bool ReadStdin(std::string& pending, bool closed);

    CancellationSource& m_source;
    bool m_watchStdin;
    posix::WakePipe m_stop;
    posix::WakePipe m_interrupt;
    WorkerThread m_thread;
};

} // namespace kavel::cli
