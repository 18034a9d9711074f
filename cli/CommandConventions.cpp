/*
 * Gives commands their shared output lines, exit codes, workspace checks and recovery steps.
 * Messages that may hold names or paths are quoted through TerminalText before they reach err. The
 * class keeps no state: callers pass in the stream and, for moves, the list of warnings, which is
 * emptied as it is written. Some failures end here as a line on err, while cancellation and, in
 * the workspace check, a machine out of resources go on to the caller as exceptions.
 */
#include "cli/CommandConventions.h"

#include <algorithm>
#include <ostream>

#include "cli/CliExitCodeClassifier.h"
#include "cli/ExitCodes.h"
#include "cli/RepositoryLock.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Workspace/KavelConfig.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/FileMetaCacheFile.h"
#include "core/Features/Space/SpaceService.h"

namespace kavel::cli {

void CommandConventions::WriteError(std::ostream& err, std::string_view message) {
    // The message as a whole passes the message rule: a line break in a name it holds shows as \n
    // on its one line instead of starting another.
    err << "Error: " << TerminalText::QuoteMessage(message) << '\n';
}

void CommandConventions::WriteErrorContinuation(std::ostream& err, std::string_view line) {
    err << kContinuationIndent << TerminalText::QuoteMessage(line) << '\n';
}

void CommandConventions::WriteMessageLine(std::ostream& err, std::string_view line) {
    err << TerminalText::QuoteMessage(line) << '\n';
}

int CommandConventions::WriteClassifiedError(std::ostream& err, const std::exception& error, std::string_view doing) {
    // The printed text comes from Describe but the exit code from the error itself, so the wording
    // of doing has no effect on the code.
    WriteError(err, ResourceFailure::Describe(error, doing));
    return CliExitCodeClassifier::FromException(error, ExitCodes::kFailure);
}

bool CommandConventions::IsReportedFailure(const std::exception& error) {
    return dynamic_cast<const KavelError*>(&error) != nullptr || ResourceFailure::IsResourceFailure(error);
}

bool CommandConventions::IsWorkspace(const std::string& folder) {
    try {
        const auto status = posix::Stat(folder + "/.kavel");
        // A missing entry gives no status and a plain file has another kind; both mean no
        // workspace.
        return status && status->kind == posix::FileKind::Directory;
    } catch (const std::exception& error) {
        // A machine that ran out of something has not told whether the folder is a workspace.
        if (ResourceFailure::IsResourceFailure(error)) throw;
        // Other errors of the lookup count as no workspace, so the caller gets an answer instead
        // of an exception.
        return false;
    }
}

bool CommandConventions::RequireWorkspace(std::ostream& err) {
    if (IsWorkspace(posix::CurrentDirectory())) return true;
    WriteNotAWorkspace(err);
    return false;
}

void CommandConventions::WriteNotAWorkspace(std::ostream& err) {
    err << "Error: This directory is not a Kavel workspace.\n";
    // Inside a workspace, init would refuse: the advice is the workspace.
    WriteErrorContinuation(err, EnclosingWorkspaceLine().value_or("Please run 'kavel init' first."));
}

std::optional<std::string> CommandConventions::EnclosingWorkspaceLine() {
    std::optional<std::string> root;
    try {
        const std::string current = posix::CurrentDirectory();
        const auto slash = current.find_last_of('/');
        if (current != "/" && slash != std::string::npos) {
            // The search starts at the parent: /a/b/c is searched from /a/b. For /a the only slash
            // is at 0, where substr would give an empty string, so "/" is passed instead. The root
            // folder itself has no parent and is not searched.
            root = RepositoryLock::FindRepoRootFrom(slash == 0 ? std::string("/") : current.substr(0, slash));
        }
    } catch (const std::exception&) {
        // No folder to name: the advice stays the general one.
    }
    if (!root) return std::nullopt;
    return TerminalText::Cite(*root) + " is a Kavel workspace; run kavel in that folder.";
}

int CommandConventions::ClampParallelism(int wanted, int processorCount) {
    // A processor count below 1 is taken as 1, so the result is at least 1. On 8 processors, 16
    // becomes 8, 0 becomes 1 and 3 stays 3.
    const int cpus = std::max(processorCount, 1);
    if (wanted < 1) return 1;
    return std::min(wanted, cpus);
}

int CommandConventions::ResolveParallelism(std::optional<int> requested, int defaultParallelism, std::ostream& err) {
    const int wanted = requested.value_or(defaultParallelism);
    // Raised to 1 here as well, so that the note shows the same count that the clamp used.
    const int cpus = std::max(posix::ProcessorCount(), 1);
    const int effective = ClampParallelism(wanted, cpus);
    // A default that had to be clamped gets the note too, not only a degree given by the user.
    if (effective != wanted) {
        err << "Note: --parallel " << wanted << " is clamped to " << effective << " (cpu=" << cpus << ").\n";
    }
    return effective;
}

int CommandConventions::ResolveParallelism(std::optional<int> requested, std::ostream& err) {
    // With a requested degree the default is not used, so the configuration is not consulted and 0
    // merely fills the argument.
    const int defaultParallelism =
        requested ? 0 : KavelConfig::BuiltInDefaultParallelism(posix::CurrentDirectory());
    return ResolveParallelism(requested, defaultParallelism, err);
}

void CommandConventions::WriteMoveWarnings(std::ostream& err, posix::MoveWarnings& warnings) {
    // Take empties the list, so a later call does not write the same lines again.
    const auto lines = warnings.Take();
    for (const auto& line : lines) WriteMessageLine(err, line);
    if (!lines.empty()) err.flush();
}

int CommandConventions::WriteCanceled(std::ostream& err) {
    err << "Canceled.\n";
    return ExitCodes::kCanceled;
}

void CommandConventions::DropUnreadableFileMetaCache(const std::string& root, std::ostream& err) {
    const std::string path = KavelPaths::GetFileMetaDbPath(root);
    if (FileMetaCacheFile::RemoveIfUnreadable(path)) {
        WriteMessageLine(err, FileMetaCacheFile::RemovedWarning(path));
        // Flushed at once, so the warning is out before the command goes on.
        err.flush();
    }
}

void CommandConventions::RecoverPendingSpaceRename(const std::string& root, std::ostream& err,
                                                   const CancellationToken& token) {
    // Declared outside the try so that both handlers can still write what the moves reported
    // before the exception.
    posix::MoveWarnings warnings;
    try {
        SpaceService(root, &warnings).RecoverPendingSpaceRenameOrThrow(token);
        WriteMoveWarnings(err, warnings);
    } catch (const OperationCanceledError&) {
        // Cancellation has its own handler ahead of the general one, because it must stop the
        // command instead of turning into a warning. The move warnings are written first, as they
        // would be lost with this frame.
        WriteMoveWarnings(err, warnings);
        throw;
    } catch (const std::exception& error) {
        // The move warnings come before the line on the failure, in the order things happened.
        WriteMoveWarnings(err, warnings);
        err << "Warning: An interrupted space rename could not be recovered: "
            << TerminalText::QuoteMessage(ResourceFailure::Describe(error, "recovering the space rename")) << '\n';
        err.flush();
    }
}

} // namespace kavel::cli
