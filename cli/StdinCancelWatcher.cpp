/*
 * Watches one input descriptor on a background thread and cancels the run's source when a cancel
 * line arrives. Loop polls the input together with a stop pipe, and ReadStdin collects the bytes
 * into lines, keeping an unfinished one in pending for the next read. The thread ends at a stop, a
 * cancellation, the end of input or an error; Stop must still join it.
 */
#include "cli/StdinCancelWatcher.h"

#include <vector>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/WorkerThreads.h"

namespace kavel::cli {

StdinCancelWatcher::StdinCancelWatcher(CancellationSource& source, int input) : m_source(source), m_input(input) {
    // The thread uses the pipe and the stop flag at once; m_thread is the last member, so both are
    // already built here.
    m_thread = StartThread([this] { Loop(); });
}

void StdinCancelWatcher::Stop() noexcept {
    if (!m_thread.joinable()) return;
    // Set before the wake-up, so that a thread woken by the pipe or by the timeout finds the flag
    // already true.
    m_stopping.store(true);
    m_stop.Notify();
    (void)m_thread.JoinAndTakeError();  // Loop keeps its own errors
}

void StdinCancelWatcher::Loop() noexcept {
    std::string pending;
    try {
        while (!m_stopping.load() && !m_source.IsCancellationRequested()) {
            // A cancel made elsewhere does not write to the stop pipe; the timeout lets the loop
            // notice it within about kPollIntervalMs.
            const auto states = posix::WaitReadable({m_stop.ReadFd(), m_input}, kPollIntervalMs);
            if (states[0] != posix::PollState::Idle || m_stopping.load()) return;
            // Checked again after the wait, so that input is not consumed once the run is
            // cancelled.
            if (m_source.IsCancellationRequested()) return;
            if (states[1] != posix::PollState::Idle && !ReadStdin(pending, states[1] == posix::PollState::Closed)) {
                return;
            }
        }
    } catch (...) {
        // The watcher ends silently; only the stop remains to be waited for.
    }
}

bool StdinCancelWatcher::ReadStdin(std::string& pending, bool closed) {
    if (closed) return false;
    char buffer[4096];
    std::size_t count = 0;
    try {
        count = posix::ReadSome(m_input, buffer, sizeof buffer, "stdin");
    } catch (...) {
        return false;
    }
    if (count == 0) {
        // End of input: the text after the last line break is a last line.
        if (!pending.empty() && IsCancelLine(pending)) m_source.Cancel();
        return false;
    }
    pending.append(buffer, count);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = pending.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        if (IsCancelLine(std::string_view(pending).substr(start, end - start))) {
            m_source.Cancel();
            return false;
        }
        start = end + 1;
    }
    pending.erase(0, start);
    // Bounds an input without line breaks by keeping its newest 64 KiB: 65,536 bytes held plus
    // 4,096 read make 69,632, so the first 4,096 go.
    if (pending.size() > 64 * 1024) pending.erase(0, pending.size() - 64 * 1024);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Rules

bool StdinCancelWatcher::IsCancelLine(std::string_view line) {
    const std::string_view trimmed = TextUtil::TrimView(line);
    if (trimmed.empty()) return false;
    const std::string upper = TextUtil::ToUpperAscii(trimmed);
    return upper == "CANCEL" || upper == "CTRL+C" || trimmed == "\x03";
}

bool StdinCancelWatcher::ShouldWatchStdin() {
    const auto forced = posix::GetEnvironment("KAVEL_STDIN_CANCEL");
    // The override wins over the descriptor's kind, so even a regular file is watched then.
    if (forced && *forced == "1") return true;
    return CanCarryCancelLine(0);
}

bool StdinCancelWatcher::CanCarryCancelLine(int input) {
    try {
        const auto kind = posix::Fstat(input, "standard input").kind;
        return kind == posix::FileKind::Fifo || kind == posix::FileKind::Socket;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace kavel::cli
