#pragma once
// Failures of the machine a run stands on (memory, open files, threads, disk space), as opposed to
// failures of the data it reads, and the words that name them.

#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Errors.h"

namespace kavel {

// A run that stopped for want of something the machine gives, not for anything wrong in what it
// read. what() is the whole sentence, e.g. "Out of memory while hashing 'blobs/b06.bin'.".
class MachineFailureError : public KavelError {
public:
    explicit MachineFailureError(const std::string& message) : KavelError(message) {}
};

class MachineFailure {
public:
    // What ran out, as the start of a sentence, when error is such a failure: "Out of memory"
    // (std::bad_alloc, ENOMEM, SQLite's out of memory), "Too many open files" (EMFILE), "Too many
    // open files in the system" (ENFILE), "The disk is full" (ENOSPC, EDQUOT), "Could not start a
    // worker thread (<the system's words>)" (std::system_error, which only a thread start raises
    // here), and the system's words of EAGAIN and ENOBUFS. None for any other error, a
    // MachineFailureError included (its text is already whole).
    static std::optional<std::string> CauseOf(const std::exception& error);

    // "<cause> while <doing> '<subject>'." when CauseOf names the cause; else error's own text.
    static std::string Describe(const std::exception& error, std::string_view doing, std::string_view subject);
};

} // namespace kavel
