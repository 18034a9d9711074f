#include "cli/Commands/RepairProgressReporter.h"

#include <algorithm>
#include <ostream>

#include "core/Common/Text/SizeFormatter.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel::cli {

RepairProgressReporter::RepairProgressReporter(std::ostream& err, bool errIsTerminal, std::string label)
    : m_err(err), m_errIsTerminal(errIsTerminal), m_label(TextUtil::IsBlank(label) ? "repair" : std::move(label)) {}

std::int64_t RepairProgressReporter::ElapsedMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_started).count();
}

void RepairProgressReporter::Report(const RepairProgress& value) {
    std::lock_guard lock(m_mutex);
    m_last = value;
    const bool isFinal = value.IsFinal || value.Stage == RepairProgressStage::Completed;
    const auto now = ElapsedMilliseconds();
    if (!isFinal && m_lastWriteMs >= 0 && now - m_lastWriteMs < kThrottleMilliseconds) return;
    m_lastWriteMs = now;
    WriteProgress(BuildLine(value));
}

void RepairProgressReporter::FinishLine(bool writeLast) {
    std::lock_guard lock(m_mutex);
    if (writeLast && m_last) {
        auto line = BuildLine(*m_last);
        if (line != m_lastLine) WriteProgress(line);
    }
    if (m_lineOpen && m_errIsTerminal) m_err << '\n';
    m_err.flush();
    m_lineOpen = false;
    m_lastLength = 0;
    m_lastLine.reset();
}

std::string RepairProgressReporter::BuildLine(const RepairProgress& value) const {
    // Worded by the repair services, it may name a file: quoted as a whole by the message rule.
    const std::string text = TerminalText::QuoteMessage(value.DisplayText());
    const std::string units = BuildUnits(value);
    return units.empty() ? m_label + ": " + text : m_label + ": " + text + " " + units;
}

std::string RepairProgressReporter::BuildUnits(const RepairProgress& value) {
    std::string parts;
    if (value.Total > 0) {
        parts = std::to_string(value.Current) + "/" + std::to_string(value.Total);
    } else if (value.Current > 0) {
        parts = std::to_string(value.Current);
    }
    std::string bytes;
    if (value.TotalBytes > 0) {
        bytes = FormatBytesProgress(value.CurrentBytes, value.TotalBytes);
    } else if (value.CurrentBytes > 0) {
        bytes = SizeFormatter::FormatBytes(value.CurrentBytes);
    }
    if (!bytes.empty()) parts = parts.empty() ? bytes : parts + ", " + bytes;
    return parts.empty() ? std::string() : "(" + parts + ")";
}

std::string RepairProgressReporter::FormatBytesProgress(std::int64_t done, std::int64_t total) {
    done = std::max<std::int64_t>(done, 0);
    total = std::max<std::int64_t>(total, 0);
    double percent = total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 0.0;
    percent = std::clamp(percent, 0.0, 100.0);
    return SizeFormatter::FormatBytes(done) + "/" + SizeFormatter::FormatBytes(total) + " " +
           SizeFormatter::FormatOneDecimal(percent) + "%";
}

void RepairProgressReporter::WriteProgress(const std::string& line) {
    m_lastLine = line;
    if (!m_errIsTerminal) {
        m_err << line << '\n';
        m_err.flush();
        m_lineOpen = true;
        m_lastLength = 0;
        return;
    }
    m_err << '\r' << line;
    if (m_lastLength > line.size()) m_err << std::string(m_lastLength - line.size(), ' ');
    m_err.flush();
    m_lastLength = line.size();
    m_lineOpen = true;
}

} // namespace kavel::cli
