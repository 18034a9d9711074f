#include "core/Features/Diff/DiffTextProgressReporter.h"

#include <utility>

namespace kavel {

DiffTextProgressReporter::DiffTextProgressReporter(DiffTextProgressSink sink)
    : m_sink(std::move(sink)), m_start(std::chrono::steady_clock::now()) {}

void DiffTextProgressReporter::Report(const DiffTextProgress& value, bool force) {
    if (!m_sink) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
    if (!force && m_lastForwardedMs >= 0 && now - m_lastForwardedMs < kIntervalMs) return;
    m_lastForwardedMs = now;
    m_sink(value);
}

} // namespace kavel
