/*
 * Runs one garbage collection for the workspace in the current folder and prints its result. Run
 * parses the words, checks the workspace and its folder layout, fills a GcOptions and hands it to
 * the service, whose progress callbacks go to a GcProgressReporter. Progress, warnings and errors
 * go to standard error, so standard output carries only the summary. The layout check has to come
 * before anything is removed, and the progress line has to be finished before other text is
 * written to the same stream. OnlyReads goes through the same parser as Run.
 */
#include "cli/Commands/GcCommand.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>

#include "cli/CommandConventions.h"
#include "cli/Commands/GcProgressReporter.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/FileMetaCacheFile.h"
#include "core/Features/Gc/GcFeatureFactory.h"
#include "core/Features/Gc/GcService.h"

namespace kavel::cli {

namespace {

// Handed to the service unchanged; no command-line option overrides it.
constexpr std::int32_t kBucketPrefixLength = 3;

// Spelled out because a stream prints a bool as 1 or 0 by default.
const char* TrueFalse(bool value) { return value ? "True" : "False"; }

std::string Objects(std::int64_t count, std::int64_t bytes) {
    return std::to_string(count) + " objects, " + GcProgressReporter::FormatAmount(bytes);
}

std::string Files(std::int64_t count, std::int64_t bytes) {
    return std::to_string(count) + " files, " + GcProgressReporter::FormatAmount(bytes);
}

// A block of files found (and, outside a dry run, deleted) by one sweep; nothing when none was found.
void WriteFilesFound(std::ostream& out, const char* title, bool dryRun, std::int64_t found, std::int64_t foundBytes,
                     std::int64_t deleted, std::int64_t deletedBytes) {
    // Returning before the title is written keeps an empty block, and its blank line, out of the
    // summary.
    if (found <= 0) return;
    out << '\n' << title << '\n';
    if (dryRun) {
        out << "  Found     : " << Files(found, foundBytes) << " (dry-run)\n";
    } else {
        out << "  Found     : " << Files(found, foundBytes) << '\n';
        out << "  Deleted   : " << Files(deleted, deletedBytes) << '\n';
    }
}

} // namespace

std::string GcCommand::Name() const { return "gc"; }

std::string GcCommand::Summary() const { return "Garbage-collect unreachable CAS objects and maintain cache DBs."; }

std::string GcCommand::Usage() const {
    return "Usage:\n"
           "  kavel gc [--dry-run] [--vacuum] [--parallel <N>] [--no-cas] [--no-db]\n"
           "\n"
           "Options:\n"
           "  --dry-run         Do not delete anything. Only report what would be removed.\n"
           "  --vacuum          Run VACUUM for cache DB (heavy).\n"
           "  --parallel <N>    Override parallelism for CAS deletion. N must be a positive integer.\n"
           "  --no-cas          Skip CAS cleanup.\n"
           "  --no-db           Skip cache DB maintenance.";
}

// Works in ticks of 100 ns, which give the seven fraction digits. For example 90061.5 s is
// 900615000000 ticks: 90061 whole seconds and a fraction of 5000000, so one day and 3661 seconds
// remain and the text is "1.01:01:01.5000000".
std::string GcCommand::FormatElapsed(std::chrono::nanoseconds elapsed) {
    // The division truncates toward zero, so anything shorter than 100 ns, on either side of zero,
    // prints as "00:00:00" without a sign.
    std::int64_t ticks = elapsed.count() / 100;
    std::string text;
    if (ticks < 0) {
        text = "-";
        // Cannot overflow: the division by 100 has already moved the value far from the smallest
        // 64-bit number. From here on the quotients and remainders are non-negative, so no part
        // prints a sign of its own.
        ticks = -ticks;
    }
    const std::int64_t totalSeconds = ticks / 10000000;
    const std::int64_t fraction = ticks % 10000000;
    const std::int64_t days = totalSeconds / 86400;
    char buffer[64];
    if (days > 0) text += std::to_string(days) + ".";
    // Hours wrap at 24 because whole days were already written as their own part.
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", static_cast<long long>(totalSeconds / 3600 % 24),
                  static_cast<long long>(totalSeconds / 60 % 60), static_cast<long long>(totalSeconds % 60));
    text += buffer;
    // A whole number of seconds gets no fraction at all; otherwise it is padded to seven digits,
    // so 5 ticks become ".0000005" and not ".5".
    if (fraction != 0) {
        std::snprintf(buffer, sizeof buffer, ".%07lld", static_cast<long long>(fraction));
        text += buffer;
    }
    return text;
}

