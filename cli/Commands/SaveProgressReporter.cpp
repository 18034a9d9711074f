/*
 * Renders the progress of a save as text lines on the given error stream. Each report is stored,
 * then passes a throttle, is formatted, and is either drawn over the previous terminal line or
 * written as a whole line when the stream is redirected. The fields of the last rendering decide
 * whether the next report shows at all, so both public entry points work under one lock. After the
 * last report, FlushCompletedLine writes the closing line from the stored value, unless a
 * redirected stream already ends with that same line.
 */
#include "cli/Commands/SaveProgressReporter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cli/Commands/ElapsedClock.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel::cli {

namespace {

constexpr std::int64_t kThrottleMilliseconds = 200;
constexpr std::size_t kMaxPathChars = 72;
// With the three dots put before it, a 69-unit tail fills exactly the 72 units allowed above, so
// change the two together.
constexpr std::size_t kPathTailChars = 69;

// For example 0.25 gives "0.3": it is scaled to 2.5, rounded to 3 and divided again, where "%.1f"
// alone would print the exact tie 0.25 as "0.2".
std::string OneDecimal(double value) {
    // Midpoints round away from zero, as the "0.0" number format does.
    double rounded = std::round(value * 10.0) / 10.0;
    // The longest text is a 64-bit byte count shown in unit B, about 19 digits plus the decimal,
    // so 64 chars are enough.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", rounded);
    return buffer;
}

bool IsBlank(const std::optional<std::string>& text) { return !text || TextUtil::IsBlank(*text); }

} // namespace

SaveProgressReporter::SaveProgressReporter(std::string label, bool showPath, std::ostream& err, bool errIsTerminal,
                                           std::function<std::int64_t()> elapsedMilliseconds)
    : m_label(std::move(label)), m_showPath(showPath), m_err(err), m_errIsTerminal(errIsTerminal),
      m_elapsed(std::move(elapsedMilliseconds)) {
    if (!m_elapsed) m_elapsed = MillisecondsSinceNow();
}

// Without showPath the reporter acts as if no file were named: no path on the line and no early
// redraw on a folder change.
std::optional<std::string> SaveProgressReporter::PathOf(const SaveProgress& value) const {
    return m_showPath ? value.CurrentFile : std::nullopt;
}

void SaveProgressReporter::Report(const SaveProgress& value) {
    std::lock_guard lock(m_mutex);
    // Stored before any early return, so a throttled report still supplies the counts of the
    // closing line.
    m_lastValue = value;
    const std::int64_t elapsed = m_elapsed();
    const std::int64_t done = value.ProcessedFiles, found = value.TotalFiles;
    const std::int64_t processed = value.ProcessedBytes, total = value.TotalBytes;
    if (done == 0 && found == 0 && processed == 0 && total == 0) return;

    // Reaching the found count is not enough while the scan still adds files: 10 of 10 counts as
    // final only once the total is finalized.
    const bool final = value.IsTotalFinalized && found > 0 && done >= found;
    const std::optional<std::string> path = PathOf(value);
    // Remembered even when this report is throttled, since a final report without a path borrows
    // it.
    if (!IsBlank(path)) m_lastPath = path;

    if (!final) {
        bool topChanged = false;
        if (!IsBlank(path)) {
            auto top = GetTopSegment(path);
            topChanged = top && !top->empty() && top != m_lastTopSegment;
        }
        // A value of -1 means nothing was rendered yet, so the first report always passes. After a
        // rendering at 1000 ms, one at 1150 is dropped and one at 1200 is shown, unless the top
        // folder changed.
        if (!topChanged && m_lastRender != -1 && elapsed - m_lastRender < kThrottleMilliseconds) return;
    }
    m_lastRender = elapsed;

    const std::optional<std::string> shown = (final && IsBlank(path)) ? m_lastPath : path;
    const std::string line = FormatLine(m_label, done, found, processed, total, shown, final);
    if (final && !m_errIsTerminal) {
        // A suppressed final leaves the recorded final values alone, so later ones are still
        // compared with the line really written.
        if (ShouldSuppressRedirectedFinal(processed, total, line)) return;
        m_finalWritten = true;
        m_lastFinalLine = line;
        m_lastFinalTotalBytes = total;
        m_lastFinalProcessedBytes = processed;
    }
    WriteOverwrite(line);
    // Updated only after a line was written, so a folder change is measured against the folder
    // last shown, not the one last reported.
    if (!IsBlank(path)) {
        auto top = GetTopSegment(path);
        if (top && !top->empty()) m_lastTopSegment = top;
    }
}

