/*
 * Prints a unified line diff of one path between two sides, within limits the user can set. Run
 * checks the workspace, lets TryParseArgs collect refs, path and limits in a Parsed value, copies
 * the limits into DiffTextOptions and calls DiffTextService under a progress line worded by
 * FormatProgress. The parser stops at its first error, so a comparison starts only with a complete
 * set of arguments. The result's status then picks the output: the diff or the equality message
 * goes to standard output, warnings and refusals to standard error, so redirected output holds
 * just the result.
 */
#include "cli/Commands/DiffTextCommand.h"

#include <limits>
#include <ostream>
#include <type_traits>

#include "cli/CommandConventions.h"
#include "cli/Commands/DiffCommandShared.h"
#include "cli/ExitCodes.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Diff/DiffTextService.h"

namespace kavel::cli {

namespace {

// Serves both as the label given to the progress line and as the first word of each text
// FormatProgress builds.
constexpr const char* kLabel = "diff-text";
constexpr const char* kTimedOutWarning =
    "Warning: diff timed out; remaining changed ranges were treated as replacement blocks.";

std::string PhaseWord(DiffTextProgressPhase phase) {
    switch (phase) {
    case DiffTextProgressPhase::Resolving: return "resolving";
    case DiffTextProgressPhase::MaterializingLeft: return "materializing-left";
    case DiffTextProgressPhase::MaterializingRight: return "materializing-right";
    case DiffTextProgressPhase::IndexingLeft: return "indexing-left";
    case DiffTextProgressPhase::IndexingRight: return "indexing-right";
    case DiffTextProgressPhase::Diffing: return "diffing";
    case DiffTextProgressPhase::Rendering: return "rendering";
    case DiffTextProgressPhase::Done: return "done";
    }
    // A value outside the enumerators above is shown as its number.
    return std::to_string(static_cast<std::int32_t>(phase));
}

} // namespace

std::string DiffTextCommand::Name() const { return "diff-text"; }

std::string DiffTextCommand::Summary() const { return "Show a unified text diff for one file."; }

// It copies snapshot files into .kavel/tmp/diff-text: where that cannot be written, it fails there.
bool DiffTextCommand::OnlyReads(const std::vector<std::string>&) const { return true; }

// The defaults quoted here are plain text, not read from Parsed, so a changed default must be
// changed here as well. The text ends without a newline; Run adds it.
std::string DiffTextCommand::Usage() const {
    return "Usage:\n"
           "  kavel diff-text [--space <space>] [options] <left-ref> <right-ref> <path>\n"
           "  kavel diff-text [--space <space>] [options] <left-ref> <right-ref> -- <path>\n"
           "\n"
           "Args:\n"
           "  <left-ref>   <id|@N|.(WorkingFolder)> left side.\n"
           "  <right-ref>  <id|@N|.(WorkingFolder)> right side.\n"
           "  <path>       Workspace-relative file path.\n"
           "\n"
           "Options:\n"
           "  --space <space>        Target space. Defaults to CURRENT.\n"
           "  --context <N>          Context lines for unified diff. Default 3.\n"
           "  --max-bytes <size>     Maximum file size to compare as text. Default 512M. Use 0 for unlimited.\n"
           "  --max-lines <N>        Maximum number of lines to compare. Default 5000000. Use 0 for unlimited.\n"
           "  --timeout-ms <N>       Diff timeout in milliseconds. Default 10000. Use 0 for unlimited.\n"
           "  --exact-lines <N>      Max changed-block lines eligible for exact diff. Default 10000.\n"
           "  --max-anchors <N>      Max unique-line anchor candidates. Default 500000.\n"
           "  --max-hunks <N>        Max hunks to print. Default 200. Use 0 for unlimited.\n"
           "  --max-output-lines <N> Max stdout lines to print. Default 20000. Use 0 for unlimited.\n"
           "\n"
           "Notes:\n"
           "  - diff-text writes progress to stderr and unified diff to stdout.\n"
           "  - '-' means a line from the left side and '+' means a line from the right side.\n"
           "  - diff-text does not imply old/new, restore direction, or patch application.\n"
           "  - <id> can be a full id or a unique prefix, or @N (N-th from newest; @0 is latest).\n"
           "  - Working folder: use '.' (or './', '.\\') only.\n"
           "  - PowerShell: quote @N. Example -> kavel diff-text '@1' '@0' README.md\n"
           "  - A Git-style '--' separator is accepted before <path>. Options must appear before '--'.";
}

// Reads a byte count with an optional one-letter suffix in powers of 1024. "512M" splits into 512
// and a unit of 1048576, which gives 536870912. On failure Value stays empty and Error holds the
// full line to print.
DiffTextCommand::SizeResult DiffTextCommand::TryParseSize(const std::string& text) {
    SizeResult result;
    // Blank text must be turned away first, because back() on an empty string is undefined.
    if (TextUtil::IsBlank(text)) {
        result.Error = "Error: --max-bytes requires a value.";
        return result;
    }
    std::string number = TextUtil::Trim(text);
    std::int64_t unit = 1;
    const char last = number.back();
    // Just the last character is looked at as a suffix, so "5MB" is refused for its B. Without a
    // letter at the end the unit stays 1 and the number means bytes.
    if ((last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z')) {
        switch (TextUtil::ToUpperAscii(last)) {
        case 'K': unit = 1024LL; break;
        case 'M': unit = 1024LL * 1024; break;
        case 'G': unit = 1024LL * 1024 * 1024; break;
        case 'T': unit = 1024LL * 1024 * 1024 * 1024; break;
        default: result.Error = "Error: --max-bytes suffix must be K, M, G, or T."; return result;
        }
        number.pop_back();
    }
    const auto value = TextUtil::TryParseInt64(number);
    if (!value || *value < 0) {
        result.Error = "Error: --max-bytes must be a non-negative integer with optional K/M/G/T suffix.";
        return result;
    }
    // Dividing the maximum by the unit keeps the check itself from overflowing. For T the largest
    // value let through is 8388607, since 8388608T would be 2^63, one more than an int64 can hold.
    if (*value != 0 && *value > std::numeric_limits<std::int64_t>::max() / unit) {
        result.Error = "Error: --max-bytes is too large.";
        return result;
    }
    result.Value = *value * unit;
    return result;
}

DiffTextCommand::ParseResult DiffTextCommand::TryParseArgs(const std::vector<std::string>& args) {
    ParseResult result;
    Parsed parsed;
    std::vector<std::string> positionals;
    // Moves i onto the value, so the main loop goes on after it. The value is taken as it stands,
    // even when it starts with '-'. At the end of the arguments it sets the error, and callers
    // then return result unchanged.
    auto next = [&](std::size_t& i, const std::string& name) -> std::optional<std::string> {
        if (i + 1 >= args.size()) {
            result.Error = "Error: " + name + " requires a value.";
            return std::nullopt;
        }
        return args[++i];
    };
    // Takes the value of option name into field, a non-negative integer of the field's width.
    auto takeNonNegative = [&](std::size_t& i, const std::string& name, auto& field) -> bool {
        auto value = next(i, name);
        if (!value) return false;
        using Field = std::remove_reference_t<decltype(field)>;
        std::optional<Field> number;
        // The parser follows the type of the field, so a 64-bit limit is not squeezed through the
        // 32-bit parser.
        if constexpr (std::is_same_v<Field, std::int64_t>) {
            number = TextUtil::TryParseInt64(*value);
        } else {
            number = TextUtil::TryParseInt32(*value);
        }
        if (!number || *number < 0) {
            result.Error = "Error: " + name + " must be a non-negative integer.";
            return false;
        }
        // Assigned only after both checks, so a refused value does not reach the field.
        field = *number;
        return true;
    };
    // Ties an option name to the member of Parsed it fills, so a further 32-bit limit needs one
    // table row and no new branch.
    struct Int32Option {
        const char* name;
        std::int32_t Parsed::*field;
    };
    // Names must be in lower case, because they are compared with the lowercased argument.
    static const Int32Option kInt32Options[] = {
        {"--context", &Parsed::ContextLines},   {"--timeout-ms", &Parsed::TimeoutMs},
        {"--exact-lines", &Parsed::ExactLines}, {"--max-anchors", &Parsed::MaxAnchors},
        {"--max-hunks", &Parsed::MaxHunks},     {"--max-output-lines", &Parsed::MaxOutputLines},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The separator goes into the list with the rest, as TryTakeRefsAndPath expects it between
        // the refs and the path. Later arguments are not read as options: in "@1 @0 -- --context"
        // the path is --context.
        if (arg == "--") {
            positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        // Option names match in either case. Errors about a value name the option in lower case,
        // while the unknown-argument error cites it as typed.
        const std::string lower = TextUtil::ToLowerAscii(arg);
        if (lower == "--space") {
            auto value = next(i, lower);
            if (!value) return result;
            parsed.SpaceName = *value;
            continue;
        }
        const Int32Option* option = nullptr;
        for (const auto& candidate : kInt32Options) {
            if (lower == candidate.name) option = &candidate;
        }
        if (option) {
            if (!takeNonNegative(i, lower, parsed.*(option->field))) return result;
            continue;
        }
        // Kept out of the table, whose member pointers accept only int32 fields.
        if (lower == "--max-lines") {
            if (!takeNonNegative(i, lower, parsed.MaxLines)) return result;
            continue;
        }
        if (lower == "--max-bytes") {
            auto value = next(i, lower);
            if (!value) return result;
            const SizeResult size = TryParseSize(*value);
            // Value is tested for presence, not for zero: "--max-bytes 0" is valid and means
            // unlimited.
            if (!size.Value) {
                result.Error = size.Error;
                return result;
            }
            parsed.MaxBytes = *size.Value;
            continue;
        }
        // Must come after the option tests, since those names start with '-' too. A path with a
        // leading '-' therefore needs the "--" separator.
        if (arg.starts_with('-')) {
            result.Error = "Error: Unknown argument " + TerminalText::Cite(arg) + " for diff-text.";
            return result;
        }
        positionals.push_back(arg);
    }
    if (!TryTakeRefsAndPath(positionals, parsed.LeftRef, parsed.RightRef, parsed.Path)) {
        result.Error = "Error: diff-text requires <left-ref> <right-ref> <path>.";
        return result;
    }
    result.Value = std::move(parsed);
    return result;
}

// Counters appear only once they are above zero, which keeps early phases short. With no bytes
// counted, 3 hunks and a timeout, the diffing phase reads "diff-text: diffing hunks=3 timed-out".
std::string DiffTextCommand::FormatProgress(const DiffTextProgress& p) {
    std::string text =
        std::string(kLabel) + ": " + PhaseWord(p.Phase) + FormatProgressBytes(p.CurrentBytes, p.TotalBytes);
    if (p.Lines > 0) text += " lines=" + TextUtil::FormatGrouped(p.Lines);
    if (p.Ranges > 0) text += " ranges=" + TextUtil::FormatGrouped(p.Ranges);
    if (p.Anchors > 0) text += " anchors=" + TextUtil::FormatGrouped(p.Anchors);
    if (p.Hunks > 0) text += " hunks=" + TextUtil::FormatGrouped(p.Hunks);
    if (p.OutputLines > 0) text += " output-lines=" + TextUtil::FormatGrouped(p.OutputLines);
    if (p.TimedOut) text += " timed-out";
    if (p.OutputTruncated) text += " truncated";
    return text;
}

int DiffTextCommand::DiffTextExitCode(DiffTextStatus status) {
    switch (status) {
    case DiffTextStatus::LeftMissing:
    case DiffTextStatus::RightMissing:
    case DiffTextStatus::BothMissing: return ExitCodes::kNotFound;
    // Equal and Different do not get here from Run, which returns kSuccess for them itself.
    default: return ExitCodes::kFailure;
    }
}

int DiffTextCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    // Comes before parsing, so a missing workspace is reported ahead of wrong arguments.
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    const std::string root = posix::CurrentDirectory();
    const ParseResult parsed = TryParseArgs(args);
    if (!parsed.Value) {
        io.err << parsed.Error << '\n' << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    const Parsed& p = *parsed.Value;
    // The view points into p, which lives until Run returns. Without --space the resolver gets
    // nullopt and picks the space itself.
    const std::string space =
        KavelPaths::ResolveSpaceName(root, p.SpaceName ? std::optional<std::string_view>(*p.SpaceName) : std::nullopt);
    // Each limit is copied unchanged, a 0 included. A new limit in Parsed has no effect until it
    // is copied here too.
    DiffTextOptions options;
    options.ContextLines = p.ContextLines;
    options.MaxBytes = p.MaxBytes;
    options.MaxLines = p.MaxLines;
    options.TimeoutMs = p.TimeoutMs;
    options.ExactLines = p.ExactLines;
    options.MaxAnchors = p.MaxAnchors;
    options.MaxHunks = p.MaxHunks;
    options.MaxOutputLines = p.MaxOutputLines;
    // The strings are matched to fields by position, so swapping the two refs would compile and
    // turn the '-' and '+' sides round.
    const DiffTextRequest request{root, space, p.LeftRef, p.RightRef, p.Path, options};

    return RunUnderProgressLine(
        io, kLabel, FormatProgress,
        [&](const DiffTextProgressSink& sink) { return DiffTextService().Diff(request, sink, token); },
        [&](const DiffTextResult& result) {
            // The lambda's return type is deduced, so its return statements must agree on int.
            switch (result.Status) {
            case DiffTextStatus::Equal:
                io.out << result.Message << '\n';
                if (result.TimedOut) io.err << kTimedOutWarning << '\n';
                return ExitCodes::kSuccess;
            // Finding differences counts as success, so a script cannot tell Equal from Different
            // by the exit code.
            case DiffTextStatus::Different:
                // Written without an added newline, unlike the message above. The warnings follow
                // on standard error, so they do not mix with the diff when output is redirected.
                if (result.DiffText && !result.DiffText->empty()) io.out << *result.DiffText;
                if (result.TimedOut) io.err << kTimedOutWarning << '\n';
                if (result.OutputTruncated) io.err << "Warning: output was truncated.\n";
                return ExitCodes::kSuccess;
            // Missing sides and other failures end here, with the message on standard error and
            // nothing on standard output.
            default:
                WriteResultMessage(io.err, result.Message);
                return DiffTextExitCode(result.Status);
            }
        });
}

} // namespace kavel::cli
