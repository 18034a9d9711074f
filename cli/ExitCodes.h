#pragma once
// The exit codes of kavel: the contract with the desktop program, which decides its result
// messages by them.

namespace kavel::cli {

struct ExitCodes {
    static constexpr int kSuccess = 0;        // success; help and usage output
    static constexpr int kFailure = 1;        // default for caught errors
    static constexpr int kUsage = 2;          // missing or malformed arguments, unknown command word
    static constexpr int kLockHeld = 3;       // the repository lock is held by another process
    static constexpr int kNotFound = 4;       // not a workspace; unknown snapshot, space or path
    static constexpr int kSafetyBlocked = 5;  // a path outside the workspace or under .kavel
    static constexpr int kCheckFailed = 6;    // a check found problems
    static constexpr int kFatal = 99;         // an error escaped a command; a crash report was written
    static constexpr int kCanceled = 130;     // Ctrl+C or a cancel line on standard input
    static constexpr int kBrokenPipe = 141;   // standard output's reader went away (128 + SIGPIPE, as a shell says)
};

} // namespace kavel::cli
