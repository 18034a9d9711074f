#pragma once
// The one place that words a failure of the machine (memory, open files, threads) for the user:
// what ran out and what kavel was doing, never a type name of the C++ library.

#include <exception>
#include <string>
#include <string_view>

namespace kavel {

class ResourceFailure {
public:
    // What ran out.
    enum class Kind {
        None,         // no resource failure
        Memory,       // std::bad_alloc, ENOMEM
        OpenFiles,    // EMFILE, ENFILE
        ThreadStart,  // a thread that could not be started (ThreadStartError; std::system_error EAGAIN, as std::thread raises)
        Named,        // a ResourceExhaustedError: already worded
    };

    // The kind of error; an AggregateError is of the kind of its first inner error that is a
    // resource failure. A SqliteError is None: its own text names the cause ("(out of memory)").
    static Kind KindOf(const std::exception& error) noexcept;
    static bool IsResourceFailure(const std::exception& error) noexcept { return KindOf(error) != Kind::None; }

    // The message for error, raised while doing (a phrase such as "saving 'a/b.bin'" or "collecting
    // garbage"), one line:
    //   memory:        "Out of memory while <doing>."
    //   open files:    "Too many open files while <doing>." (+ " ('<path>')" when an IoError names one)
    //   thread start:  "Could not start a worker thread (<the system's words>)."
    //   named:         its own message (the innermost doing was named where it happened)
    //   any other error of kavel: its own message, unchanged;
    //   any other error of the system (std::system_error): "<the system's words> while <doing>.";
    //   any other error of the C++ library (a fault of the program): "Internal error while <doing>."
    //   with the library's text in brackets when it names no type.
    static std::string Describe(const std::exception& error, std::string_view doing);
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