// The options decide which sections appear and the report supplies the numbers. A skipped section
// still gets its heading with the option that skipped it, and a dry run shows "(dry-run)" where
// the deleted counts would stand.
void GcCommand::WriteSummary(std::ostream& out, const GcOptions& options, const GcReport& report) {
    out << "DryRun      : " << TrueFalse(options.DryRun) << '\n';
    // This is the degree the run used after it was resolved, so it shows a number even when
    // --parallel was not given.
    out << "Parallel    : " << options.MaxDegreeOfParallelism << '\n';
    if (options.CleanCas) {
        out << "\nCAS\n";
        out << "  Total     : " << Objects(report.CasTotalObjects, report.CasTotalBytes) << '\n';
        out << "  Garbage   : " << Objects(report.CasGarbageObjects, report.CasGarbageBytes) << '\n';
        if (options.DryRun) {
            out << "  Deleted   : (dry-run)\n";
        } else {
            out << "  Deleted   : " << Objects(report.CasDeletedObjects, report.CasDeletedBytes) << '\n';
        }
        WriteFilesFound(out, "CAS (.bad)", options.DryRun, report.CasBadFilesFound, report.CasBadBytesFound,
                        report.CasBadFilesDeleted, report.CasBadBytesDeleted);
        WriteFilesFound(out, "Temporary files", options.DryRun, report.TempFilesFound, report.TempBytesFound,
                        report.TempFilesDeleted, report.TempBytesDeleted);
        out << "\nTrees\n";
        out << "  Manifest  : candidates=" << report.ManifestTreeGarbageRows << " rows\n";
        out << "  TreeStore : candidates=" << report.TreeStoreGarbageFiles << " files\n";
        if (options.DryRun) {
            out << "  Deleted   : (dry-run)\n";
        } else {
            out << "  DB Deleted: " << report.ManifestTreeDeletedRows << " rows\n";
            out << "  FS Deleted: " << report.TreeStoreDeletedFiles << " files\n";
        }
    } else {
        out << "\nCAS\n  Skipped   : --no-cas\n\nTrees\n  Skipped   : --no-cas\n";
    }
    if (options.CleanCacheDb) {
        out << "\nCache DB\n";
        out << "  Optimized : " << TrueFalse(report.CacheDbOptimized) << '\n';
        out << "  Vacuumed  : " << TrueFalse(report.CacheDbVacuumed) << '\n';
    } else {
        out << "\nCache DB\n  Skipped   : --no-db\n";
    }
    out << "\nElapsed     : " << FormatElapsed(report.Elapsed) << '\n';
}

// Option names match in any letter case. Repeating a flag changes nothing, and of several valid
// --parallel values the last one wins. No exception is thrown for bad words: the problem is
// returned in Error, and the caller must look at it before using the other fields.
GcCommand::Arguments GcCommand::ParseArguments(const std::vector<std::string>& args) {
    Arguments parsed;
    // Stopping at the first problem keeps a later word from replacing its message.
    for (std::size_t i = 0; i < args.size() && !parsed.Error; ++i) {
        const std::string name = TextUtil::ToLowerAscii(args[i]);
        if (name == "--dry-run") {
            parsed.DryRun = true;
        } else if (name == "--vacuum") {
            parsed.Vacuum = true;
        } else if (name == "--no-cas") {
            parsed.NoCas = true;
        } else if (name == "--no-db") {
            parsed.NoDb = true;
        } else if (name == "--parallel") {
            // The bounds test has to come first, because the next condition steps i onto the
            // value. That word is taken as the value whatever it looks like: "--parallel --vacuum"
            // fails as not being a positive integer and does not turn vacuuming on.
            if (i + 1 >= args.size()) {
                parsed.Error = "--parallel requires a value.";
            } else if (const auto value = TextUtil::TryParseInt32(args[++i]); !value || *value <= 0) {
                parsed.Error = "--parallel must be a positive integer.";
            } else {
                parsed.Parallel = *value;
            }
        } else {
            // Cites the word as it was typed, not the lower-cased copy used for matching.
            parsed.Error = "Unknown argument " + TerminalText::Cite(args[i]) + ".";
        }
    }
    return parsed;
}

