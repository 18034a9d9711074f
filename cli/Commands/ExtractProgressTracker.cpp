/*
 * Turns progress values into a single status line on standard error. Report stores each value and
 * then decides whether to draw it, while FlushCompletedLine ends the run with a line built from
 * the last stored value. Both use FormatLine, which depends only on its arguments, and
 * WriteOverwrite keeps the length of the drawn line so that the next one can cover it.
 */
#include "cli/Commands/ExtractProgressTracker.h"

#include <ostream>

#include "core/Common/Text/SizeFormatter.h"

namespace kavel::cli {

namespace {
constexpr std::int64_t kThrottleMs = 200;
}

ExtractProgressTracker::ExtractProgressTracker(std::ostream& err, bool errIsTerminal, Style style)
    : m_err(err), m_errIsTerminal(errIsTerminal), m_style(style) {}

std::string ExtractProgressTracker::FormatLine(Style style, const ExtractProgress& value, bool completed) {
    // Both sizes are scaled together because the line shows one unit for the pair.
    const auto range = SizeFormatter::ScaleBytesRange(value.ProcessedBytes, value.TotalBytes);
    const std::string bytes = SizeFormatter::FormatOneDecimal(range.Done) + "/" +
                              SizeFormatter::FormatOneDecimal(range.Total) + " " + range.Unit;
    const bool hasSuffix = value.RequestedPaths > 0 || value.SkippedPaths > 0;
    if (style == Style::Extract) {
        std::string line = completed ? "Extracting... completed...  done " : "Extracting... scanning...  done ";
        line += std::to_string(value.ProcessedFiles) + "  found " + std::to_string(value.FoundFiles) + "  " + bytes;
        if (hasSuffix) {
            line += "  req " + std::to_string(value.RequestedPaths) + "  skip " + std::to_string(value.SkippedPaths);
        }
        return line;
    }
    std::string line = completed ? "Restoring (logical)...  completed " : "Restoring (logical)...  ";
    line += std::to_string(value.ProcessedFiles) + "/" + std::to_string(value.FoundFiles) + "  " + bytes;
    if (hasSuffix) {
        line += "  skipped " + std::to_string(value.SkippedPaths) + "  requested " +
                std::to_string(value.RequestedPaths);
    }
    return line;
}

bool ExtractProgressTracker::IsComplete(const ExtractProgress& value) const {
    // The test for a positive count keeps an early 0 of 0 from passing as complete.
    if (value.FoundFiles > 0 && value.ProcessedFiles >= value.FoundFiles) return true;
    // Covers an extract whose requested paths were not found: 0 found, 2 requested and 2 skipped
    // is complete although no file was processed.
    return m_style == Style::Extract && value.FoundFiles == 0 && value.RequestedPaths > 0 && value.SkippedPaths > 0;
}

void ExtractProgressTracker::Report(const ExtractProgress& value) {
    std::lock_guard lock(m_mutex);
    // Stored before the throttle can return, so Last and the completed line also see values that
    // were never drawn.
    m_last = value;
    m_anyReported = true;
    const bool complete = IsComplete(value);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
                         .count();
    // The initial -1 lets the first value through. After a line at 50 ms, a value at 240 ms is
    // dropped (190 < 200) and one at 250 ms is drawn.
    if (!complete && m_lastLineMs >= 0 && now - m_lastLineMs < kThrottleMs) return;
    m_lastLineMs = now;
    if (complete) return;
    WriteOverwrite(FormatLine(m_style, value, false));
}

ExtractProgress ExtractProgressTracker::Last() const {
    std::lock_guard lock(m_mutex);
    return m_last;
}

void ExtractProgressTracker::WriteOverwrite(const std::string& line) {
    if (!m_errIsTerminal) {
        m_err << line << '\n';
        m_err.flush();
        return;
    }
    m_err << '\r' << line;
    // Blanks out the tail of a longer previous line: 60 characters followed by 55 need 5 spaces.
    if (m_lastLength > line.size()) m_err << std::string(m_lastLength - line.size(), ' ');
    m_err.flush();
    m_lastLength = line.size();
}

void ExtractProgressTracker::FlushCompletedLine() {
    std::lock_guard lock(m_mutex);
    // The extract style goes on even without a report and then prints the initial values.
    if (m_style == Style::Restore && !m_anyReported) return;
    const std::string line = FormatLine(m_style, m_last, true);
    if (m_errIsTerminal) {
        m_err << '\r' << line << '\n';
        m_lastLength = 0;
    } else {
        m_err << line << '\n';
    }
    m_err.flush();
}

} // namespace kavel::cli
