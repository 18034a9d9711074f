#pragma once
// The line of a run that ran out of memory before it could word its failure: made once, at the
// start of the run, in a buffer of its own, so that writing it needs no memory.

#include <string_view>

namespace kavel::cli {

class OutOfMemoryLine {
public:
    // Words the line for the command word (none when the run has no arguments): "Out of memory
    // while running 'kavel <word>'.", as the host words any memory failure of the run. A word too
    // long for the buffer is cut. Never allocates; call it before anything else of the run.
    static void Prepare(const char* commandWord) noexcept;
    // The line, without "Error: " and the line break (empty before Prepare).
    static std::string_view Text() noexcept;
    // Writes "Error: " and the line to standard error, without allocating; once in a run (a later
    // call writes nothing).
    static void Write() noexcept;
    // Whether Write ran: the run ran out of memory.
    static bool Written() noexcept;
};

} // namespace kavel::cli
