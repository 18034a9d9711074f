#pragma once
// Maps an error to an exit code by its kind and its message.

#include <exception>
#include <string_view>

namespace kavel::cli {

class CliExitCodeClassifier {
public:
    // 1 for a machine that ran out of something (ResourceFailure); 4 for a file-not-found or
    // directory-not-found error; otherwise FromMessage(what(), defaultCode).
    static int FromException(const std::exception& error, int defaultCode);
    // 5 for a safety-blocked message, else 4 for a not-found message, else defaultCode.
    static int FromMessage(std::string_view message, int defaultCode);
    // Substring tests, ignoring case; false for a blank message.
    static bool IsSafetyBlockedMessage(std::string_view message);
    static bool IsNotFoundMessage(std::string_view message);
};

} // namespace kavel::cli
