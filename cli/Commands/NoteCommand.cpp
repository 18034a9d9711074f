/*
 * Runs the note command in two modes, chosen by the words given. With no word or one, the names of
 * the noted snapshots in a space are listed. With more, the action word's position tells whether a
 * space name comes first, the selector is resolved to a snapshot id, and RunAction works on that
 * snapshot's note through NoteService. The parsing and resolving steps change no note, so a bad
 * selector ends the run before the note is touched. Errors caught here become a line on err and an
 * exit code, while cancellation during a listing goes on to the caller.
 */
#include "cli/Commands/NoteCommand.h"

#include <ostream>

#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "cli/ExitCodes.h"
#include "cli/SnapshotSelectorResolver.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Notes/NoteService.h"

namespace kavel::cli {

std::string NoteCommand::Name() const { return "note"; }

std::string NoteCommand::Summary() const { return "List/Show/Edit snapshot notes."; }

std::string NoteCommand::Usage() const {
    return "Usage:\n"
           "  kavel note [<space>]\n"
           "      List snapshots that have note.md.\n"
           "\n"
           "  kavel note [<space>] <id|@N> show\n"
           "      Print note.md to stdout.\n"
           "\n"
           "  kavel note [<space>] <id|@N> append <text>\n"
           "      Append <text> (non-interactive). Use shell here-strings for multi-line.\n"
           "\n"
           "  kavel note [<space>] <id|@N> overwrite <text>\n"
           "      Overwrite the entire note with <text>.\n"
           "\n"
           "  kavel note [<space>] <id|@N> clear\n"
           "      Clear all content (keep the file).\n"
           "\n"
           "Notes:\n"
           "  - If <space> is omitted, the CURRENT space pointer is used.\n"
           "  - <id> can be a full id or a unique prefix, or @N (N-th from newest; @0 is latest).\n"
           "  - PowerShell: quote @N. Example -> kavel note '@0' show\n"
           "  - PowerShell multi-line:\n"
           "      kavel note '@0' append @\"\n"
           "      line1\n"
           "      line2\n"
           "      \"@";
}

bool NoteCommand::IsAction(std::string_view word) {
    const std::string lower = TextUtil::ToLowerAscii(word);
    return lower == "show" || lower == "append" || lower == "overwrite" || lower == "clear";
}

// The second word is tried first, so it wins when both could be actions. "docs @0 show" gives 2,
// "@0 append show" gives 1 with "show" as the text, and "show append hi" gives 1 with "show" as
// the selector.
std::optional<std::size_t> NoteCommand::ActionPosition(const std::vector<std::string>& args) {
    if (args.size() >= 2 && IsAction(args[1])) return 1;
    if (args.size() >= 3 && IsAction(args[2])) return 2;
    return std::nullopt;
}

// A listing, and show, only read.
bool NoteCommand::OnlyReads(const std::vector<std::string>& args) const {
    // Up to one word means a listing, or a lone action word that Run refuses with the usage text;
    // neither writes.
    if (args.size() <= 1) return true;
    // Two or more words without an action in place count as not read-only, although Run ends them
    // with a usage error.
    const auto position = ActionPosition(args);
    return position && TextUtil::ToLowerAscii(args[*position]) == "show";
}

int NoteCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    const std::string root = posix::CurrentDirectory();
    auto usage = [&] { io.err << Usage() << "\n"; };

    std::string space;
    std::string selector;
    std::string action;
    // It is also the number of arguments needed for the text to be present, which RunAction relies
    // on: "@0 append hi" has 3 words and the text is args[2].
    std::size_t textPosition = 0;  // 1-based position of the text argument
    // Without this check a lone "show" would be taken as a space name and listed.
    if (args.size() == 1 && IsAction(args[0])) {
        io.err << "Error: Missing <id|@N> before " << TerminalText::Cite(args[0]) << ".\n";
        usage();
        return ExitCodes::kUsage;
    }
    if (args.size() <= 1) {
        // A space name that cannot be a folder name, and a link where a snapshot folder or a note
        // belongs, are errors to report, not failures of the program.
        try {
            std::optional<std::string_view> spaceName;
            if (!args.empty()) spaceName = args[0];
            return List(root, KavelPaths::ResolveSpaceName(root, spaceName), io, token);
        } catch (const OperationCanceledError&) {
            // Cancellation has its own handler ahead of the KavelError one, so it reaches the
            // caller instead of being written as an error of the listing.
            throw;
        } catch (const KavelError& error) {
            return CommandConventions::WriteClassifiedError(io.err, error, "listing the notes");
        }
    }
    const auto position = ActionPosition(args);
    if (position == 1u) {
        space = KavelPaths::ResolveSpaceName(root, std::nullopt);
        selector = args[0];
        action = args[1];
        textPosition = 3;
    } else if (position == 2u) {
        space = KavelPaths::ResolveSpaceName(root, args[0]);
        selector = args[1];
        action = args[2];
        textPosition = 4;
    } else {
        io.err << "Error: Missing action (show/append/overwrite/clear).\n";
        usage();
        return ExitCodes::kUsage;
    }

