/*
 * Runs the space subcommands by checking the words and handing the work to SpaceService. List is
 * handled first, on its own; the others are checked against one table for name and word count,
 * then for option words, and only then is the service called. Results go to the output stream, and
 * problems to the error stream, with usage hints on the output stream. Exceptions derived from
 * std::exception, from the workspace check onwards, become a message and an exit code in one
 * place.
 */
#include "cli/Commands/SpaceCommand.h"

#include <algorithm>
#include <ostream>

#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Space/SpaceService.h"

namespace kavel::cli {

namespace {

struct Subcommand {
    const char* name;
    // For example "rename a b" is 3 words.
    std::size_t words;         // words expected, the subcommand included
    // Null suits only an entry of one word: the subcommand itself is always present, so there can
    // never be fewer and the null is never printed.
    const char* fewerMessage;  // nullptr: no fewer form
    const char* shortUsage;
};

// A new entry also needs its own branch in Run, because the last branch there takes whatever is
// left as "current". "list" is absent since Run answers it before the lookup.
constexpr Subcommand kSubcommands[] = {
    {"create", 2, "space name is required.", "Use:\nkavel space create <name>"},
    {"use", 2, "space name is required.", "Use:\nkavel space use <name>"},
    {"delete", 2, "space name is required.", "Use:\nkavel space delete <name>"},
    {"rename", 3, "old and new names are required.", "Use:\nkavel space rename <old> <new>"},
    {"current", 1, nullptr, "Use:\nkavel space current"},
};

// An empty word is no option and goes on to the service as a name.
bool IsOptionWord(const std::string& word) { return !word.empty() && word.front() == '-'; }

} // namespace

std::string SpaceCommand::Name() const { return "space"; }

std::string SpaceCommand::Summary() const { return "List/Create/Use/Rename/Current/Delete spaces under .kavel/snapshots/<space>/"; }

// The usage text, list and current only read.
bool SpaceCommand::OnlyReads(const std::vector<std::string>& args) const {
    return args.empty() || args[0] == "list" || args[0] == "current";
}

// The command word alone prints the usage, in any folder.
bool SpaceCommand::NeedsCurrentFolder(const std::vector<std::string>& args) const { return !args.empty(); }

// The text has no line break at its end; Run adds it.
std::string SpaceCommand::Usage() const {
    return "Usage:\n"
           "    kavel space list\n"
           "    kavel space create <name>\n"
           "    kavel space use <name>\n"
           "    kavel space rename <old> <new>\n"
           "    kavel space current\n"
           "    kavel space delete <name>\n"
           "\n"
           "Description:\n"
           "    Manage snapshot spaces in the current Kavel repository.\n"
           "\n"
           "    A \"space\" is an independent timeline of snapshots.\n"
           "    Each space has its own history and does not affect other spaces.\n"
           "    This is similar to Git branches.\n"
           "\n"
           "Commands:\n"
           "    list\n"
           "        Show all existing spaces.\n"
           "\n"
           "    create <name>\n"
           "        Create a new empty space.\n"
           "        Fails if the name already exists.\n"
           "\n"
           "    use <name>\n"
           "        Switch the active space.\n"
           "        Updates `.kavel/snapshots/current` to point to <name>.\n"
           "\n"
           "    rename <old> <new>\n"
           "        Rename an existing space.\n"
           "        Fails if <new> already exists.\n"
           "        Fails if <old> and <new> differ only by case.\n"
           "        Safety: updates the snapshots directory and manifest.db metadata; cannot overwrite an existing "
           "space and does not allow case-only renames.\n"
           "\n"
           "    current\n"
           "        Show the name of the active space.\n"
           "\n"
           "    delete <name>\n"
           "        Delete the specified space only if it has no data (no snapshots and no manifest.db history).\n"
           "        Fails if the space does not exist.\n"
           "        Fails if the space is current (active).\n"
           "        Fails if there are any snapshots under that space.\n"
           "        Safe by default: does not touch other spaces.";
}

int SpaceCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    // Declared outside the try block, so the warnings gathered before a failure can still be
    // written in the catch block. It also outlives the service, which is given its address.
    posix::MoveWarnings moveWarnings;
    try {
        // Answered before the workspace check, in line with NeedsCurrentFolder, so it succeeds in
        // any folder.
        if (args.empty()) {
            io.out << Summary() << "\n" << "Use:\n" << Usage() << "\n";
            return ExitCodes::kSuccess;
        }
        if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;

        SpaceService service(posix::CurrentDirectory(), &moveWarnings);
        const std::string& sub = args[0];
        // Asked again at each call rather than kept, so "use" and "rename" ask for the current
        // space after their change.
        auto effective = [&] { return service.ResolveEffectiveSpace(std::nullopt).Name; };

        if (sub == "list") {
            if (args.size() > 1) {
                io.err << "too many arguments.\n";
                io.out << "Use:\n" << Usage() << "\n";
                return ExitCodes::kUsage;
            }
            // A listing observes no cancellation, the recovery it runs first included.
            CommandConventions::RecoverPendingSpaceRename(service.WorkspaceRoot(), io.err, CancellationToken::None());
            // Read after the recovery above, as are the names, so a rename finished by it does not
            // leave the marker and the list at odds.
            const std::string current = effective();
            auto names = service.List();
            // Case is ignored for the order, and names that differ only by case keep the order
            // List gave them.
            std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
                return TextUtil::CompareOrdinalIgnoreCase(a, b) < 0;
            });
            if (names.empty()) io.out << "(no spaces)\n";
            for (const auto& name : names) {
                // The current space gets "* " and the others two spaces, so the names line up. The
                // comparison ignores case, so the marker does not depend on how the current name
                // is spelled.
                io.out << (TextUtil::EqualsOrdinalIgnoreCase(name, current) ? "*" : " ") << " " << TerminalText::Quote(name)
                       << "\n";
            }
            return ExitCodes::kSuccess;
        }

        // Subcommands match exactly, so "Create" is unknown although the options of other commands
        // ignore case.
        const auto found = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                        [&](const Subcommand& s) { return sub == s.name; });
        if (found == std::end(kSubcommands)) {
            io.err << "unknown subcommand: " << TerminalText::Quote(sub) << "\n";
            io.out << "Use:\n" << Usage() << "\n";
            return ExitCodes::kUsage;
        }
        // "rename a" has 2 of 3 words and gets the entry's own message; "create a b" has 3 of 2
        // and gets the general one. The count is tested before the option words, so "create --x y"
        // is reported as too many arguments.
        if (args.size() != found->words) {
            io.err << (args.size() < found->words ? found->fewerMessage : "too many arguments.") << "\n";
            io.out << found->shortUsage << "\n";
            return ExitCodes::kUsage;
        }
        // Starts after the subcommand. No subcommand here takes options, so a word like "-x" is
        // refused before the service could take it as a name.
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (IsOptionWord(args[i])) {
                io.err << "unknown option: " << TerminalText::Quote(args[i]) << "\n";
                return ExitCodes::kUsage;
            }
        }

        if (sub == "create") {
            service.Create(args[1], token);
            // Set once the service call has returned, so a call that throws leaves it unset, and
            // before the output, so it is already recorded if writing the result fails. The other
            // changing branches keep the same order.
            io.completedChange = "The space was created.";
            io.out << "created space " << TerminalText::Cite(args[1]) << ".\n";
        } else if (sub == "use") {
            service.Use(args[1], token);
            io.completedChange = "The current space was set.";
            // This lookup can throw after the space was already switched; completedChange is set
            // by then.
            io.out << "current space = " << TerminalText::Cite(effective()) << ".\n";
        } else if (sub == "delete") {
            service.Delete(args[1], token);
            io.completedChange = "The space was deleted.";
            io.out << "deleted space " << TerminalText::Cite(args[1]) << ".\n";
        } else if (sub == "rename") {
            service.Rename(args[1], args[2], token);
            io.completedChange = "The space was renamed.";
            io.out << "renamed " << TerminalText::Cite(args[1]) << " -> " << TerminalText::Cite(args[2])
                   << ". current space = " << TerminalText::Cite(effective()) << ".\n";
        } else {
            // Only "current" gets here, as the table lookup has turned away every unknown word.
            io.out << TerminalText::Quote(effective()) << "\n";
        }
        CommandConventions::WriteMoveWarnings(io.err, moveWarnings);
        return ExitCodes::kSuccess;
    } catch (const std::exception& error) {
        // Warnings come before the error line, so those gathered up to the failure are not lost
        // with it.
        CommandConventions::WriteMoveWarnings(io.err, moveWarnings);
        CommandConventions::WriteMessageLine(io.err, ResourceFailure::Describe(error, "working on the spaces"));
        // The exit code is derived from the exception itself, with the general failure code passed
        // along.
        return CliExitCodeClassifier::FromException(error, ExitCodes::kFailure);
    }
}

} // namespace kavel::cli
