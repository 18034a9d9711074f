/*
 * Forwards progress values to a sink: without one it returns before touching the throttle,
 * otherwise TryPass decides.
 */
#include "core/Features/Diff/DiffFileProgressReporter.h"

#include <utility>

namespace kavel {

DiffFileProgressReporter::DiffFileProgressReporter(DiffFileProgressSink sink)
    : m_sink(std::move(sink)) {}

void DiffFileProgressReporter::Report(const DiffFileProgress& value, bool force) {
    if (!m_sink) return;
    if (!m_throttle.TryPass(force)) return;
    m_sink(value);
}

} // namespace kavel