// A dry run removes nothing (its spill files are scratch: where .kavel/tmp cannot be written they
// go to the system temporary folder), and words that give the usage text touch nothing.
bool GcCommand::OnlyReads(const std::vector<std::string>& args) const {
    // Sharing the parser with Run keeps the two from disagreeing about which words make a dry run
    // or an error.
    const Arguments parsed = ParseArguments(args);
    return parsed.Error || parsed.DryRun;
}

int GcCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    const Arguments parsed = ParseArguments(args);
    // Checked before the workspace, so wrong words give the usage exit code in any folder.
    if (parsed.Error) {
        io.err << "Error: " << *parsed.Error << '\n' << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    const bool dryRun = parsed.DryRun;

    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    const std::string root = posix::CurrentDirectory();
    GcOptions options;
    options.WorkspaceRoot = root;
    options.DryRun = dryRun;
    // Set on every run; no option turns it off.
    options.CleanTemp = true;
    options.BucketPrefixLength = kBucketPrefixLength;
    options.CleanCas = !parsed.NoCas;
    options.CleanCacheDb = !parsed.NoDb;
    options.VacuumCacheDb = parsed.Vacuum;
    options.MaxDegreeOfParallelism = CommandConventions::ResolveParallelism(parsed.Parallel, io.err);

    // Has its own try block so that a refused layout is reported through the classified error path
    // and not as a failed collection. It must stay ahead of the cache removal below, which already
    // changes files under the root.
    try {
        // Nothing under .kavel is followed through a planted link: a link standing at one of the
        // folders the collection removes from or walks refuses the run before it starts.
        GcService::GuardLayout(root);
    } catch (const IoError& error) {
        return CommandConventions::WriteClassifiedError(io.err, error, "checking the workspace's folders");
    }

    // The cache is only a cache: a damaged one goes instead of blocking every collection (a dry run
    // changes nothing).
    if (!dryRun) CommandConventions::DropUnreadableFileMetaCache(root, io.err);

    // Declared outside the try block because the handlers below also need it to close the progress
    // line.
    GcProgressReporter reporter(io.err, io.errIsTerminal);
    io.err << (dryRun ? "GC (dry-run)..." : "GC...") << '\n';
    io.err.flush();
    try {
        auto service = GcFeatureFactory::CreateService();
        // The callback holds the reporter by reference, which is sound because the reporter
        // outlives this call.
        const GcReport report = service->Run(options, [&](const GcProgress& value) { reporter.Report(value); }, token);
        // Set only once the service has returned normally, and left alone by a dry run, which has
        // no completed change to tell of.
        if (!dryRun) io.completedChange = "The garbage collection is complete.";
        // Ends the progress line first, so that the warning below starts on a line of its own.
        reporter.FinishLine(true);
        if (report.CacheDbRemoved) {
            CommandConventions::WriteMessageLine(
                io.err, FileMetaCacheFile::RemovedOnFullDiskWarning(KavelPaths::GetFileMetaDbPath(options.WorkspaceRoot)));
        }
        WriteSummary(io.out, options, report);
        return ExitCodes::kSuccess;
    } catch (const OperationCanceledError&) {
        reporter.FinishLine(true);
        return CommandConventions::WriteCanceled(io.err);
    } catch (const std::exception& error) {
        reporter.FinishLine(true);
        io.err << "Error: GC failed.\n"
               << TerminalText::QuoteMessage(ResourceFailure::Describe(error, "collecting garbage")) << '\n';
        return ExitCodes::kFailure;
    }
}

} // namespace kavel::cli
