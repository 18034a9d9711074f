#pragma once
// Shared helpers for the test suites: temporary folders, small file helpers, and running the
// real kavel program end to end.

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavel::test {

// A fresh folder under the temporary folder, removed (with everything in it) on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    // Path joined with a relative name.
    std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

private:
    std::string m_path;
};

// Creates parent folders as needed and writes bytes.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Removes a file or a folder tree (never following links).
void RemoveTree(const std::string& path);
// Random bytes from a fixed seed.
std::string RandomBytes(std::size_t size, std::uint32_t seed);
// Creates a folder below base (made with it) whose path has exactly bytes bytes, in names of at
// most 99 bytes, and returns its path.
std::string MakeFolderOfLength(const std::string& base, std::size_t bytes);
// Runs body on a thread of its own whose stack holds stackBytes, waits for it and throws what body
// threw: a walk that recursed once per level would overflow such a stack instead of returning.
void RunOnStackOf(std::size_t stackBytes, const std::function<void()>& body);
// A thread stack far below the usual 8 MiB, and still wide for a walk that does not recurse.
inline constexpr std::size_t kSmallStack = 256 * 1024;
// The extended attributes of the entry at path (a link not followed), name to value; empty when it
// has none or cannot be read.
std::map<std::string, std::string> ExtendedAttributes(const std::string& path);
// Sets one extended attribute of the entry at path (a link not followed); false when refused.
bool SetExtendedAttribute(const std::string& path, const std::string& name, const std::string& value);
// Whether a run whose XDG_DATA_HOME was dataHome wrote a crash report (dataHome/kavel/crash holds
// an entry).
bool AnyCrashReport(const std::string& dataHome);
// Whether this suite, and so the kavel it runs, is built with ThreadSanitizer or AddressSanitizer
// (scripts/test-sanitizers): their runtimes keep terabytes of address space of their own, so a test
// that limits the address space (ulimit -v) cannot run there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
// Why such a test skips there.
inline constexpr const char* kAddressSpaceLimitUnderSanitizer =
    "a sanitizer's runtime cannot start under an address-space limit (ulimit -v)";
// The calling thread's id in the kernel.
int CurrentThreadId();
// Whether the thread tid of this process sleeps in the kernel (waits for a lock, a condition or a
// latch): how a test learns, without a fixed sleep, that a thread that does nothing else waits.
bool ThreadSleeps(int tid);

struct RunResult {
    int exitCode = -1;                   // 128 + the signal when one ended the program, as a shell says
    std::optional<int> signal;           // the signal that ended the program, if one did
    bool timedOut = false;               // it was killed (SIGKILL) for running past RunOptions::timeoutSeconds
    std::string out;
    std::string err;
    double seconds = 0;        // from the start to the end of the program
    double cpuSeconds = 0;     // the program's user and system time (other processes' load does not stretch it)
    long peakResidentKb = 0;   // the program's largest resident set, in KiB
    std::optional<double> secondsAfterSignal;  // from the signal of RunOptions::terminateWhen to the end
};

// Where the program's standard output goes.
enum class StdoutTarget {
    Pipe,        // a pipe the test reads into RunResult::out
    Closed,      // no descriptor 1 at all (a shell's >&-)
    DiskFull,    // /dev/full: every write fails with ENOSPC
    ClosedPipe,  // a pipe whose reading end is already closed: every write fails with EPIPE
};

struct RunOptions {
    std::string cwd;                                   // empty: the current folder
    std::optional<std::string> stdinText;              // nothing: standard input is /dev/null (or see cancelLineWhen)
    StdoutTarget stdoutTarget = StdoutTarget::Pipe;
    std::map<std::string, std::string> env;            // added to (or replacing) the inherited ones
    int timeoutSeconds = 300;
    // Asked while the program runs (at least every 10 ms) with its standard error so far and its
    // process id: once it answers true, the program gets terminateSignal. Not asked after the
    // program ended.
    std::function<bool(const std::string& err, int pid)> terminateWhen;
    // SIGTERM (a cancellation) by default; SIGKILL ends the program at once, as kill -9 does.
    int terminateSignal = SIGTERM;
    // Runs the program as the unprivileged user "nobody" (user and group 65534, no other groups);
    // the exit code is 126 when this process may not switch to it.
    bool unprivileged = false;
    // Asked like terminateWhen: once it answers true, the line "cancel" goes to the program's
    // standard input, which stays open until then (after stdinText, when given).
    std::function<bool(const std::string& err, int pid)> cancelLineWhen;
};

// Runs a program with arguments and collects its exit code and both output streams.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});
// Runs the kavel program built with this test suite. XDG_DATA_HOME points into a private folder
// unless the options set it, and so does CompactExecutor::kChangeTimeAgeVariable, to an hour: only
// the last-write time then decides whether a save may cache a file.
RunResult RunKavel(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs a shell command line (bash -c) in cwd.
RunResult RunShell(const std::string& commandLine, const std::string& cwd = {});
// The path of the kavel binary under test.
std::string KavelBinary();

} // namespace kavel::test
