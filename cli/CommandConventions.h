#pragma once
// The output conventions every command shares: error lines, the classified error exit, the
// not-a-workspace lines, the --parallel clamp note and the cancellation line.

#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Posix/MoveWarnings.h"

namespace kavel::cli {

class CommandConventions {
public:
    // Further lines of one error are indented by this.
    static constexpr std::string_view kContinuationIndent = "       ";

    // Writes "Error: " + message, the message quoted as a whole by the message rule (TerminalText):
    // a message that holds a control character (a name in it) stays on its one line.
    static void WriteError(std::ostream& err, std::string_view message);
    // Writes one further line of the current error: the continuation indent + line, quoted so.
    static void WriteErrorContinuation(std::ostream& err, std::string_view line);
    // Writes a line worded elsewhere (a warning or notice of an engine that names paths), quoted so.
    static void WriteMessageLine(std::ostream& err, std::string_view line);
    // Writes the error line for error, raised while doing (ResourceFailure::Describe words a failure
    // of the machine with it), and returns CliExitCodeClassifier::FromException(error, 1).
    static int WriteClassifiedError(std::ostream& err, const std::exception& error, std::string_view doing);

    // True for an error of kavel (KavelError) or a machine that ran out of something (ResourceFailure),
    // which a command reports as its failure; false for a fault of the program, which goes on to the
    // host's crash report.
    static bool IsReportedFailure(const std::exception& error);

    // True when folder holds a ".kavel" folder (only that folder, never its parents).
    static bool IsWorkspace(const std::string& folder);
    // Checks the current folder. When it is not a workspace, writes the two not-a-workspace lines
    // and returns false; the command then exits with ExitCodes::kNotFound.
    static bool RequireWorkspace(std::ostream& err);
    // "Error: This directory is not a Kavel workspace." and, continued, the workspace that holds
    // the current folder (EnclosingWorkspaceLine), else "Please run 'kavel init' first.".
    static void WriteNotAWorkspace(std::ostream& err);
    // Where a folder above the current one is a workspace (the nearest): "'<workspace>' is a Kavel
    // workspace; run kavel in that folder." (the workspace cited, TerminalText::Cite); a command runs
    // only in the workspace folder itself.
    static std::optional<std::string> EnclosingWorkspaceLine();

    // The effective degree of parallelism for the wanted degree on processorCount processors:
    // 1 when wanted < 1, else min(wanted, max(processorCount, 1)).
    static int ClampParallelism(int wanted, int processorCount);
    // The wanted degree is requested when given, else defaultParallelism (the configured default of
    // the current folder). Writes "Note: --parallel W is clamped to E (cpu=C)." when E differs from W.
    static int ResolveParallelism(std::optional<int> requested, int defaultParallelism, std::ostream& err);
    // The same with the configured default of the current folder (KavelConfig::BuiltInDefaultParallelism).
    static int ResolveParallelism(std::optional<int> requested, std::ostream& err);

    // Writes the lines warnings holds (what moves that had to copy could not keep), one per line,
    // and empties it.
    static void WriteMoveWarnings(std::ostream& err, posix::MoveWarnings& warnings);

    // Writes "Canceled." and returns ExitCodes::kCanceled.
    static int WriteCanceled(std::ostream& err);

    // Before a command opens the workspace's file-metadata cache: removes a file there that is not a
    // readable cache database (FileMetaCacheFile) and says so in one warning line.
    static void DropUnreadableFileMetaCache(const std::string& root, std::ostream& err);

    // Before a command that reads or writes the spaces of the workspace at root: completes or undoes
    // a space rename that a killed run left pending (SpaceService::RecoverPendingSpaceRenameOrThrow),
    // so that the renamed space is not hidden. When that fails, writes one warning line and returns:
    // the command goes on. Moves folders, so only a command holding the repository lock calls it.
    // Throws OperationCanceledError on cancellation.
    static void RecoverPendingSpaceRename(const std::string& root, std::ostream& err, const CancellationToken& token);
};

} // namespace kavel::cli
