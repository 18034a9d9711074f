#pragma once
// Failures of the machine a run stands on (memory, open files, threads, disk space), as opposed to
// failures of the data it reads, and the words a check names them with. Memory, open files and
// threads are told apart as ResourceFailure tells them; a check also counts a full disk, SQLite's
// out of memory and the system's EAGAIN and ENOBUFS. A failure once worded is a
// ResourceExhaustedError.

#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Errors.h"

namespace kavel {

class MachineFailure {
public:
    // What ran out, as the start of a sentence, when error is such a failure: "Out of memory"
    // (std::bad_alloc, ENOMEM, SQLite's out of memory), "Too many open files" (EMFILE), "Too many
    // open files in the system" (ENFILE), "The disk is full" (ENOSPC, EDQUOT), "Could not start a
    // worker thread (<the system's words>)" (std::system_error, which only a thread start raises
    // here), and the system's words of EAGAIN and ENOBUFS. None for any other error, a
    // ResourceExhaustedError included (its text is already whole).
    static std::optional<std::string> CauseOf(const std::exception& error);

    // "<cause> while <doing> '<subject>'." when CauseOf names the cause ("Could not start a worker
    // thread (<the system's words>)." alone for a thread); else error's own text.
    static std::string Describe(const std::exception& error, std::string_view doing, std::string_view subject);
};

} // namespace kavel
