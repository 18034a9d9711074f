#include "cli/CrashReporter.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <thread>
#include <unistd.h>

#include "cli/ExitCodes.h"
#include "cli/OutOfMemoryLine.h"
#include "cli/Program.h"
#include "core/Common/Fs/CrashReport.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"

namespace kavel::cli {

namespace {

constexpr std::string_view kCrashPrefix = "crash-cli-";

// Writes text to standard error as it is, without allocating.
void WriteRaw(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(2, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// Whether memory ran out: an allocation of the size of a small exception fails now.
bool MemoryRanOut() noexcept {
    void* probe = std::malloc(256);
    std::free(probe);
    return probe == nullptr;
}

// Its line first, written without allocating: where memory ran out (a std::bad_alloc that nothing
// caught, or a throw that found no memory for its exception) the line made at the start, and the
// run ends with exit code 1, as where the host catches it; else "Fatal error:" and the error's own
// text, then the crash report where memory allows, and the process ends as after any unhandled
// error.
void LastResortTerminate() {
    // One thread reports. Another that ends here meanwhile (two workers that ran out of memory at
    // once) waits for that report to end the process; the reporter itself ending here again aborts.
    static std::atomic<std::thread::id> reporter{};
    std::thread::id none{};
    if (!reporter.compare_exchange_strong(none, std::this_thread::get_id())) {
        if (none == std::this_thread::get_id()) std::abort();
        for (;;) ::pause();
    }
    const std::exception_ptr error = std::current_exception();
    bool outOfMemory = false;
    try {
        if (error) std::rethrow_exception(error);
        outOfMemory = MemoryRanOut();
        if (!outOfMemory) WriteRaw("Fatal error:\nkavel ended without an error to report.\n");
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    } catch (const std::exception& exception) {
        // The message quoted as every error message is, in a buffer of the stack (a longer one is cut).
        char quoted[4096];
        WriteRaw("Fatal error:\n");
        WriteRaw(std::string_view(quoted, TerminalText::QuoteMessageInto(exception.what(), quoted)));
        WriteRaw("\n");
    } catch (...) {
        WriteRaw("Fatal error:\nUnhandled: (an object that is not an exception)\n");
    }
    if (outOfMemory) {
        OutOfMemoryLine::Write();
        ::_exit(ExitCodes::kFailure);
    }
    try {
        if (error) CrashReporter::WriteCrash("AppDomain.UnhandledException", error);
    } catch (...) {
        // A crash report that cannot be written is lost.
    }
    std::abort();
}

} // namespace

void CrashReporter::HookLastResort() { std::set_terminate(LastResortTerminate); }

std::string CrashReporter::CrashFolder() { return CrashReport::CrashFolder(); }

std::string CrashReporter::WriteCrash(std::string_view origin, std::exception_ptr error) {
    return WriteCrashReport(CrashFolder(), origin, error, posix::UtcNowTicks());
}

std::string CrashReporter::WriteCrashReport(const std::string& folder, std::string_view origin, std::exception_ptr error,
                                      std::int64_t nowTicks) {
    return CrashReport::Write(folder, kCrashPrefix, "Kavel Crash (" + Program::GetCliVersion() + ")", origin, error, nowTicks);
}

std::string CrashReporter::DescribeError(std::exception_ptr error) { return CrashReport::DescribeError(error); }

void CrashReporter::TryCleanupCrashFiles(const std::string& folder, std::string_view prefix, int keepCount,
                                   int maxAgeDays) noexcept {
    CrashReport::TryCleanupCrashFiles(folder, prefix, keepCount, maxAgeDays, posix::UtcNowTicks());
}

void CrashReporter::TryCleanupCrashFiles(const std::string& folder, std::string_view prefix, int keepCount, int maxAgeDays,
                                   std::int64_t nowTicks) noexcept {
    CrashReport::TryCleanupCrashFiles(folder, prefix, keepCount, maxAgeDays, nowTicks);
}

std::int64_t CrashReporter::SafeGetLastWriteTimeUtc(const std::string& path) noexcept {
    return CrashReport::SafeGetLastWriteTimeUtc(path);
}

// ---------------------------------------------------------------------------------------------
// Time texts

std::string CrashReporter::FormatRoundTripUtc(std::int64_t ticks) { return CrashReport::FormatRoundTripUtc(ticks); }

std::string CrashReporter::FormatCrashStamp(std::int64_t ticks) { return CrashReport::FormatCrashStamp(ticks); }

} // namespace kavel::cli