void SaveProgressReporter::FlushCompletedLine() {
    std::lock_guard lock(m_mutex);
    if (!m_lastValue) return;
    const SaveProgress& v = *m_lastValue;
    std::optional<std::string> path = PathOf(v);
    if (IsBlank(path)) path = m_lastPath;
    const std::string line =
        FormatLine(m_label, v.ProcessedFiles, v.TotalFiles, v.ProcessedBytes, v.TotalBytes, path, true);
    if (m_errIsTerminal) {
        m_err << '\r' << line << '\n' << std::flush;
        // The line break moved the cursor to a fresh line, so a later rendering has no old text to
        // blank out.
        m_lastConsoleLength = 0;
        return;
    }
    // Redirected output gets no closing line for a save without bytes, nor a second copy of the
    // final line it already holds.
    if ((v.ProcessedBytes > 0 || v.TotalBytes > 0) && (!m_finalWritten || m_lastFinalLine != line)) {
        m_err << line << '\n' << std::flush;
    }
}

std::string SaveProgressReporter::FormatLine(const std::string& label, std::int64_t done, std::int64_t found,
                                             std::int64_t processedBytes, std::int64_t totalBytes,
                                             const std::optional<std::string>& path, bool final) {
    std::string line = label;
    line += final ? " completed.  done " : " scanning.  done ";
    line += std::to_string(done);
    line += "  found ";
    line += std::to_string(found);
    std::string bytes = FormatBytesPart(processedBytes, totalBytes);
    if (!bytes.empty()) line += "  " + bytes;
    if (!IsBlank(path)) {
        // Cut first, then quoted: a path with a control character (a line break among them) shows
        // quoted on the line, never cut inside one of its escapes.
        const std::u16string units = TextUtil::Utf8ToUtf16(*path);
        line += "  ";
        if (units.size() > kMaxPathChars) {
            line += "..." + TerminalText::Quote(TextUtil::Utf16ToUtf8(units.substr(units.size() - kPathTailChars)));
        } else {
            line += TerminalText::Quote(*path);
        }
    }
    return line;
}

std::string SaveProgressReporter::FormatBytesPart(std::int64_t processed, std::int64_t total) {
    if (processed <= 0 && total <= 0) return {};
    // While the total is unknown the processed count stands in for it, so 1536 of 0 reads "1.5/1.5
    // KiB". Both numbers share the unit chosen from this reference: 512 of 2048 reads "0.5/2.0
    // KiB".
    const std::int64_t reference = (processed > 0 && total <= 0) ? processed : total;
    const std::uint64_t magnitude = static_cast<std::uint64_t>(reference < 0 ? -reference : reference);
    const char* unit = "B";
    double divisor = 1;
    if (magnitude >= (1ULL << 40)) {
        unit = "TiB";
        divisor = static_cast<double>(1ULL << 40);
    } else if (magnitude >= (1ULL << 30)) {
        unit = "GiB";
        divisor = static_cast<double>(1ULL << 30);
    } else if (magnitude >= (1ULL << 20)) {
        unit = "MiB";
        divisor = static_cast<double>(1ULL << 20);
    } else if (magnitude >= 1024) {
        unit = "KiB";
        divisor = 1024;
    }
    return OneDecimal(static_cast<double>(processed) / divisor) + "/" +
           OneDecimal(static_cast<double>(reference) / divisor) + " " + unit;
}

std::optional<std::string> SaveProgressReporter::GetTopSegment(const std::optional<std::string>& path) {
    if (IsBlank(path)) return std::nullopt;
    // Both separators count here, so "./src\a.txt" gives "src". A path without a folder, such as
    // "a.txt", is its own top segment.
    std::string text = TextUtil::ReplaceChar(*path, '\\', '/');
    while (text.size() >= 2 && text.starts_with("./")) text.erase(0, 2);
    auto slash = text.find('/');
    if (slash != std::string::npos && slash > 0) return text.substr(0, slash);
    if (text.empty()) return std::nullopt;
    return text;
}

void SaveProgressReporter::WriteOverwrite(const std::string& line) {
    if (!m_errIsTerminal) {
        m_err << line << '\n' << std::flush;
        return;
    }
    const std::size_t length = TextUtil::Utf16Length(line);
    m_err << '\r' << line;
    // Blanks the rest of a longer previous line: after 80 units, a line of 72 gets 8 spaces.
    // Lengths are UTF-16 units, not UTF-8 bytes.
    if (length < m_lastConsoleLength) m_err << std::string(m_lastConsoleLength - length, ' ');
    m_err << std::flush;
    m_lastConsoleLength = length;
}

// The order of the tests matters: an empty report after one with bytes goes first, then an
// identical line, then the totals, and the processed bytes only break a tie. After a final of
// 2048/2048, a total of 4096 is written, while 1024/2048 is not.
bool SaveProgressReporter::ShouldSuppressRedirectedFinal(std::int64_t processed, std::int64_t total,
                                                         const std::string& line) const {
    if (!m_finalWritten) return false;
    if (processed <= 0 && total <= 0 && m_lastFinalTotalBytes > 0) return true;
    if (line == m_lastFinalLine) return true;
    if (total > m_lastFinalTotalBytes) return false;
    if (total < m_lastFinalTotalBytes) return true;
    return processed <= m_lastFinalProcessedBytes;
}

} // namespace kavel::cli
