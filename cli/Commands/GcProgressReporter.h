#pragma once
// The gc command's progress line: one text per phase of the collection, drawn at most once per
// 200 ms and at once on a phase change, when the line of the phase that ended is drawn once more
// with its final counts and closed. Called from the service's one progress thread, and by the
// command only after the service has returned: no lock.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>

#include "cli/Commands/UncutProgressLine.h"
#include "core/Features/Gc/GcProgress.h"

namespace kavel::cli {

class GcProgressReporter {
public:
    // elapsedMilliseconds: the throttle's clock (a steady clock from construction when empty).
    GcProgressReporter(std::ostream& err, bool errIsTerminal, std::function<std::int64_t()> elapsedMilliseconds = {});

    void Report(const GcProgress& value);
    void MaybeRender(bool force);
    // When render is set, draws the current phase once more; then ends an open line.
    void FinishLine(bool render);

    // The text of the current phase.
    std::string PhaseText() const;
    // "done/total unit (p%)", or one amount when total is 0 or less.
    static std::string FormatBytesProgress(std::int64_t done, std::int64_t total);
    // The unit for n and its size in bytes: B, KiB, MiB, GiB or TiB.
    static std::pair<std::string, double> ChooseScale(std::int64_t n);
    // x as "<n.n> <unit>".
    static std::string FormatAmount(std::int64_t bytes);

private:
    UncutProgressLine m_line;
    std::function<std::int64_t()> m_elapsed;
    std::int64_t m_lastRender = -1;
    GcProgress m_counters;
    std::int32_t m_phase = 0;
};

} // namespace kavel::cli
