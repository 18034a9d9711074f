#pragma once
// The refusal of a scoped save whose scopes neither the working folder nor the base snapshot holds.

#include <string>
#include <vector>

#include "core/Common/Base/Errors.h"

namespace kavel {

// One line per path, to be printed each on its own line (what() joins them with line breaks).
class MissingScopePathsError : public InvalidOperationError {
public:
    explicit MissingScopePathsError(std::vector<std::string> lines);
    const std::vector<std::string>& Lines() const noexcept { return m_lines; }

private:
    std::vector<std::string> m_lines;
};

} // namespace kavel
