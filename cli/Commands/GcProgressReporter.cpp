/*
 * Turns the collection's progress values into one terminal line that is overwritten in place.
 * Report stores the latest counters and phase, PhaseText builds the text from them, and
 * MaybeRender decides whether enough time has passed to draw it. The order inside Report matters:
 * counters are replaced before the phase, so a closing line shows the old phase's text with the
 * newest counts.
 */
#include "cli/Commands/GcProgressReporter.h"

#include <algorithm>
#include <ostream>

#include "cli/Commands/ElapsedClock.h"
#include "core/Common/Text/SizeFormatter.h"

namespace kavel::cli {

namespace {
constexpr std::int64_t kThrottleMilliseconds = 200;
}

GcProgressReporter::GcProgressReporter(std::ostream& err, bool errIsTerminal,
                                       std::function<std::int64_t()> elapsedMilliseconds)
    : m_line(err, errIsTerminal), m_elapsed(std::move(elapsedMilliseconds)) {
    // Calling an empty std::function would throw, so a clock is always put in place here.
    if (!m_elapsed) m_elapsed = MillisecondsSinceNow();
}

std::string GcProgressReporter::FormatAmount(std::int64_t bytes) {
    const auto scaled = SizeFormatter::ScaleBytesRange(bytes, bytes);
    return SizeFormatter::FormatOneDecimal(scaled.Done) + " " + scaled.Unit;
}

// Limits are exclusive: 1023 stays in B, while 1024 gives KiB with divisor 1024. A negative number
// falls into B.
std::pair<std::string, double> GcProgressReporter::ChooseScale(std::int64_t n) {
    const double v = static_cast<double>(n);
    if (v < 1024.0) return {"B", 1.0};
    if (v < 1048576.0) return {"KiB", 1024.0};
    if (v < 1073741824.0) return {"MiB", 1048576.0};
    if (v < 1099511627776.0) return {"GiB", 1073741824.0};
    return {"TiB", 1099511627776.0};
}

// For example 512 of 2048 gives "0.5/2.0 KiB (25.0%)".
std::string GcProgressReporter::FormatBytesProgress(std::int64_t done, std::int64_t total) {
    done = std::max<std::int64_t>(done, 0);
    if (total <= 0) {
        const auto [unit, divisor] = ChooseScale(done);
        return SizeFormatter::FormatOneDecimal(static_cast<double>(done) / divisor) + " " + unit;
    }
    // Scaling by the larger number gives both amounts one unit, even when done has passed total;
    // the percentage is then held at 100.
    const auto [unit, divisor] = ChooseScale(std::max(done, total));
    const double percent = std::clamp(static_cast<double>(done) * 100.0 / static_cast<double>(total), 0.0, 100.0);
    return SizeFormatter::FormatOneDecimal(static_cast<double>(done) / divisor) + "/" +
           SizeFormatter::FormatOneDecimal(static_cast<double>(total) / divisor) + " " + unit + " (" +
           SizeFormatter::FormatOneDecimal(percent) + "%)";
}

std::string GcProgressReporter::PhaseText() const {
    const GcProgress& c = m_counters;
    switch (m_phase) {
    case 0: return "GC... starting...";
    case 1:
        return "GC... scanning manifests...  done " + std::to_string(c.ManifestsScanned) + "  chunks " +
               std::to_string(c.ManifestScanItems) + "  " +
               FormatBytesProgress(c.ManifestScanBytesDone, c.ManifestScanBytesTotal);
    case 2:
        return "GC... scanning cas...  done " + std::to_string(c.CasObjectsScanned) + "  garbage " +
               std::to_string(c.GarbageObjects) + "  " + FormatAmount(c.CasBytesScanned);
    case 3:
        return "GC... analyzing...  garbage " + std::to_string(c.GarbageObjects) + "  " + FormatAmount(c.GarbageBytes);
    case 4:
        return "GC... deleting cas...  done " + std::to_string(c.DeletedObjects) + "/" + std::to_string(c.GarbageObjects) +
               "  " + FormatAmount(c.DeletedBytes);
    case 5: return "GC... maintaining cache db...";
    default: return {};
    }
}

void GcProgressReporter::Report(const GcProgress& value) {
    m_counters = value;
    // Phase 6 has no text of its own. Its counters are kept but m_phase stays, so FinishLine(true)
    // can still draw the last phase with final counts.
    if (value.Phase == 6) return;
    const bool changed = value.Phase != m_phase;
    // m_phase still names the phase that ended, so this draws its last text.
    if (changed && m_line.IsLineOpen()) {
        m_line.WriteOverwrite(PhaseText());
        m_line.FinishLine();
        m_lastRender = -1;
    }
    m_phase = value.Phase;
    MaybeRender(changed);
}

// With the last drawing at 1000 ms, a call at 1150 is dropped and one at 1200 draws. A negative
// m_lastRender means nothing holds the next drawing back.
void GcProgressReporter::MaybeRender(bool force) {
    const std::int64_t now = m_elapsed();
    if (!force && m_lastRender >= 0 && now - m_lastRender < kThrottleMilliseconds) return;
    m_lastRender = now;
    const std::string text = PhaseText();
    if (!text.empty()) m_line.WriteOverwrite(text);
}

void GcProgressReporter::FinishLine(bool render) {
    if (render) MaybeRender(true);
    m_line.FinishLine();
}

} // namespace kavel::cli
