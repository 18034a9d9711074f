#pragma once
// The one limit that all path lists of a diff share: a path is listed while fewer paths than the
// limit have been listed over all lists (a negative limit: no limit). The first path that does not
// fit marks the lists truncated, and nothing is listed after it.

#include <cstdint>
#include <string>

#include "core/Features/Diff/IPathSink.h"

namespace kavel {

class DiffListLimit {
public:
    explicit DiffListLimit(std::int64_t limit) noexcept : m_limit(limit) {}

    // Adds path to list unless the lists are off (list null) or the limit is reached.
    void TryAdd(IPathSink* list, const std::string& path) {
        if (!list || m_truncated) return;
        if (m_limit >= 0 && m_listed >= m_limit) {
            m_truncated = true;
            return;
        }
        list->AddItem(path);
        ++m_listed;
    }

    bool Truncated() const noexcept { return m_truncated; }

private:
    std::int64_t m_limit;
    std::int64_t m_listed = 0;
    bool m_truncated = false;
};

} // namespace kavel
