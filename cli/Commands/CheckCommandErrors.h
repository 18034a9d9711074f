#pragma once
// How 'kavel verify' and 'kavel validate' end on an error that did not become a result. A cancel
// is exit 130 with the command's own line, wherever it comes; a failure of the machine is exit 1
// with its cause (CheckErrors): neither is ever a failed check (exit 6).

#include <exception>
#include <iosfwd>
#include <string_view>

#include "core/Common/Base/Cancellation.h"

namespace kavel::cli {

class CheckCommandErrors {
public:
    // While the snapshot is resolved: a cancellation writes canceledLine (exit 130); a failure of
    // the machine "Error: <cause> while resolving '<selector>'." (exit 1); any other error its
    // classified error line (CommandConventions::WriteClassifiedError).
    static int WriteResolutionError(std::ostream& err, const std::exception& error, const CancellationToken& token,
                                    std::string_view canceledLine, std::string_view selector);

    // While the check runs, after an empty line that ends the progress line: a cancellation writes
    // canceledLine (exit 130); a manifest database that SQLite found damaged "Error: The manifest
    // database is damaged (<SQLite's text>)." (exit 6: what the check read was wrong); anything else
    // "Error: " + ResourceFailure::Describe(error, doing, subject) (exit 1).
    static int WriteCheckError(std::ostream& err, const std::exception& error, const CancellationToken& token,
                               std::string_view canceledLine, std::string_view doing, std::string_view subject);
};

} // namespace kavel::cli
