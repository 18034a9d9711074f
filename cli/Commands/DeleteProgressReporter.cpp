/*
 * Turns deletion stages into one throttled progress line. Report stores the stage and asks
 * MaybeRender to draw, which reads the clock, skips draws that come too soon and overwrites the
 * line with Text. FinishLine closes the line, after a last unthrottled draw if forced.
 */
#include "cli/Commands/DeleteProgressReporter.h"

#include "cli/Commands/ElapsedClock.h"

namespace kavel::cli {

namespace {
constexpr std::int64_t kThrottleMilliseconds = 200;
}

DeleteProgressReporter::DeleteProgressReporter(std::ostream& err, bool errIsTerminal,
                                               std::function<std::int64_t()> elapsedMilliseconds)
    : m_line(err, errIsTerminal), m_elapsed(std::move(elapsedMilliseconds)) {
    if (!m_elapsed) m_elapsed = MillisecondsSinceNow();
}

std::string DeleteProgressReporter::Text() const {
    if (m_staged) return "Deleting (stage)... staging snapshot to trash";
    const char* word = m_lastStage == 0 ? "start" : m_lastStage == 1 ? "manifestdb" : "delete";
    return std::string("Deleting (") + word + ")...";
}

void DeleteProgressReporter::Report(const DeleteProgress& value) {
    // Stage 3 is neither stored nor drawn, so the text keeps the stage before it.
    if (value.Stage == 3) return;
    m_lastStage = value.Stage;
    if (value.Stage == 2) m_staged = true;
    MaybeRender(false);
}

void DeleteProgressReporter::MaybeRender(bool force) {
    const std::int64_t now = m_elapsed();
    // A negative m_lastRender means nothing was drawn yet.
    if (!force && m_lastRender >= 0 && now - m_lastRender < kThrottleMilliseconds) return;
    m_lastRender = now;
    m_line.WriteOverwrite(Text());
}

void DeleteProgressReporter::FinishLine(bool force) {
    if (force) MaybeRender(true);
    m_line.FinishLine();
}

} // namespace kavel::cli
