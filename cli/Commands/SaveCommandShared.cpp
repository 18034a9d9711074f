#include "cli/Commands/SaveCommandShared.h"

#include <ostream>

#include "cli/ArgumentReader.h"
#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "cli/Commands/SaveProgressReporter.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelConfig.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/KavelSpaceNameRules.h"
#include "core/Features/Save/MissingScopePathsError.h"
#include "core/Features/Save/SnapshotSaveService.h"

namespace kavel::cli {

namespace {

// The counts of a scoped save, then the paths it saved and deleted, as it read them (so a typed '\'
// shows whether it named one entry or separated folders).
void WriteScopeLines(std::ostream& out, const ScopedSaveResult& scope) {
    out << "Base        : " << TerminalText::Quote(scope.Base.SnapshotId) << " (seq=" << scope.Base.Seq << ")\n"
        << "ScopeDirs   : " << scope.SavedDirs.size() << " (missing->delete "
        << (scope.ScopeDirs - scope.SavedDirs.size()) << ")\n"
        << "ScopeFiles  : " << scope.SavedFiles.size() << " (missing->delete "
        << (scope.ScopeFiles - scope.SavedFiles.size()) << ")\n"
        << "Deletes     : " << scope.Deleted.size() << '\n';
    auto list = [&out](const char* heading, const std::vector<std::string>& paths) {
        if (paths.empty()) return;
        out << heading << '\n';
        for (const auto& path : paths) out << "  - " << TerminalText::Quote(path) << '\n';
    };
    list("SavedDirs   :", scope.SavedDirs);
    list("SavedFiles  :", scope.SavedFiles);
    list("Deleted     :", scope.Deleted);
}

// The warning of a cache update that did not complete after the snapshot committed, if any.
std::optional<std::string> CacheWarning(const SnapshotSaveResult& saved) {
    if (saved.CacheUpdate == FileMetaCacheUpdate::Canceled) {
        return "Warning: Snapshot save completed, but file metadata cache update was canceled. The committed "
               "snapshot remains valid; future incremental reuse may be reduced until the cache is refreshed.";
    }
    if (saved.CacheUpdate != FileMetaCacheUpdate::Failed) return std::nullopt;
    std::string cause;
    try {
        std::rethrow_exception(saved.CacheFailure);
    } catch (const std::exception& error) {
        cause = ResourceFailure::Describe(error, "updating the file metadata cache");
    }
    if (cause.ends_with('.')) cause.pop_back();
    return std::string("Warning: Snapshot save completed, but file metadata cache update failed: ") +
           TerminalText::QuoteMessage(cause) +
           ". The committed snapshot remains valid; future incremental reuse may be reduced until "
           "the cache is refreshed.";
}

} // namespace

std::optional<SaveOptions> ParseSaveOptions(const std::vector<std::string>& args, std::string& error,
                                            SaveOptionsForm form) {
    SaveOptions options;
    options.OnlyWhenChanged = form == SaveOptionsForm::Autosave;
    const bool scopedOptions = form == SaveOptionsForm::Save;
    ArgumentReader reader(args);
    while (reader.Next()) {
        if (reader.Is("--full")) {
            options.Full = true;
        } else if (reader.Is("--space")) {
            reader.TakeValue(options.Space, "Error: --space requires a value.");
        } else if (reader.Current() == "-m" || reader.Is("--message")) {
            reader.TakeValue(options.Message, "Error: -m/--message requires a value.");
        } else if (scopedOptions && reader.Is("--parallel")) {
            reader.TakePositiveInt(options.Parallel, "Error: --parallel requires a value.",
                                   "Error: --parallel must be a positive integer.");
        } else if (scopedOptions && reader.Is("--dir")) {
            reader.AppendValue(options.Dirs, "Error: --dir requires a value.");
        } else if (scopedOptions && reader.Is("--file")) {
            reader.AppendValue(options.Files, "Error: --file requires a value.");
        } else if (scopedOptions && reader.Is("--base")) {
            reader.TakeValue(options.Base, "Error: --base requires a value.");
        } else {
            reader.Fail("Error: Unknown argument " + TerminalText::Cite(reader.Current()) + ".");
        }
    }
    if (!reader.Error() && !options.IsScoped() && options.Base && !TextUtil::IsBlank(*options.Base)) {
        reader.Fail("Error: --base is only valid with --dir/--file (scoped save).");
    }
    if (reader.Error()) {
        error = *reader.Error();
        return std::nullopt;
    }
    return options;
}

int RunSave(const SaveOptions& options, CliStreams& io, const CancellationToken& token) {
    // Checks.
    const std::string root = posix::CurrentDirectory();
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    // A save never stops on a pending rename it cannot recover (autosave runs unattended).
    CommandConventions::RecoverPendingSpaceRename(root, io.err, token);
    std::optional<std::string_view> spaceOption;
    if (options.Space) spaceOption = *options.Space;
    const std::string space = KavelPaths::ResolveSpaceName(root, spaceOption);
    if (!KavelSpaceNameRules::IsValid(space)) {
        io.err << "Error: Invalid space name " << TerminalText::Cite(space) << ".\n"
               << "       Space name must match: [a-z][a-z0-9_-]{0,63}\n";
        return ExitCodes::kFailure;
    }
    {
        auto spaceStatus = posix::Stat(KavelPaths::GetSnapshotsSpacePath(root, space));
        if (!spaceStatus || spaceStatus->kind != posix::FileKind::Directory) {
            io.err << "Error: Space " << TerminalText::Cite(space) << " does not exist.\n"
                   << "       Create the space first, then run save again.\n";
            return ExitCodes::kNotFound;
        }
    }
    // How a failed save ends: the message (one line per path that neither side holds) and its code.
    const auto writeFailure = [&io](const std::exception& error) {
        io.err << "\nError:\n";
        if (const auto* missing = dynamic_cast<const MissingScopePathsError*>(&error)) {
            // One line per path, each quoted on its own: a line break in a path cannot start another.
            for (const auto& line : missing->Lines()) io.err << TerminalText::QuoteMessage(line) << '\n';
        } else {
            io.err << TerminalText::QuoteMessage(ResourceFailure::Describe(error, "saving the snapshot")) << '\n';
        }
        return CliExitCodeClassifier::FromException(error, ExitCodes::kFailure);
    };
    SnapshotSaveRequest request;
    request.Root = root;
    request.Space = space;
    request.Message = options.Message;
    request.Full = options.Full;
    request.OnlyWhenChanged = options.OnlyWhenChanged;
    request.ScopeDirs = options.Dirs;
    request.ScopeFiles = options.Files;
    // A scoped save's base is read before the save draws an id or makes anything: a base it cannot
    // take leaves nothing behind, and its messages name only snapshots that exist.
    if (request.IsScoped()) {
        try {
            request.Base = SnapshotSaveService::ResolveBase(root, space, options.Base, token);
        } catch (const OperationCanceledError&) {
            io.err << '\n';
            return CommandConventions::WriteCanceled(io.err);
        } catch (const std::exception& error) {
            return writeFailure(error);
        }
    }
    // Preparation: errors here are not caught; the host reports them as fatal.
    request.SnapshotId = SnapshotSaveService::PrepareSnapshot(root, space);
    request.Parallelism =
        CommandConventions::ResolveParallelism(options.Parallel, KavelConfig::BuiltInDefaultParallelism(root), io.err);

    // The cache is only a cache: a damaged one goes, and this save starts a new one.
    CommandConventions::DropUnreadableFileMetaCache(root, io.err);

    // Protected run.
    const bool scoped = request.IsScoped();
    SaveProgressReporter reporter(scoped ? "Saving (scoped)." : "Saving (CAS).", scoped, io.err, io.errIsTerminal);
    SnapshotSaveResult saved;
    try {
        saved = SnapshotSaveService::Run(
            request, [&reporter](const SaveProgress& value) { reporter.Report(value); }, token);
    } catch (const OperationCanceledError&) {
        io.err << '\n';
        return CommandConventions::WriteCanceled(io.err);
    } catch (const std::exception& error) {
        return writeFailure(error);
    }
    if (saved.Committed) io.completedChange = "The snapshot was saved.";
    if (saved.Scope) WriteScopeLines(io.out, *saved.Scope);
    const std::optional<std::string> cacheWarning = CacheWarning(saved);

    if (!saved.Committed) {
        reporter.FlushCompletedLine();
        io.err << '\n';
        io.out << "No changes: the working folder equals snapshot " << *saved.UnchangedSnapshotId << " of space "
               << TerminalText::Cite(space) << "; nothing was saved.\n";
        if (cacheWarning) io.err << '\n' << *cacheWarning << '\n';
        io.out.flush();
        return ExitCodes::kSuccess;
    }
    reporter.FlushCompletedLine();
    io.err << '\n';
    if (!saved.SkippedLines.empty()) {
        io.out << "Skipped\n";
        for (const auto& line : saved.SkippedLines) io.out << "  " << line << '\n';
        io.out << '\n';
    }
    const char* mode = scoped ? (options.Full ? "scoped (CAS, full rehash)" : "scoped (CAS, incremental)")
                              : (options.Full ? "full (CAS, full rescan)" : "CAS (incremental)");
    io.out << "Mode        : " << mode << '\n'
           << "Space       : " << TerminalText::Quote(space) << '\n'
           << "Snapshot    : " << request.SnapshotId << '\n'
           << "ManifestDB  : " << TerminalText::Quote(saved.ManifestPath) << '\n'
           << "ZstdLevel   : " << saved.ZstdLevel << '\n'
           << "Parallel    : " << request.Parallelism << '\n';
    if (cacheWarning) io.err << '\n' << *cacheWarning << '\n';
    io.out.flush();
    return ExitCodes::kSuccess;
}

} // namespace kavel::cli
