#include "core/Features/Diff/DiffFileProgressReporter.h"

#include <utility>

namespace kavel {

DiffFileProgressReporter::DiffFileProgressReporter(DiffFileProgressSink sink)
    : m_sink(std::move(sink)), m_start(std::chrono::steady_clock::now()) {}

void DiffFileProgressReporter::Report(const DiffFileProgress& value, bool force) {
    if (!m_sink) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
    if (!force && m_lastForwardedMs >= 0 && now - m_lastForwardedMs < kIntervalMs) return;
    m_lastForwardedMs = now;
    m_sink(value);
}

} // namespace kavel
