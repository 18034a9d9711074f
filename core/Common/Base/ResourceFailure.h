#pragma once
// The one place that tells a failure of the machine a run stands on (memory, open files, disk space,
// threads) from every other error, and words it for the user: what ran out and what kavel was
// doing, "<what ran out> while <doing> '<subject>'.", never a type name of the C++ library. Every
// message that reaches the user passes here; the check rule (CheckErrors) and the exit codes go by
// its kinds. A failure once worded is a ResourceExhaustedError.

#include <exception>
#include <string>
#include <string_view>

namespace kavel {

class ResourceFailure {
public:
    // What ran out.
    enum class Kind {
        None,         // no resource failure
        Memory,       // std::bad_alloc, ENOMEM, SQLite's out of memory
        OpenFiles,    // EMFILE, ENFILE (also when SQLite could not open a file for it)
        DiskFull,     // DiskFullError, ENOSPC, EDQUOT, SQLite's full disk
        SystemLimit,  // another limit of the system: EAGAIN, ENOBUFS
        ThreadStart,  // a thread that could not be started (ThreadStartError; std::system_error EAGAIN, as std::thread raises)
        Named,        // a ResourceExhaustedError: already worded
    };

    // The kind of error; an AggregateError is of the kind of its first inner error that is a
    // resource failure, and an error that wraps its cause (std::throw_with_nested) of the cause's.
    static Kind KindOf(const std::exception& error) noexcept;
    // The kind of a system error number (ENOMEM, EMFILE, ENOSPC, ...); None for any other.
    static Kind KindOfErrno(int errorNumber) noexcept;
    static bool IsResourceFailure(const std::exception& error) noexcept { return KindOf(error) != Kind::None; }

    // The message for error, raised while doing (a phrase such as "saving 'a/b.bin'" or "collecting
    // garbage"), one line:
    //   memory:        "Out of memory while <doing>."
    //   open files:    "Too many open files while <doing>." ("Too many open files in the system" for
    //                  ENFILE)
    //   a full disk:   "The disk is full while <doing>."
    //   other limits:  "<the system's words> while <doing>."
    //                  each + " ('<path>')" before the full stop when an IoError names one;
    //                  a SqliteError's own text, which names the database and the cause, for all
    //                  but memory;
    //   thread start:  "Could not start a worker thread (<the system's words>)."
    //   named:         its own message (the innermost doing was named where it happened)
    //   any other error of kavel: its own message, unchanged;
    //   any other error of the system (std::system_error): "<the system's words> while <doing>.";
    //   any other error of the C++ library (a fault of the program): "Internal error while <doing>."
    //   with the library's text in brackets when it names no type.
    static std::string Describe(const std::exception& error, std::string_view doing);
    // Describe with doing + " '" + subject + "'": "Out of memory while hashing 'a/b.bin'.".
    static std::string Describe(const std::exception& error, std::string_view doing, std::string_view subject);
    // The same for an exception_ptr; an object that is no exception is "Internal error while <doing>.".
    static std::string Describe(const std::exception_ptr& error, std::string_view doing);
    // The same where nobody knows what was being done (an error listed inside another's message):
    // "Out of memory.", "Too many open files ('<path>').", "Internal error.".
    static std::string Describe(const std::exception& error);

    // error itself, or, when it is a resource failure not named yet, a ResourceExhaustedError that
    // names it with doing. For a worker that keeps its errors to raise them later.
    static std::exception_ptr Named(const std::exception_ptr& error, std::string_view doing);
    // Inside a catch block: raises the current exception again, named with doing (Named).
    [[noreturn]] static void RethrowNamed(std::string_view doing);
};

} // namespace kavel
