#pragma once
// Helpers the tests of the one-file diff commands share.

#include <string>

namespace kavel::test {

// The lines of err that do not start with prefix (a command's progress lines), each ending in '\n'.
inline std::string StderrLinesWithout(const std::string& err, const std::string& prefix) {
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(start, end - start);
        if (!line.starts_with(prefix)) kept += line + "\n";
        start = end + 1;
    }
    return kept;
}

} // namespace kavel::test
