#pragma once
// An error of a diff side or path that the user can fix (a malformed side, a path given where a side
// was expected, no manifest database, an unfinished snapshot, a path that leaves the workspace). Its
// message is shown to the user unchanged; the single-file comparisons turn it into an error result.

#include <string>

#include "core/Common/Base/Errors.h"

namespace kavel {

class DiffVariantUserException : public KavelError {
public:
    explicit DiffVariantUserException(const std::string& message) : KavelError(message) {}
};

} // namespace kavel
