#include "cli/Commands/RestoreCommand.h"

#include <memory>
#include <optional>
#include <ostream>

#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "cli/Commands/ExtractProgressTracker.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Restore/RestoreService.h"

namespace kavel::cli {

namespace {
constexpr int kChunkStoreLevel = 4;
}

std::string RestoreCommand::Name() const { return "restore"; }

std::string RestoreCommand::Summary() const { return "Restore files from a selected snapshot without deleting extra files."; }

std::string RestoreCommand::Usage() const {
    return "Usage:\n"
           "  kavel restore [options] <selector>\n"
           "\n"
           "Arguments:\n"
           "  <selector>   Snapshot selector:\n"
           "               - full id\n"
           "               - id prefix (unique)\n"
           "               - @N        (N-th from newest; @0 is latest)\n"
           "\n"
           "Options:\n"
           "  --space <space>     Use the specified space instead of the current space.\n"
           "  --parallel <N>      Max degree of parallelism.\n"
           "  --path <path>       Restore only specified path (can be specified multiple times).\n"
           "                      Example: --path Assets/ --path ProjectSettings/TagManager.asset\n"
           "\n"
           "Notes:\n"
           "  - Files not in the snapshot are NOT deleted.\n"
           "  - This command restores from manifest.db + CAS (logical/compact snapshots only).";
}

int RestoreCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    auto reportError = [&](const std::string& message, int code) {
        io.err << "Error: " << message << "\n\n" << Usage() << '\n';
        return code;
    };
    if (args.empty()) {
        io.err << "Error: Missing arguments.\n" << Usage() << '\n';
        return ExitCodes::kUsage;
    }

    std::optional<std::string> spaceOption;
    std::optional<int> parallelOption;
    std::vector<std::string> paths;
    std::string selector;
    bool haveSelector = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--space") {
            if (!hasValue) return reportError("--space requires a value.", ExitCodes::kUsage);
            spaceOption = args[++i];
        } else if (arg == "--parallel") {
            if (!hasValue) return reportError("--parallel requires a value.", ExitCodes::kUsage);
            auto parsed = TextUtil::TryParseInt32(args[++i]);
            if (!parsed || *parsed < 1) return reportError("--parallel must be a positive integer.", ExitCodes::kUsage);
            parallelOption = *parsed;
        } else if (arg == "--path") {
            if (!hasValue) return reportError("--path requires a value.", ExitCodes::kUsage);
            paths.push_back(args[++i]);
        } else if (!haveSelector) {
            selector = arg;
            haveSelector = true;
        } else {
            return reportError("Unknown extra argument: " + TerminalText::Quote(arg), ExitCodes::kUsage);
        }
    }
    if (TextUtil::IsBlank(selector)) return reportError("Missing snapshot selector.", ExitCodes::kUsage);

    const std::string root = posix::CurrentDirectory();
    if (!CommandConventions::IsWorkspace(root)) {
        std::string message = "This directory is not a Kavel workspace.";
        if (auto line = CommandConventions::EnclosingWorkspaceLine()) {
            message += "\n" + std::string(CommandConventions::kContinuationIndent) + *line;
        }
        return reportError(message, ExitCodes::kNotFound);
    }
    std::optional<std::string_view> spaceView;
    if (spaceOption) spaceView = *spaceOption;
    const std::string space = KavelPaths::ResolveSpaceName(root, spaceView);
    const int parallel = CommandConventions::ResolveParallelism(parallelOption, io.err);
    const std::string manifestPath = KavelPaths::GetManifestDbPath(root);
    if (!posix::Stat(manifestPath)) {
        return reportError("manifest.db not found: " + TerminalText::Quote(manifestPath), ExitCodes::kNotFound);
    }
    const std::string casRoot = KavelPaths::GetCasStoreRoot(root);
    auto casStatus = posix::Stat(casRoot);
    if (!casStatus || casStatus->kind != posix::FileKind::Directory) {
        return reportError("CAS store directory not found.", ExitCodes::kNotFound);
    }

    std::unique_ptr<ExtractProgressTracker> tracker;
    auto finalStep = [&] {
        if (tracker) tracker->FlushCompletedLine();
        io.err << '\n';
    };
    std::optional<RestoreSnapshot> info;
    std::vector<std::string> missing;  // asked for, but not in the snapshot
    // Only a run that rolls back reports what copies of the user's items could not keep; one that
    // succeeds only why its journal was removed instead of marked finished, where it was.
    posix::MoveWarnings moveWarnings;
    try {
        info = RestoreService::ResolveSnapshot(manifestPath, space, selector, token);
        if (info->Status && !IsCompleteStatus(*info->Status)) {
            reportError("Snapshot " + TerminalText::Cite(info->SnapshotId) + " is not completed (status=" +
                            std::to_string(*info->Status) + ").",
                        ExitCodes::kFailure);
            finalStep();
            return ExitCodes::kFailure;
        }
        tracker = std::make_unique<ExtractProgressTracker>(io.err, io.errIsTerminal,
                                                           ExtractProgressTracker::Style::Restore);
        CommandConventions::DropUnreadableFileMetaCache(root, io.err);
        std::shared_ptr<IFileMetaCache> fileMetaCache = RestoreService::OpenFileMetaCache(root);
        RestoreService service(std::make_shared<ZstdCasChunkStore>(casRoot, kChunkStoreLevel), fileMetaCache,
                               &moveWarnings);
        std::optional<std::vector<std::string>> include;
        if (!paths.empty()) include = paths;
        missing = service.RestoreFromManifestDb(root, manifestPath, info->Seq, parallel, include,
                                                [&](const ExtractProgress& value) { tracker->Report(value); }, token);
        io.completedChange = "The restore is complete.";
    } catch (const OperationCanceledError&) {
        // The progress line is only completed by a run that succeeded; a failure ends it.
        io.err << '\n';
        CommandConventions::WriteMoveWarnings(io.err, moveWarnings);
        CommandConventions::WriteCanceled(io.err);
        io.err << '\n';
        return ExitCodes::kCanceled;
    } catch (const std::exception& error) {
        io.err << '\n';
        CommandConventions::WriteMoveWarnings(io.err, moveWarnings);
        if (!CommandConventions::IsReportedFailure(error)) throw;
        const int code = CommandConventions::WriteClassifiedError(io.err, error, "restoring the snapshot");
        io.err << '\n';
        return code;
    } catch (...) {
        io.err << '\n';
        CommandConventions::WriteMoveWarnings(io.err, moveWarnings);
        throw;
    }
    finalStep();
    CommandConventions::WriteMoveWarnings(io.err, moveWarnings);

    io.out << "Mode        : restore\n"
           << "Type        : logical\n"
           << "Space       : " << TerminalText::Quote(space) << '\n'
           << "Snapshot    : " << TerminalText::Quote(info && !info->SnapshotId.empty() ? info->SnapshotId : selector)
           << '\n'
           << "Workspace   : " << TerminalText::Quote(root) << '\n'
           << "Parallel    : " << parallel << '\n';
    if (!paths.empty()) {
        io.out << "Paths       :\n";
        for (const auto& path : paths) io.out << "  - " << TerminalText::Quote(path) << '\n';
    }
    if (!missing.empty()) {
        io.out << "Missing     :\n";
        for (const auto& path : missing) io.out << "  - " << TerminalText::Quote(path) << '\n';
    }
    return ExitCodes::kSuccess;
}

} // namespace kavel::cli
