#pragma once
// The rule by which a check (verify, validate) counts an error it met: only what it read and found
// wrong is a finding of the check. A cancellation ends the check as canceled; a failure of the
// machine (memory, open files, threads, disk space: ResourceFailure), a database that could not be
// opened or read for any cause but damage, and any error that is not of a kind that tells of data
// ends it as failed, with no verdict on what it did not read. A read that permissions refuse is
// such a failure too: the data was not read, so nothing was found wrong with it. Every check
// (verify, validate, repair's clean check, shard loads and rebuilds) passes its errors through here.

#include <string_view>

#include "core/Common/Base/Cancellation.h"

namespace kavel {

class CheckErrors {
public:
    enum class Kind { Finding, Canceled, RunFailure };

    // Canceled whenever token is cancelled, whatever the error (a cancel also ends reads and
    // closes channels); else as the rule above says.
    static Kind Classify(const std::exception& error, const CancellationToken& token);

    // Only inside a catch handler. Returns when the error being handled is a finding (the check
    // records it); otherwise throws: OperationCanceledError for a cancellation, a
    // ResourceExhaustedError for a failure of the run (its text ResourceFailure::Describe(error, doing,
    // subject); one already raised as such is raised again as it is).
    static void RethrowUnlessFinding(const CancellationToken& token, std::string_view doing, std::string_view subject);
};

} // namespace kavel
