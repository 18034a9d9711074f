/*
 * Turns an exception caught by a check command into one error text and an exit code. Both methods
 * ask CheckErrors::Classify about a cancellation first, so a canceled run ends the same way
 * whatever exception brought the news. They differ in what comes next, because a damaged database
 * counts as a check result only while the check itself runs.
 */
#include "cli/Commands/CheckCommandErrors.h"

#include <ostream>

#include "cli/CommandConventions.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/CheckErrors.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"

namespace kavel::cli {

int CheckCommandErrors::WriteResolutionError(std::ostream& err, const std::exception& error,
                                             const CancellationToken& token, std::string_view canceledLine,
                                             std::string_view selector) {
    const auto kind = CheckErrors::Classify(error, token);
    if (kind == CheckErrors::Kind::Canceled) {
        err << canceledLine << '\n';
        return ExitCodes::kCanceled;
    }
    // Both conditions are needed: a run failure that is not a resource failure still goes to the
    // classified error line below.
    if (kind == CheckErrors::Kind::RunFailure && ResourceFailure::IsResourceFailure(error)) {
        CommandConventions::WriteError(err, ResourceFailure::Describe(error, "resolving", selector));
        return ExitCodes::kFailure;
    }
    return CommandConventions::WriteClassifiedError(err, error, "resolving the snapshot");
}

int CheckCommandErrors::WriteCheckError(std::ostream& err, const std::exception& error, const CancellationToken& token,
                                        std::string_view canceledLine, std::string_view doing,
                                        std::string_view subject) {
    err << '\n';
    if (CheckErrors::Classify(error, token) == CheckErrors::Kind::Canceled) {
        err << canceledLine << '\n';
        return ExitCodes::kCanceled;
    }
    // The cast gives null for other error types, so IsCorrupt is asked only of an SQLite error.
    // Other SQLite errors fall through to exit 1.
    if (const auto* sqlite = dynamic_cast<const SqliteError*>(&error); sqlite && sqlite->IsCorrupt()) {
        // A page SQLite cannot read is what a check looks for: a failed check.
        CommandConventions::WriteError(err, "The manifest database is damaged (" + sqlite->SqliteMessage() + ").");
        return ExitCodes::kCheckFailed;
    }
    CommandConventions::WriteError(err, ResourceFailure::Describe(error, doing, subject));
    return ExitCodes::kFailure;
}

} // namespace kavel::cli
