#pragma once
// Errors of the snapshot history: a workspace whose history cannot be read, and a snapshot that is
// not part of the history.

#include <string>

#include "core/Common/Base/Errors.h"

namespace kavel {

class KavelHistoryException : public KavelError {
public:
    explicit KavelHistoryException(const std::string& message) : KavelError(message) {}
};

class KavelHistoryNotFoundException : public KavelHistoryException {
public:
    explicit KavelHistoryNotFoundException(const std::string& message) : KavelHistoryException(message) {}
};

} // namespace kavel
