/*
 * Runs a background thread that turns an interrupt or a cancel line on standard input into a
 * Cancel of the run's source. The constructor connects the interrupt notifier to a pipe before the
 * thread starts; Loop then polls the stop pipe, the interrupt pipe and, when watched, descriptor
 * 0, while ReadStdin cuts the input into lines for Program::IsCancelLine. Stop wakes and joins the
 * thread before it detaches the notifier.
 */
#include "cli/RunWatcher.h"

#include <vector>

#include "cli/Program.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/TextUtil.h"
#include "core/Common/WorkerThreads.h"

namespace kavel::cli {

RunWatcher::RunWatcher(CancellationSource& source, bool watchStdin) : m_source(source), m_watchStdin(watchStdin) {
    posix::InstallInterruptNotifier(m_interrupt.WriteFd());
    try {
        m_thread = StartThread([this] { Loop(); });
    } catch (...) {
        // A constructor that throws gets no destructor call, so Stop would not run; without this
        // the notifier would keep the descriptor of a destroyed pipe.
        posix::DetachInterruptNotifier();
        throw;
    }
}

void RunWatcher::Stop() noexcept {
    if (!m_thread.joinable()) return;
    m_stop.Notify();
    m_thread.join();
    posix::DetachInterruptNotifier();
}

void RunWatcher::Loop() noexcept {
    std::string pending;
    bool stdinOpen = m_watchStdin;
    try {
        while (true) {
            std::vector<int> fds = {m_stop.ReadFd(), m_interrupt.ReadFd()};
            if (stdinOpen) fds.push_back(0);
            const auto states = posix::WaitReadable(fds);
            // The stop pipe is looked at first, so a stop ends the loop even when an interrupt or
            // input arrived in the same wake.
            if (states[0] != posix::PollState::Idle) return;
            if (states[1] != posix::PollState::Idle) {
                // Emptied so that the next poll does not wake again for the same interrupt; the
                // loop goes on until Stop.
                m_interrupt.Drain();
                m_source.Cancel();
            }
            if (stdinOpen && m_source.IsCancellationRequested()) stdinOpen = false;
            if (stdinOpen && states.size() > 2 && states[2] != posix::PollState::Idle) {
                stdinOpen = ReadStdin(pending, states[2] == posix::PollState::Closed);
            }
        }
    } catch (...) {
        // The watcher ends silently; only the final wake-up remains to be waited for.
    }
}

bool RunWatcher::ReadStdin(std::string& pending, bool closed) {
    if (closed) return false;
    char buffer[4096];
    std::size_t count = 0;
    try {
        count = posix::ReadSome(0, buffer, sizeof buffer, "stdin");
    } catch (...) {
        return false;
    }
    if (count == 0) {
        // End of input: the text after the last line break is a last line.
        if (!pending.empty() && Program::IsCancelLine(pending)) m_source.Cancel();
        return false;
    }
    pending.append(buffer, count);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = pending.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        if (Program::IsCancelLine(std::string_view(pending).substr(start, end - start))) {
            m_source.Cancel();
            return false;
        }
        // A line may span reads: "can" stays in pending until "cel" and a line break arrive.
        // "\r\n" yields an extra empty line, which never cancels.
        start = end + 1;
    }
    pending.erase(0, start);
    if (pending.size() > 64 * 1024) pending.erase(0, pending.size() - 64 * 1024);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The host's rules for the watcher

bool Program::IsCancelLine(std::string_view line) {
    const std::string_view trimmed = TextUtil::TrimView(line);
    if (trimmed.empty()) return false;
    const std::string upper = TextUtil::ToUpperAscii(trimmed);
    return upper == "CANCEL" || upper == "CTRL+C" || trimmed == "\x03";
}

bool Program::ShouldWatchStdin() {
    const auto forced = posix::GetEnvironment("KAVEL_STDIN_CANCEL");
    if (forced && *forced == "1") return true;
    // Without the override, a terminal is left unwatched.
    return !posix::IsTerminal(0);
}

} // namespace kavel::cli
