#pragma once
// Pieces the one-file diff commands (diff-file, diff-text) share: taking the refs and the path
// from the positional arguments, and the byte counts of a progress line.

#include <cstdint>
#include <string>
#include <vector>

namespace kavel::cli {

// Takes "<left-ref> <right-ref> <path>" or "<left-ref> <right-ref> -- <path>" from the positional
// arguments; false (nothing assigned) for any other shape.
bool TryTakeRefsAndPath(const std::vector<std::string>& positionals, std::string& leftRef, std::string& rightRef,
                        std::string& path);

// " <current> / <total>" in readable sizes, or nothing while both are 0.
std::string FormatProgressBytes(std::int64_t currentBytes, std::int64_t totalBytes);

} // namespace kavel::cli
