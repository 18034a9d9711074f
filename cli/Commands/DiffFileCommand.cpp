/*
 * Answers from the command line whether one path has the same content on two sides, and prints a
 * status with sizes and hashes. Run checks the workspace, turns the arguments into a Parsed value,
 * resolves the space and hands a request to DiffFileService. The call goes through
 * RunUnderProgressLine, which shows progress as FormatProgress words it and, once that line has
 * ended, passes the result on to WriteResult. The exit code then follows from the result. The
 * command object has no fields: what a run needs lives in Run's locals.
 */
#include "cli/Commands/DiffFileCommand.h"

#include <ostream>

#include "cli/CommandConventions.h"
#include "cli/Commands/DiffCommandShared.h"
#include "cli/ExitCodes.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/SizeFormatter.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Diff/DiffFileService.h"

namespace kavel::cli {

namespace {

constexpr const char* kLabel = "diff-file";

// arg is lowercased but name is not, so name must be given in lower case. "--SPACE" then matches
// "--space".
bool IsOption(std::string_view arg, std::string_view name) { return TextUtil::ToLowerAscii(arg) == name; }

std::optional<std::string> TryGetNext(const std::vector<std::string>& args, std::size_t& index, std::string_view name,
                                      std::string& error) {
    // At the last argument index stays put and error is filled. Otherwise index moves onto the
    // value, so the caller's loop does not read it again as an argument. The value is not
    // inspected: one that starts with '-' is taken too.
    if (index + 1 >= args.size()) {
        error = "Error: " + std::string(name) + " requires a value.";
        return std::nullopt;
    }
    return args[++index];
}

void WriteSide(std::ostream& out, const std::optional<DiffFileSide>& side) {
    // A side not present in the result has no ref to show. One that is present but does not exist
    // still shows its ref.
    if (!side) {
        out << "  Exists: no\n";
        return;
    }
    out << "  Ref   : " << TerminalText::Quote(side->Ref) << '\n';
    out << "  Exists: " << (side->Exists ? "yes" : "no") << '\n';
    if (side->Exists) {
        out << "  Size  : " << SizeFormatter::FormatBytes(side->Bytes) << '\n';
        out << "  Hash  : " << DiffFileCommand::FormatHash(*side) << '\n';
    }
}

std::string PhaseWord(DiffFileProgressPhase phase) {
    switch (phase) {
    case DiffFileProgressPhase::Resolving: return "resolving";
    case DiffFileProgressPhase::HashingLeft: return "hashing-left";
    case DiffFileProgressPhase::HashingRight: return "hashing-right";
    case DiffFileProgressPhase::Done: return "done";
    }
    // Reached for a value outside the enumerators above, which is shown as its number. With no
    // default label, a compiler can warn when a new phase has no word here.
    return std::to_string(static_cast<std::int32_t>(phase));
}

} // namespace

std::string DiffFileCommand::Name() const { return "diff-file"; }

std::string DiffFileCommand::Summary() const { return "Check one file by size and content hash."; }

bool DiffFileCommand::OnlyReads(const std::vector<std::string>&) const { return true; }

std::string DiffFileCommand::Usage() const {
    return "Usage:\n"
           "  kavel diff-file [--space <space>] <left-ref> <right-ref> <path>\n"
           "  kavel diff-file [--space <space>] <left-ref> <right-ref> -- <path>\n"
           "\n"
           "Args:\n"
           "  <left-ref>   <id|@N|.(WorkingFolder)> left side.\n"
           "  <right-ref>  <id|@N|.(WorkingFolder)> right side.\n"
           "  <path>       Workspace-relative file path.\n"
           "\n"
           "Options:\n"
           "  --space <space>  Target space. Defaults to CURRENT.\n"
           "\n"
           "Notes:\n"
           "  - diff-file checks one file by size and content hash.\n"
           "  - Binary files are supported.\n"
           "  - It does not show text hunks.\n"
           "  - <id> can be a full id or a unique prefix, or @N (N-th from newest; @0 is latest).\n"
           "  - Working folder: use '.' (or './', '.\\') only.\n"
           "  - PowerShell: quote @N. Example -> kavel diff-file '@1' '@0' README.md\n"
           "  - A Git-style '--' separator is accepted before <path>.";
}

DiffFileCommand::ParseResult DiffFileCommand::TryParseArgs(const std::vector<std::string>& args) {
    ParseResult result;
    Parsed parsed;
    std::vector<std::string> positionals;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The separator is kept in the list because TryTakeRefsAndPath looks for it in third
        // place. What follows skips the '-' test below, so "@1 @0 -- -notes.txt" gives the path
        // -notes.txt. This test must stay ahead of that one, which would reject "--" itself.
        if (arg == "--") {
            positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (IsOption(arg, "--space")) {
            auto value = TryGetNext(args, i, "--space", result.Error);
            if (!value) return result;
            // When --space is repeated, the last value wins.
            parsed.SpaceName = *value;
            continue;
        }
        if (arg.starts_with('-')) {
            result.Error = "Error: Unknown argument " + TerminalText::Cite(arg) + " for diff-file.";
            return result;
        }
        positionals.push_back(arg);
    }
    if (!TryTakeRefsAndPath(positionals, parsed.LeftRef, parsed.RightRef, parsed.Path)) {
        result.Error = "Error: diff-file requires <left-ref> <right-ref> <path>.";
        return result;
    }
    result.Value = std::move(parsed);
    return result;
}

std::string DiffFileCommand::FormatProgress(const DiffFileProgress& progress) {
    return std::string(kLabel) + ": " + PhaseWord(progress.Phase) +
           FormatProgressBytes(progress.CurrentBytes, progress.TotalBytes);
}

std::string DiffFileCommand::FormatHash(const DiffFileSide& side) {
    // Blank text counts as missing, so the output shows no empty hash and no ":" without an
    // algorithm before it.
    if (!side.ContentHash || TextUtil::IsBlank(*side.ContentHash)) return "(none)";
    if (!side.HashAlgorithm || TextUtil::IsBlank(*side.HashAlgorithm)) return *side.ContentHash;
    return *side.HashAlgorithm + ":" + *side.ContentHash;
}

std::string DiffFileCommand::StatusText(DiffFileStatus status) {
    switch (status) {
    case DiffFileStatus::Equal: return "same";
    case DiffFileStatus::Different: return "different";
    case DiffFileStatus::LeftMissing: return "left-missing";
    case DiffFileStatus::RightMissing: return "right-missing";
    case DiffFileStatus::BothMissing: return "both-missing";
    case DiffFileStatus::Error: return "error";
    }
    return "error";
}

int DiffFileCommand::DiffFileExitCode(DiffFileStatus status) {
    switch (status) {
    case DiffFileStatus::LeftMissing:
    case DiffFileStatus::RightMissing:
    case DiffFileStatus::BothMissing: return ExitCodes::kNotFound;
    // Equal and Different would land here too, but Run asks for this code only after IsSuccess()
    // has returned false.
    default: return ExitCodes::kFailure;
    }
}

void DiffFileCommand::WriteResult(const DiffFileResult& result, CliStreams& io) {
    if (!result.IsSuccess()) {
        WriteResultMessage(io.err, result.Message);
        return;
    }
    io.out << "Status: " << StatusText(result.Status) << '\n';
    io.out << "Path  : " << TerminalText::Quote(result.LogicalPath) << '\n';
    // Equal sides share size and hash, so the left one speaks for both. If Left is not set, the
    // two-block form below is used, as WriteSide copes with an absent side.
    if (result.Status == DiffFileStatus::Equal && result.Left) {
        io.out << "Size  : " << SizeFormatter::FormatBytes(result.Left->Bytes) << '\n';
        io.out << "Hash  : " << FormatHash(*result.Left) << '\n';
        return;
    }
    io.out << "\nLeft:\n";
    WriteSide(io.out, result.Left);
    io.out << "\nRight:\n";
    WriteSide(io.out, result.Right);
}

int DiffFileCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    // This check comes before parsing, so outside a workspace even wrong arguments end with
    // kNotFound and without the usage text.
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    const std::string root = posix::CurrentDirectory();
    const ParseResult parsed = TryParseArgs(args);
    if (!parsed.Value) {
        io.err << parsed.Error << '\n' << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    const Parsed& p = *parsed.Value;
    const std::string space =
        KavelPaths::ResolveSpaceName(root, p.SpaceName ? std::optional<std::string_view>(*p.SpaceName) : std::nullopt);
    // Five strings are matched to fields by position, so two swapped ones would still compile. The
    // lambda below holds request by reference, which is valid because RunUnderProgressLine calls
    // it before returning.
    const DiffFileRequest request{root, space, p.LeftRef, p.RightRef, p.Path};

    return RunUnderProgressLine(
        io, kLabel, FormatProgress,
        [&](const DiffFileProgressSink& sink) { return DiffFileService().Diff(request, sink, token); },
        [&](const DiffFileResult& result) {
            WriteResult(result, io);
            return result.IsSuccess() ? ExitCodes::kSuccess : DiffFileExitCode(result.Status);
        });
}

} // namespace kavel::cli
