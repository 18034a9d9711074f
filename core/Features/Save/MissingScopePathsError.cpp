/*
 * Builds an error whose message joins its lines.
 */
#include "core/Features/Save/MissingScopePathsError.h"

namespace kavel {

namespace {

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string joined;
    for (const auto& line : lines) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    return joined;
}

} // namespace

// The base is initialised before m_lines, so JoinLines reads the lines before they are moved away.
MissingScopePathsError::MissingScopePathsError(std::vector<std::string> lines)
    : InvalidOperationError(JoinLines(lines)), m_lines(std::move(lines)) {}

} // namespace kavel
