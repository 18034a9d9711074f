#pragma once
// The progress line of one repair sub-command on standard error: "<label>: <text> (<units>)". At
// most one line per 250 ms is drawn; a final value (IsFinal, or stage Completed) is always drawn.
// On a terminal the line is rewritten in place (a shorter line padded with spaces, never cut); when
// standard error is redirected every drawn value is a whole line. Report may be called from any
// thread; every operation takes the reporter's lock.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

#include "core/Features/Repair/RepairProgress.h"

namespace kavel::cli {

class RepairProgressReporter {
public:
    static constexpr std::int64_t kThrottleMilliseconds = 250;

    // A blank label becomes "repair".
    RepairProgressReporter(std::ostream& err, bool errIsTerminal, std::string label);

    void Report(const RepairProgress& value);
    // With writeLast, draws the last value once more unless that line is already shown; then ends
    // an open line on a terminal and flushes.
    void FinishLine(bool writeLast);

    // The sink to hand to a repair service.
    RepairProgressSink Sink() {
        return [this](const RepairProgress& value) { Report(value); };
    }

    std::string BuildLine(const RepairProgress& value) const;
    static std::string BuildUnits(const RepairProgress& value);
    // "<done>/<total> <percent>%", the sizes as SizeFormatter writes them, the percentage with one
    // decimal, within 0..100: 512 of 1024 -> "512 B/1.0 KiB 50.0%".
    static std::string FormatBytesProgress(std::int64_t done, std::int64_t total);

private:
    void WriteProgress(const std::string& line);
    std::int64_t ElapsedMilliseconds() const;

    std::ostream& m_err;
    const bool m_errIsTerminal;
    const std::string m_label;
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();

    std::mutex m_mutex;  // guards everything below and every write to m_err
    std::optional<RepairProgress> m_last;
    std::optional<std::string> m_lastLine;
    std::int64_t m_lastWriteMs = -1;
    std::size_t m_lastLength = 0;  // of the line on the terminal
    bool m_lineOpen = false;
};

} // namespace kavel::cli