    // The selector is turned into one id before any action runs; a failure here takes its exit
    // code from the classifier, with kFailure as the fallback.
    std::string snapshotId;
    try {
        snapshotId = SnapshotSelectorResolver::ResolveInSpace(root, space, selector);
    } catch (const std::exception& error) {
        CommandConventions::WriteError(io.err, ResourceFailure::Describe(error, "resolving the snapshot"));
        return CliExitCodeClassifier::FromException(error, ExitCodes::kFailure);
    }

    // A link on the way to the note and a failing disk are errors of the workspace: reported,
    // and the note keeps its text.
    try {
        // IsAction accepts any ASCII case, but RunAction compares with lower-case words, so "SHOW"
        // must be lowered here.
        return RunAction(root, space, snapshotId, TextUtil::ToLowerAscii(action), args, textPosition, io, token);
    } catch (const IoError& error) {
        return CommandConventions::WriteClassifiedError(io.err, error, "working on the note");
    }
}

int NoteCommand::RunAction(const std::string& root, const std::string& space, const std::string& snapshotId,
                           const std::string& verb, const std::vector<std::string>& args, std::size_t textPosition,
                           CliStreams& io, const CancellationToken& token) {
    const std::string notePath = KavelPaths::GetNotePath(KavelPaths::GetSnapshotIdPath(root, space, snapshotId));
    const NoteService notes(root);
    if (verb == "show") {
        // The note is the user's own text: written as stored, control characters and all.
        io.out << notes.Show(notePath, token) << "\n";
        return ExitCodes::kSuccess;
    }
    // Reached by the three changing verbs alone, since show has already returned.
    notes.Ensure(notePath, true, token);
    if (verb == "clear") {
        notes.Clear(notePath, true, token);
        // Set after the service call has returned, so a throw from Clear leaves no completed
        // change recorded.
        io.completedChange = "The note was cleared.";
        return ExitCodes::kSuccess;
    }
    // "docs @0 append" has 3 words while its text would be the 4th, so it ends here with the usage
    // text; clear needs no text and has returned before this check.
    if (args.size() < textPosition) {
        io.err << "Error: " << verb << " requires <text>.\n";
        io.err << Usage() << "\n";
        return ExitCodes::kUsage;
    }
    const std::string& text = args[textPosition - 1];
    if (verb == "append") {
        notes.Append(notePath, text, token);
    } else {
        // The verb has passed IsAction, and the other three are handled above, so overwrite is
        // what remains.
        notes.Overwrite(notePath, text, token);
    }
    io.completedChange = "The note was saved.";
    return ExitCodes::kSuccess;
}

// Tells two empty cases apart: a space without a snapshots directory is an error with kNotFound,
// while a directory in which no snapshot has a note prints "(no notes)" and succeeds.
int NoteCommand::List(const std::string& root, const std::string& space, CliStreams& io,
                      const CancellationToken& token) {
    bool any = false;
    const bool found = NoteService(root).ForEachNotedSnapshot(
        space,
        [&](const std::string& name) {
            // Names are written as the service finds them, so those printed before a cancellation
            // or an error stay on stdout.
            io.out << TerminalText::Quote(name) << "\n";
            any = true;
        },
        token);
    if (!found) {
        io.err << "Error: No snapshots directory for space " << TerminalText::Cite(space) << ".\n";
        return ExitCodes::kNotFound;
    }
    if (!any) io.out << "(no notes)\n";
    return ExitCodes::kSuccess;
}

} // namespace kavel::cli
