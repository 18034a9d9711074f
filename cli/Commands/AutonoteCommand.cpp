/*
 * Has a generated comparison of two snapshots written into the note of the primary one. Parse
 * turns the arguments into Options or an error text without touching the workspace. Run then finds
 * the space, resolves both selectors inside it, fills an AutonoteRequest and passes it to
 * AutonoteService, which does the writing. Each stage must succeed before the next begins, and
 * each failure ends the run with a message on io.err and an exit code.
 */
#include "cli/Commands/AutonoteCommand.h"

#include <ostream>

#include "cli/ArgumentReader.h"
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
#include "core/Features/Notes/AutonoteService.h"

namespace kavel::cli {

std::string AutonoteCommand::Name() const { return "autonote"; }

std::string AutonoteCommand::Summary() const {
    return "Write a generated comparison of two snapshots into a snapshot's note.";
}

std::string AutonoteCommand::Usage() const {
    // One string built from adjacent literals, with no line break at its end; Run adds that when
    // it prints the text after a parse error.
    return "Usage:\n"
           "  kavel autonote --primary <id|@N> --secondary <id|@N> [--space <space>]\n"
           "                 [--format standard|detail] --append|--replace|--overwrite\n"
           "\n"
           "Compares the secondary snapshot with the primary one and writes the result as a\n"
           "generated block into the primary snapshot's note.md.\n"
           "\n"
           "Options:\n"
           "  --primary <id|@N>    The snapshot whose note receives the block.\n"
           "  --secondary <id|@N>  The snapshot compared against (the older state).\n"
           "  --space <space>      Use the specified space instead of the current space.\n"
           "  --format <format>    standard: the counts and up to 20 paths per kind (default).\n"
           "                       detail: every path up to the diff list limit, with sizes.\n"
           "\n"
           "Write mode (exactly one):\n"
           "  --append             Add the block at the end of the note.\n"
           "  --replace            Replace the last generated block (append when there is none).\n"
           "  --overwrite          Replace the entire note with the block.";
}

// Returns the options, or nothing with the reason in error. Reader errors are reported ahead of
// missing selectors, and those ahead of the write mode, so the user sees one message at a time.
std::optional<AutonoteCommand::Options> AutonoteCommand::Parse(const std::vector<std::string>& args,
                                                               std::string& error) {
    Options options;
    // Kept apart from Options as optionals, so that an option never given can be told from one
    // with a value. They are copied over only after all checks have passed.
    std::optional<std::string> primary;
    std::optional<std::string> secondary;
    int modes = 0;
    ArgumentReader reader(args);
    while (reader.Next()) {
        if (reader.Is("--primary")) {
            reader.TakeValue(primary, "Error: --primary requires a value.");
        } else if (reader.Is("--secondary")) {
            reader.TakeValue(secondary, "Error: --secondary requires a value.");
        } else if (reader.Is("--space")) {
            reader.TakeValue(options.Space, "Error: --space requires a value.");
        } else if (reader.Is("--format")) {
            const auto value = reader.Value("Error: --format requires a value.");
            // Without a value there is nothing to compare. Leaving the loop leads straight to the
            // error check below it.
            if (!value) break;
            const std::string format = TextUtil::ToLowerAscii(TextUtil::Trim(*value));
            if (format != "standard" && format != "detail") reader.Fail("Error: --format must be 'standard' or 'detail'.");
            // A wrong format also lands on Standard here, but that value is not used: the failure
            // noted on the line above makes Parse return nothing.
            options.Format = format == "detail" ? AutonoteFormat::Detail : AutonoteFormat::Standard;
        } else if (reader.Is("--append") || reader.Is("--replace") || reader.Is("--overwrite")) {
            // Counts each mode given, repeats included, while Mode keeps the last one. "--append
            // --replace" and "--append --append" both reach 2 and are refused below, as is a count
            // of 0.
            ++modes;
            options.Mode = reader.Is("--append")    ? AutonoteWriteMode::Append
                           : reader.Is("--replace") ? AutonoteWriteMode::Replace
                                                    : AutonoteWriteMode::Overwrite;
        } else {
            reader.Fail("Error: Unknown argument " + TerminalText::Cite(reader.Current()) + ".");
        }
    }
    if (reader.Error()) {
        error = *reader.Error();
        return std::nullopt;
    }
    // A value of blanks only is treated like a missing one, so it never reaches the selector
    // lookup.
    if (!primary || TextUtil::IsBlank(*primary)) {
        error = "Error: --primary is required.";
        return std::nullopt;
    }
    if (!secondary || TextUtil::IsBlank(*secondary)) {
        error = "Error: --secondary is required.";
        return std::nullopt;
    }
    if (modes != 1) {
        error = "Error: Specify exactly one of --append, --replace or --overwrite.";
        return std::nullopt;
    }
    options.Primary = *primary;
    options.Secondary = *secondary;
    return options;
}

int AutonoteCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    std::string parseError;
    const auto options = Parse(args, parseError);
    // Arguments are judged before the workspace is looked for, so a mistyped command gets the
    // usage text even outside a workspace.
    if (!options) {
        io.err << parseError << '\n' << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    const std::string root = posix::CurrentDirectory();
    std::optional<std::string_view> spaceOption;
    // The view points into the string held by options, which lives until Run returns. With no
    // --space the optional stays empty, and ResolveSpaceName is left to settle the space.
    if (options->Space) spaceOption = *options->Space;
    const std::string space = KavelPaths::ResolveSpaceName(root, spaceOption);

    std::string primaryId;
    std::string secondaryId;
    // Both selectors are resolved, in the same space, before anything is written, so a bad
    // secondary leaves the note as it was.
    try {
        primaryId = SnapshotSelectorResolver::ResolveInSpace(root, space, options->Primary);
        secondaryId = SnapshotSelectorResolver::ResolveInSpace(root, space, options->Secondary);
    } catch (const std::exception& error) {
        CommandConventions::WriteError(io.err, ResourceFailure::Describe(error, "resolving the snapshots"));
        return CliExitCodeClassifier::FromException(error, ExitCodes::kFailure);
    }

    AutonoteRequest request;
    request.Root = root;
    request.Space = space;
    // The request carries the resolved ids and not the typed selectors, so a form such as @0 is
    // looked up just once and the report below names the same snapshots as the write.
    request.PrimaryId = primaryId;
    request.SecondaryId = secondaryId;
    request.Format = options->Format;
    request.Mode = options->Mode;
    try {
        AutonoteService::Write(request, token);
        // Set only after Write has returned; a canceled or failed write skips it.
        io.completedChange = "The note was saved.";
    } catch (const OperationCanceledError&) {
        return CommandConventions::WriteCanceled(io.err);
    } catch (const std::exception& error) {
        return CommandConventions::WriteClassifiedError(io.err, error, "writing the note");
    }
    io.out << "AutoNote    : written\n"
           << "Space       : " << TerminalText::Quote(space) << '\n'
           << "Primary     : " << TerminalText::Quote(primaryId) << '\n'
           << "Secondary   : " << TerminalText::Quote(secondaryId) << '\n';
    // Pushes the report out of the stream's buffer before success is returned.
    io.out.flush();
    return ExitCodes::kSuccess;
}

} // namespace kavel::cli
