/*
 * Throttles and writes the progress line of a check. A derived reporter asks TakeDrawing first
 * and, when it returns true, passes its text to WriteDrawing; the time of the last drawing is the
 * state that links one report to the next.
 */
#include "cli/Commands/CheckProgressReporter.h"

#include <cstdio>
#include <ostream>

#include "cli/Commands/ElapsedClock.h"

namespace kavel::cli {

namespace {

constexpr std::int64_t kConsoleIntervalMs = 200;
constexpr std::int64_t kRedirectedIntervalMs = 1000;

} // namespace

std::string CheckProgressReporter::Percent(std::int64_t done, std::int64_t total) {
    char buffer[32];
    // The fixed width keeps a redrawn line from changing length: 1 of 3 gives " 33.33" and 3 of 3
    // gives "100.00".
    std::snprintf(buffer, sizeof buffer, "%6.2f", static_cast<double>(done) / static_cast<double>(total) * 100.0);
    return buffer;
}

CheckProgressReporter::CheckProgressReporter(std::ostream& err, bool errIsTerminal, bool endLineOnCompletion,
                                             Clock clock)
    : m_endLineOnCompletion(endLineOnCompletion), m_err(err), m_errIsTerminal(errIsTerminal), m_clock(std::move(clock)) {
    if (!m_clock) m_clock = MillisecondsSinceNow();
}

bool CheckProgressReporter::TakeDrawing(bool completed, bool mustDraw) {
    const std::int64_t now = m_clock();
    const std::int64_t interval = m_errIsTerminal ? kConsoleIntervalMs : kRedirectedIntervalMs;
    // A refused report leaves the stored time alone. On a terminal, after a drawing at 1000, a
    // report at 1150 is dropped and one at 1200 is drawn.
    if (!completed && !mustDraw && m_drawn && now - m_lastDrawMs < interval) return false;
    m_lastDrawMs = now;
    m_drawn = true;
    return true;
}

void CheckProgressReporter::WriteDrawing(const std::string& text, bool completed) {
    if (!m_errIsTerminal) {
        m_err << text << '\n';
    } else {
        m_err << '\r' << text;
        if (completed && m_endLineOnCompletion) m_err << '\n';
    }
    m_err.flush();
}

void CheckProgressReporter::WriteCompletedLine(const std::string& text) {
    if (m_errIsTerminal) m_err << '\r';
    m_err << text << '\n';
    m_err.flush();
}

} // namespace kavel::cli
