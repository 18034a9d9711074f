/*
 * Passes progress values to the sink at a limited rate.
 */
#include "core/Features/Diff/DiffTextProgressReporter.h"

#include <utility>

namespace kavel {

DiffTextProgressReporter::DiffTextProgressReporter(DiffTextProgressSink sink)
    : m_sink(std::move(sink)) {}

void DiffTextProgressReporter::Report(const DiffTextProgress& value, bool force) {
    // Calling an empty std::function would throw std::bad_function_call.
    if (!m_sink) return;
    if (!m_throttle.TryPass(force)) return;
    m_sink(value);
}

} // namespace kavel
