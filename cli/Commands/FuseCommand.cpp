#include "cli/Commands/FuseCommand.h"

#include <optional>
#include <ostream>

#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/KavelSnapshotIdGenerator.h"
#include "core/Common/Workspace/KavelSpaceNameRules.h"
#include "core/Common/Workspace/SnapshotSelectorSyntax.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Notes/NoteService.h"
#include "core/Features/Save/SnapshotFolderRollback.h"

namespace kavel::cli {

namespace {

bool IsDirectory(const std::string& path) {
    auto status = posix::Stat(path);
    return status && status->kind == posix::FileKind::Directory;
}

const char* BoolText(bool value) { return value ? "True" : "False"; }

// 0 when the space is usable; else writes the error lines and returns the exit code.
int ValidateExistingSpaceOrPrintError(const std::string& root, const std::string& space, const char* role,
                                      std::ostream& err) {
    if (!KavelSpaceNameRules::IsValid(space)) {
        err << "Error: Invalid " << role << " space name " << TerminalText::Cite(space) << ".\n"
            << "       Space name must match: [a-z][a-z0-9_-]{0,63}\n";
        return ExitCodes::kUsage;
    }
    if (!IsDirectory(KavelPaths::GetSnapshotsSpacePath(root, space))) {
        err << "Error: " << role << " space " << TerminalText::Cite(space) << " does not exist.\n"
            << "       Create the space first using the space command, then run fuse again.\n";
        return ExitCodes::kNotFound;
    }
    return 0;
}

} // namespace

std::string FuseCommand::Name() const { return "fuse"; }

std::string FuseCommand::Summary() const { return "Fuse two CAS snapshots into a new snapshot."; }

std::string FuseCommand::Usage() const {
    return "Usage:\n"
           "  kavel fuse <left> <right> [-l <space>] [-r <space>] [-o <space>] [-m <message> | --message <message>]\n"
           "\n"
           "Arguments:\n"
           "  left                   Snapshot selector (e.g. @0, id, id-prefix)\n"
           "  right                  Snapshot selector (e.g. @0, id, id-prefix)\n"
           "\n"
           "Options:\n"
           "  -l, --l-space <space>  Resolve <left> in the specified space (default: output space).\n"
           "  -r, --r-space <space>  Resolve <right> in the specified space (default: output space).\n"
           "  -o, --o-space <space>  Output space (default: current space).\n"
           "  -m, --message <text>   Write a note to <id>/note.md.\n"
           "                        If omitted, an empty <id>/note.md is created.\n"
           "\n"
           "Rule:\n"
           "  On path conflicts, LEFT snapshot always wins (across all entry types).\n"
           "\n"
           "Notes:\n"
           "  - This command uses manifest.db only (manifest.json is not used).\n"
           "  - Fusing snapshots with different is_windows is refused.";
}

ManifestSnapshotRef FuseCommand::ResolveSelector(ManifestDbReader& reader, const std::string& space,
                                                 const std::string& selector, const CancellationToken& token) {
    const auto parsed = SnapshotSelectorSyntax::Parse(selector, SnapshotSelectorSyntax::kFuse);
    if (parsed.Form == ParsedSnapshotSelector::Kind::Invalid) throw InvalidOperationError(parsed.Text);
    return reader.ResolveSelector(space, parsed, token);
}

int FuseCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    auto usageError = [&](const std::string& message) {
        io.err << message << '\n' << Usage() << '\n';
        return ExitCodes::kUsage;
    };
    if (args.size() < 2) return usageError("Error: fuse requires two snapshot arguments.");
    const std::string leftSelector = args[0];
    const std::string rightSelector = args[1];
    std::optional<std::string> outputOption;
    std::optional<std::string> leftOption;
    std::optional<std::string> rightOption;
    std::optional<std::string> message;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto is = [&](std::string_view option) { return TextUtil::EqualsOrdinalIgnoreCase(arg, option); };
        std::optional<std::string>* target = nullptr;
        const char* missing = nullptr;
        if (is("-o") || is("--o-space")) {
            target = &outputOption;
            missing = "Error: -o/--o-space requires a value.";
        } else if (is("-l") || is("--l-space")) {
            target = &leftOption;
            missing = "Error: -l/--l-space requires a value.";
        } else if (is("-r") || is("--r-space")) {
            target = &rightOption;
            missing = "Error: -r/--r-space requires a value.";
        } else if (arg == "-m" || is("--message")) {
            target = &message;
            missing = "Error: -m/--message requires a value.";
        } else {
            return usageError("Error: Unknown argument " + TerminalText::Cite(arg) + ".");
        }
        if (i + 1 >= args.size()) return usageError(missing);
        *target = args[++i];
    }

    const std::string root = posix::CurrentDirectory();
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    std::optional<std::string_view> outputView;
    if (outputOption) outputView = *outputOption;
    const std::string outputSpace = KavelPaths::ResolveSpaceName(root, outputView);
    const std::string leftSpace = leftOption ? *leftOption : outputSpace;
    const std::string rightSpace = rightOption ? *rightOption : outputSpace;
    if (int code = ValidateExistingSpaceOrPrintError(root, outputSpace, "output", io.err)) return code;
    if (int code = ValidateExistingSpaceOrPrintError(root, leftSpace, "left", io.err)) return code;
    if (int code = ValidateExistingSpaceOrPrintError(root, rightSpace, "right", io.err)) return code;

    const std::string manifestPath = KavelPaths::GetManifestDbPath(root);
    if (!posix::Stat(manifestPath)) {
        io.err << "Error: manifest.db not found: " << TerminalText::Quote(manifestPath) << '\n'
               << "       Run a save command that writes manifest.db first.\n";
        return ExitCodes::kNotFound;
    }
    ManifestDbReader reader(manifestPath);

    ManifestSnapshotRef leftRef;
    ManifestSnapshotRef rightRef;
    ManifestSnapshotHeader leftHeader;
    ManifestSnapshotHeader rightHeader;
    try {
        leftRef = ResolveSelector(reader, leftSpace, leftSelector, token);
        rightRef = ResolveSelector(reader, rightSpace, rightSelector, token);
        leftHeader = reader.GetSnapshotHeader(leftRef.Seq, token);
        rightHeader = reader.GetSnapshotHeader(rightRef.Seq, token);
    } catch (const OperationCanceledError&) {
        throw;
    } catch (const std::exception& error) {
        return CommandConventions::WriteClassifiedError(io.err, error, "resolving the snapshots");
    }
    if (leftHeader.IsWindows != rightHeader.IsWindows) {
        io.err << "Error: Cannot fuse snapshots with different is_windows.\n"
               << "       Left : " << TerminalText::Quote(leftHeader.SnapshotId)
               << " (is_windows=" << BoolText(leftHeader.IsWindows) << ")\n"
               << "       Right: " << TerminalText::Quote(rightHeader.SnapshotId)
               << " (is_windows=" << BoolText(rightHeader.IsWindows) << ")\n";
        return ExitCodes::kFailure;
    }

    const std::string newId = KavelSnapshotIdGenerator::CreateForWorkspace(root, outputSpace);
    const std::string snapshotFolder = KavelPaths::GetSnapshotIdPath(root, outputSpace, newId);
    const std::string notePath = KavelPaths::GetNotePath(snapshotFolder);
    {
        SnapshotFolderRollback rollback;
        try {
            const std::string folderFull = PathText::GetFullPath(snapshotFolder);
            const std::string rootFull = PathText::GetFullPath(root);
            if (!(folderFull.size() > rootFull.size() && folderFull.starts_with(rootFull) &&
                  (rootFull.ends_with('/') || folderFull[rootFull.size()] == '/'))) {
                throw InvalidOperationError("snapshotIdRoot must be under workspaceRoot.");
            }
            const std::string relative = folderFull.substr(rootFull.size() + (rootFull.ends_with('/') ? 0 : 1));
            token.ThrowIfCancellationRequested();
            ManifestDb manifest = ManifestDb::Open(manifestPath, token);
            // The folder and its note come after the snapshot's pending row, so that a run killed at
            // any point leaves nothing the next open's clean-up of pending snapshots would not find.
            const auto createFolderAndNote = [&] {
                rollback.RegisterDirectory(folderFull);
                // Writing the note makes the folder, following no link below the workspace root.
                NoteService(root).WriteNewSnapshotNote(notePath, message, token);
                token.ThrowIfCancellationRequested();
            };
            manifest.FuseSnapshots(outputSpace, newId, relative, posix::UtcNowTicks(), leftRef.Seq, rightRef.Seq,
                                   leftHeader.Version, createFolderAndNote, token);
            rollback.Completed = true;
            io.completedChange = "The fused snapshot was saved.";
            manifest.Dispose();
        } catch (const OperationCanceledError&) {
            if (!rollback.Completed) rollback.Abort();
            io.err << '\n';
            return CommandConventions::WriteCanceled(io.err);
        } catch (const std::exception& error) {
            if (!rollback.Completed) rollback.Abort();
            const std::string message = ResourceFailure::Describe(error, "fusing the snapshots");
            io.err << "\nError: " << TerminalText::QuoteMessage(message) << '\n';
            return !ResourceFailure::IsResourceFailure(error) && CliExitCodeClassifier::IsSafetyBlockedMessage(message)
                       ? ExitCodes::kSafetyBlocked
                       : ExitCodes::kFailure;
        }
    }

    io.out << "Mode        : fuse\n"
           << "Type        : cas(manifestdb)\n"
           << "Space       : " << TerminalText::Quote(outputSpace) << '\n'
           << "Snapshot    : " << newId << '\n'
           << "Left        : " << TerminalText::Quote(leftSelector) << "  (space " << TerminalText::Quote(leftSpace)
           << ") -> " << TerminalText::Quote(leftHeader.SnapshotId) << '\n'
           << "Right       : " << TerminalText::Quote(rightSelector) << " (space " << TerminalText::Quote(rightSpace)
           << ") -> " << TerminalText::Quote(rightHeader.SnapshotId) << '\n'
           << "Rule        : left wins\n"
           << "ManifestDB  : " << TerminalText::Quote(manifestPath) << '\n'
           << "Note        : " << TerminalText::Quote(notePath) << '\n';
    io.out.flush();
    return ExitCodes::kSuccess;
}

} // namespace kavel::cli
