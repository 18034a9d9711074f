#include "cli/Commands/SaveCommand.h"

#include <memory>
#include <ostream>

#include "cli/ArgumentReader.h"
#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "cli/Commands/SaveProgressReporter.h"
#include "cli/Commands/SnapshotFolderRollback.h"
#include "cli/Commands/ScopedSave.h"
#include "cli/ExitCodes.h"
#include "core/Common/Errors.h"
#include "core/Common/KavelConfig.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/KavelSnapshotIdGenerator.h"
#include "core/Common/KavelSpaceNameRules.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/ResourceFailure.h"
#include "core/Common/TerminalText.h"
#include "core/Common/TextUtil.h"
#include "core/Features/Cas/FastCdcChunker.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/SqliteFileMetaCache.h"
#include "core/Features/Cas/StagedFileMetaCache.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Notes/NoteService.h"
#include "core/Features/Save/SaveService.h"

namespace kavel::cli {

namespace {

constexpr const char* kVersion = "cas:1";

// The newest committed snapshot of a space, when the manifest has one.
struct NewestSnapshot {
    std::string Id;
    std::string RootTreeHash;
};

std::optional<NewestSnapshot> ReadNewestSnapshot(const std::string& manifestPath, const std::string& space,
                                                 const CancellationToken& token) {
    ManifestDbReader reader(manifestPath);
    const auto snapshots = reader.ListLatestSnapshots(space, 1, token);
    if (snapshots.empty()) return std::nullopt;
    const auto row = reader.ReadSnapshotBaseRow(snapshots.front().Seq, token);
    if (!row || !row->RootTreeHash || TextUtil::IsBlank(*row->RootTreeHash)) return std::nullopt;
    return NewestSnapshot{snapshots.front().SnapshotId, *row->RootTreeHash};
}

} // namespace

std::string SaveCommand::Name() const { return "save"; }

std::string SaveCommand::Summary() const { return "Create a snapshot in the current workspace."; }

std::string SaveCommand::Usage() const {
    return "Usage:\n"
           "  kavel save [--full] [--parallel <N>] [--space <space>] [--dir <path>]... [--file <path>]... "
           "[--base <snapshot>] [-m <message> | --message <message>]\n"
           "\n"
           "Options:\n"
           "  --full           Create a CAS snapshot by fully reprocessing all files,\n"
           "                   ignoring any existing file meta cache.\n"
           "\n"
           "  --parallel <N>   Override the default parallelism for file processing.\n"
           "                   N must be a positive integer.\n"
           "\n"
           "  --space <space>  Use the specified space instead of the current space.\n"
           "\n"
           "  --dir <path>     Scoped save: scan ONLY the specified directory subtree (workspace-relative)\n"
           "                   and replace that subtree in the new snapshot.\n"
           "                   Multiple --dir may be specified.\n"
           "\n"
           "  --file <path>    Scoped save: scan ONLY the specified file (workspace-relative)\n"
           "                   and upsert that file in the new snapshot.\n"
           "                   Multiple --file may be specified.\n"
           "\n"
           "  --base <spec>    Base snapshot for scoped save.\n"
           "                   <spec> may be a full snapshot_id, an ID prefix, or @N (offset from latest).\n"
           "                   If omitted for scoped save, latest snapshot in the space is used.\n"
           "\n"
           "  -m, --message    Write a note to <id>/note.md.\n"
           "                   If omitted, an empty <id>/note.md is created.";
}

std::optional<SaveCommand::Options> SaveCommand::Parse(const std::vector<std::string>& args, std::string& error,
                                                       Form form) {
    Options options;
    options.OnlyWhenChanged = form == Form::Autosave;
    const bool scopedOptions = form == Form::Save;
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

int SaveCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    std::string parseError;
    auto options = Parse(args, parseError);
    if (!options) {
        io.err << parseError << '\n' << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    return RunSave(*options, io, token);
}

int SaveCommand::RunSave(const Options& options, CliStreams& io, const CancellationToken& token) {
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
    const std::string manifestPath = KavelPaths::GetManifestDbPath(root);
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
    // A scoped save's base is read before the save draws an id or makes anything: a base it cannot
    // take leaves nothing behind, and its messages name only snapshots that exist.
    std::optional<ManifestSnapshotRef> base;
    if (options.IsScoped()) {
        try {
            base = ScopedSave::ResolveBase(manifestPath, space, options.Base, token);
        } catch (const OperationCanceledError&) {
            io.err << '\n';
            return CommandConventions::WriteCanceled(io.err);
        } catch (const std::exception& error) {
            return writeFailure(error);
        }
    }
    // Preparation: errors here are not caught; the host reports them as fatal.
    posix::MakeDirectoriesDurably(KavelPaths::GetStoreRoot(root));
    posix::MakeDirectoriesDurably(KavelPaths::GetManifestsRoot(root));
    posix::MakeDirectoriesDurably(KavelPaths::GetCasStoreRoot(root));
    const std::string snapshotId = KavelSnapshotIdGenerator::CreateForWorkspace(root, space);
    const int parallel =
        CommandConventions::ResolveParallelism(options.Parallel, KavelConfig::BuiltInDefaultParallelism(root), io.err);
    const int zstdLevel = KavelConfig::BuiltInDefaultZstdLevel(root);
    const std::string snapshotFolder = KavelPaths::GetSnapshotIdPath(root, space, snapshotId);
    const std::string notePath = KavelPaths::GetNotePath(snapshotFolder);
    SnapshotFolderRollback rollback;
    // Read once the manifest is open (and so has its tables).
    std::optional<NewestSnapshot> newest;
    bool unchanged = false;
    SaveService::CommitFilter commitFilter;
    if (options.OnlyWhenChanged && !options.IsScoped()) {
        commitFilter = [&newest, &unchanged](const std::string& rootTreeHash) {
            unchanged = newest && rootTreeHash == newest->RootTreeHash;
            return !unchanged;
        };
    }

    // The cache is only a cache: a damaged one goes, and this save starts a new one.
    CommandConventions::DropUnreadableFileMetaCache(root, io.err);

    // Protected run.
    bool committed = false;
    std::optional<std::string> cacheWarning;
    std::vector<std::string> skippedLines;
    const bool scoped = options.IsScoped();
    SaveProgressReporter reporter(scoped ? "Saving (scoped)." : "Saving (CAS).", scoped, io.err, io.errIsTerminal);
    try {
        // Released in reverse order of creation: the writer (abandoning an uncompleted snapshot),
        // the database, the staged cache (uncommitted entries dropped).
        StagedFileMetaCache cache(std::make_unique<SqliteFileMetaCache>(KavelPaths::GetFileMetaDbPath(root)),
                                  options.Full);
        // New chunks are flushed in batches and named before the snapshot completes (the writer calls
        // SyncCreatedEntries first); chunks of a failed run that were never named are discarded.
        ZstdCasChunkStore chunkStore(KavelPaths::GetCasStoreRoot(root), zstdLevel,
                                     ZstdCasChunkStore::Placement::Batched);
        Blake3HashCalculator hashCalculator;
        ManifestDb manifest = ManifestDb::Open(manifestPath, token);
        if (commitFilter) newest = ReadNewestSnapshot(manifestPath, space, token);
        ManifestDbSnapshotWriter::Options writerOptions;
        writerOptions.BeforeComplete = [&chunkStore] { chunkStore.SyncCreatedEntries(); };
        std::unique_ptr<ManifestDbSnapshotWriter> writer = manifest.BeginSnapshotWriter(
            root, space, snapshotId, snapshotFolder, kVersion, posix::UtcNowTicks(), /*isWindows=*/false,
            hashCalculator.CreateIncrementalHasher(), writerOptions);
        try {
            // The snapshot's folder comes after its pending row, so that a run killed at any point
            // leaves no folder that the next open's clean-up of pending snapshots would not find.
            (void)writer->WaitForSnapshotRow(token);
            rollback.RegisterDirectory(snapshotFolder);
            // Writing the note makes the folder, following no link below the workspace root.
            NoteService(root).WriteNewSnapshotNote(notePath, options.Message, token);

            if (scoped) {
                ScopedSave::Context context;
                context.Root = root;
                context.Space = space;
                context.Base = *base;
                context.ScopeDirs = options.Dirs;
                context.ScopeFiles = options.Files;
                context.Cache = &cache;
                context.ChunkStore = &chunkStore;
                context.CasRoot = KavelPaths::GetCasStoreRoot(root);
                context.HashCalculator = &hashCalculator;
                context.Progress = [&reporter](const SaveProgress& value) { reporter.Report(value); };
                context.SkippedLine = [&skippedLines](const std::string& line) { skippedLines.push_back(line); };
                context.Writer = writer.get();
                context.ManifestPath = manifestPath;
                context.Parallelism = parallel;
                context.Full = options.Full;
                ScopedSave::Run(context, io.out, token);
            } else {
                SaveService service(&cache, &chunkStore, &hashCalculator);
                service.RunCore(
                    root, writer.get(), kVersion, FastCdcChunker::kSaveAvgSize, FastCdcChunker::kSaveMinSize,
                    FastCdcChunker::kSaveMaxSize, zstdLevel, parallel,
                    [&reporter](const SaveProgress& value) { reporter.Report(value); }, root, token,
                    [&skippedLines](const std::string& line) { skippedLines.push_back(line); }, options.Full,
                    commitFilter);
            }
            committed = !unchanged;
            rollback.Completed = committed;
            if (committed) io.completedChange = "The snapshot was saved.";
        } catch (...) {
            writer.reset();
            throw;
        }
        writer.reset();
        manifest.Dispose();

        try {
            cache.CommitAndDispose(token);
        } catch (const OperationCanceledError&) {
            cacheWarning =
                "Warning: Snapshot save completed, but file metadata cache update was canceled. The committed "
                "snapshot remains valid; future incremental reuse may be reduced until the cache is refreshed.";
        } catch (const std::exception& error) {
            std::string cause = ResourceFailure::Describe(error, "updating the file metadata cache");
            if (cause.ends_with('.')) cause.pop_back();
            cacheWarning = std::string("Warning: Snapshot save completed, but file metadata cache update failed: ") +
                           TerminalText::QuoteMessage(cause) +
                           ". The committed snapshot remains valid; future incremental reuse may be reduced until "
                           "the cache is refreshed.";
        }
    } catch (const OperationCanceledError&) {
        if (!committed) rollback.Abort();
        io.err << '\n';
        return CommandConventions::WriteCanceled(io.err);
    } catch (const std::exception& error) {
        if (!committed) rollback.Abort();
        return writeFailure(error);
    }

    if (unchanged) {
        // Nothing was committed: the snapshot's folder and note go again.
        rollback.Abort();
        reporter.FlushCompletedLine();
        io.err << '\n';
        io.out << "No changes: the working folder equals snapshot " << newest->Id << " of space "
               << TerminalText::Cite(space) << "; nothing was saved.\n";
        if (cacheWarning) io.err << '\n' << *cacheWarning << '\n';
        io.out.flush();
        return ExitCodes::kSuccess;
    }
    rollback.Completed = true;
    reporter.FlushCompletedLine();
    io.err << '\n';
    if (!skippedLines.empty()) {
        io.out << "Skipped\n";
        for (const auto& line : skippedLines) io.out << "  " << line << '\n';
        io.out << '\n';
    }
    const char* mode = scoped ? (options.Full ? "scoped (CAS, full rehash)" : "scoped (CAS, incremental)")
                              : (options.Full ? "full (CAS, full rescan)" : "CAS (incremental)");
    io.out << "Mode        : " << mode << '\n'
           << "Space       : " << TerminalText::Quote(space) << '\n'
           << "Snapshot    : " << snapshotId << '\n'
           << "ManifestDB  : " << TerminalText::Quote(manifestPath) << '\n'
           << "ZstdLevel   : " << zstdLevel << '\n'
           << "Parallel    : " << parallel << '\n';
    if (cacheWarning) io.err << '\n' << *cacheWarning << '\n';
    io.out.flush();
    return ExitCodes::kSuccess;
}

} // namespace kavel::cli
