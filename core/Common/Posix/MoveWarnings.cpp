/*
 * Builds warning text without touching shared state, and collects finished lines under one mutex
 * until a caller takes them.
 */
#include "core/Common/Posix/MoveWarnings.h"

#include <utility>

namespace kavel::posix {

std::string MoveWarnings::FormatLine(const std::string& from, const std::string& to,
                                     const std::vector<std::string>& items) {
    std::string line = "Warning: Moving '" + from + "' to '" + to + "' could not keep ";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) line += ", ";
        line += items[i];
    }
    return line + ".";
}

void MoveWarnings::Add(std::string line) {
    const std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
}

std::vector<std::string> MoveWarnings::Take() {
    const std::lock_guard lock(m_mutex);
    // Swapping in an empty list under the lock means each line is handed out once, none lost
    // between.
    return std::exchange(m_lines, {});
}

} // namespace kavel::posix
