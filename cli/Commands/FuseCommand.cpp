/*
 * Reads two snapshot selectors and their options, then takes a fuse through the fixed sequence
 * Check, ResolveInputs, DrawTarget and Run of FuseService. A failure at one stage keeps the later
 * ones from starting. The request is filled with resolved space names before the check, so error
 * messages and the summary name the spaces really used. The summary is printed only after the fuse
 * has succeeded.
 */
#include "cli/Commands/FuseCommand.h"

#include <optional>
#include <ostream>

#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Fuse/FuseService.h"

namespace kavel::cli {

namespace {

const char* BoolText(bool value) { return value ? "True" : "False"; }

// The words are set into the middle of error sentences, as in "Invalid left space name", hence the
// lower case.
const char* RoleText(FuseSpaceRole role) {
    switch (role) {
    case FuseSpaceRole::Output: return "output";
    case FuseSpaceRole::Left: return "left";
    case FuseSpaceRole::Right: return "right";
    }
    // Reached only for a value outside the three listed roles.
    return "output";
}

// 0 when the fuse may start; else writes the error lines and returns the exit code.
int WriteRefusal(const FuseCheck& check, std::ostream& err) {
    const char* role = RoleText(check.Role);
    // The refusal decides which fields of the check are read: the two space refusals cite Space,
    // and MissingManifest prints ManifestPath. A malformed name is a usage error, while a
    // well-formed name without a space behind it is reported as not found.
    switch (check.Refusal) {
    case FuseRefusal::None: return 0;
    case FuseRefusal::InvalidSpaceName:
        err << "Error: Invalid " << role << " space name " << TerminalText::Cite(check.Space) << ".\n"
            << "       Space name must match: [a-z][a-z0-9_-]{0,63}\n";
        return ExitCodes::kUsage;
    case FuseRefusal::MissingSpace:
        err << "Error: " << role << " space " << TerminalText::Cite(check.Space) << " does not exist.\n"
            << "       Create the space first using the space command, then run fuse again.\n";
        return ExitCodes::kNotFound;
    case FuseRefusal::MissingManifest:
        err << "Error: manifest.db not found: " << TerminalText::Quote(check.ManifestPath) << '\n'
            << "       Run a save command that writes manifest.db first.\n";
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

int FuseCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    auto usageError = [&](const std::string& message) {
        io.err << message << '\n' << Usage() << '\n';
        return ExitCodes::kUsage;
    };
    // The selectors must be the first two arguments, since options are read only from index 2 on.
    // With -o work @0 @1 the selectors would be -o and work, and @0 would then be refused as an
    // unknown argument.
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
        // Each branch below only picks where the value goes and which error fits; the shared lines
        // after the branches do the reading. Both pointers are set by then, because the last
        // branch returns.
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
        // Checked before the increment so that an option at the very end is reported instead of
        // read past the list. A repeated option overwrites its earlier value.
        if (i + 1 >= args.size()) return usageError(missing);
        *target = args[++i];
    }

    const std::string root = posix::CurrentDirectory();
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    std::optional<std::string_view> outputView;
    if (outputOption) outputView = *outputOption;
    FuseRequest request;
    request.Root = root;
    // Has to be resolved before the two input spaces, which fall back to it and not to the current
    // space. With -o work -l main the left snapshot is looked up in main and the right one in
    // work.
    request.OutputSpace = KavelPaths::ResolveSpaceName(root, outputView);
    request.LeftSpace = leftOption ? *leftOption : request.OutputSpace;
    request.RightSpace = rightOption ? *rightOption : request.OutputSpace;
    request.LeftSelector = leftSelector;
    request.RightSelector = rightSelector;
    request.Message = message;
    const FuseCheck check = FuseService::Check(request);
    // Zero means go on, so each refusal must map to a nonzero exit code.
    if (int code = WriteRefusal(check, io.err)) return code;

    FuseService service(request);
    FuseInputs inputs;
    try {
        inputs = service.ResolveInputs(token);
    } catch (const OperationCanceledError&) {
        // Rethrown so that the handler below cannot report a cancellation as a failure. The caller
        // of Run deals with it, whereas a cancellation during the fuse itself is reported here.
        throw;
    } catch (const std::exception& error) {
        return CommandConventions::WriteClassifiedError(io.err, error, "resolving the snapshots");
    }
    // Tested once both snapshots are known and before an id is drawn, so a refused pair uses up no
    // id. The message shows both flags to make clear which side differs.
    if (!inputs.SamePathKeys()) {
        io.err << "Error: Cannot fuse snapshots with different is_windows.\n"
               << "       Left : " << TerminalText::Quote(inputs.Left.SnapshotId)
               << " (is_windows=" << BoolText(inputs.Left.IsWindows) << ")\n"
               << "       Right: " << TerminalText::Quote(inputs.Right.SnapshotId)
               << " (is_windows=" << BoolText(inputs.Right.IsWindows) << ")\n";
        return ExitCodes::kFailure;
    }

    // Drawing the id: errors here are not caught; the host reports them as fatal.
    const FuseTarget target = service.DrawTarget();
    try {
        service.Run(inputs, target, token);
        // Set only after the service has returned normally, so a canceled or failed fuse does not
        // announce a saved snapshot.
        io.completedChange = "The fused snapshot was saved.";
    } catch (const OperationCanceledError&) {
        io.err << '\n';
        return CommandConventions::WriteCanceled(io.err);
    } catch (const std::exception& error) {
        const std::string failure = ResourceFailure::Describe(error, "fusing the snapshots");
        io.err << "\nError: " << TerminalText::QuoteMessage(failure) << '\n';
        // A resource failure gives the general failure code whatever its text says. For other
        // errors the message text decides, and it is tested as described, before quoting for the
        // terminal could alter it.
        return !ResourceFailure::IsResourceFailure(error) && CliExitCodeClassifier::IsSafetyBlockedMessage(failure)
                   ? ExitCodes::kSafetyBlocked
                   : ExitCodes::kFailure;
    }

    // Each input is shown as typed together with the id it resolved to, because a selector such as
    // @0 can point to another snapshot after the next save.
    io.out << "Mode        : fuse\n"
           << "Type        : cas(manifestdb)\n"
           << "Space       : " << TerminalText::Quote(request.OutputSpace) << '\n'
           << "Snapshot    : " << target.SnapshotId << '\n'
           << "Left        : " << TerminalText::Quote(leftSelector) << "  (space "
           << TerminalText::Quote(request.LeftSpace) << ") -> " << TerminalText::Quote(inputs.Left.SnapshotId) << '\n'
           << "Right       : " << TerminalText::Quote(rightSelector) << " (space "
           << TerminalText::Quote(request.RightSpace) << ") -> " << TerminalText::Quote(inputs.Right.SnapshotId)
           << '\n'
           << "Rule        : left wins\n"
           << "ManifestDB  : " << TerminalText::Quote(check.ManifestPath) << '\n'
           << "Note        : " << TerminalText::Quote(target.NotePath) << '\n';
    // Pushes the summary out before success is returned, so it does not sit in the buffer after
    // the command has ended.
    io.out.flush();
    return ExitCodes::kSuccess;
}

} // namespace kavel::cli
