/*
 * Runs the seven repair subcommands, from parsing their words to turning the outcome into an exit
 * code. Run picks the subcommand, whose parser yields a record that either holds the options or
 * carries an exit code; then the workspace is checked and the space settled. The work itself
 * happens inside RunGuarded, which gives the service a progress reporter on stderr and sends what
 * it throws to HandleError. Results go to stdout after the progress line is finished. OnlyReads
 * uses the same parsers as the run, so both judge the words of run, prune and clear alike.
 */
#include "cli/Commands/RepairCommand.h"

#include <functional>
#include <ostream>
#include <sstream>

#include "cli/ArgumentReader.h"
#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "cli/Commands/RepairOutputPrinter.h"
#include "cli/Commands/RepairProgressReporter.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelConfig.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Gc/GcFeatureFactory.h"
#include "core/Features/Gc/GcManifestCheck.h"
#include "core/Features/Gc/GcService.h"
#include "core/Features/Repair/RepairClearService.h"
#include "core/Features/Repair/RepairEstimateService.h"
#include "core/Features/Repair/RepairPrepareService.h"
#include "core/Features/Repair/RepairPruneService.h"
#include "core/Features/Repair/RepairRunService.h"
#include "core/Features/Repair/RepairStatusService.h"
#include "core/Features/Repair/RepairVerifyService.h"

namespace kavel::cli {
namespace {

// Usage() returns this text and UsageError prints it after the error, so an option added to a
// parser has to be described here too.
constexpr const char* kUsage =
    "Usage:\n"
    "  kavel repair estimate [--space <space>] [--parallel <N>] <selector>\n"
    "  kavel repair prepare  [--space <space>] [--parallel <N>] <selector>\n"
    "  kavel repair status   [--space <space>]\n"
    "  kavel repair verify   [--space <space>] <selector>\n"
    "  kavel repair run      [--space <space>] [--dry-run] <selector>\n"
    "  kavel repair prune    [--space <space>] [--dry-run]\n"
    "  kavel repair clear    (--space <space> | --all-spaces) (--dry-run | --force)\n"
    "\n"
    "Subcommands:\n"
    "  estimate   Show the repair plan and expected shard size.\n"
    "  prepare    Create or reuse repair shards for the selected snapshot.\n"
    "  status     List existing RepairSets.\n"
    "  verify     Check repair metadata and repair shard presence.\n"
    "  run        Restore missing/corrupted normal CAS objects from repair data.\n"
    "  prune      Remove orphaned repair metadata and shards.\n"
    "  clear      Remove repair metadata and shards for a space or all spaces.\n"
    "\n"
    "Arguments:\n"
    "  <selector>   Snapshot selector:\n"
    "               - @N        (N-th from newest; @0 is latest)\n"
    "               - full id\n"
    "               - id prefix (must be unique)\n"
    "\n"
    "Options:\n"
    "  --space <space>   Use the specified space instead of the current space.\n"
    "  --parallel <N>    Override max degree of parallelism.\n"
    "                    Valid for estimate and prepare.\n"
    "  --dry-run         For run: report recoverable/unrecoverable chunks without writing.\n"
    "                    For prune/clear: show what would be removed without deleting it.\n"
    "  --force           Required by repair clear to delete repair data.\n"
    "  --all-spaces      Clear repair data for all spaces.\n"
    "\n"
    "Notes:\n"
    "  - Progress is written to stderr. Final results are written to stdout.\n"
    "  - Repair data is snapshot-local and is not a full backup.\n"
    "  - Source snapshots must remain available for repair to be valid.";


// Writes the error line(s) and the usage text; the parsers' failed records carry exit code 2.
void UsageError(std::ostream& err, const std::string& lines) { err << lines << '\n' << kUsage << '\n'; }

// The errors an aggregate holds, nested aggregates replaced by their own inner errors.
void Flatten(const std::exception& error, std::vector<std::exception_ptr>& out) {
    // An error that is not an aggregate adds nothing, so callers have to report the outer error
    // themselves. An aggregate of A and an aggregate of B and C yields A, B, C in that order.
    const auto* aggregate = dynamic_cast<const AggregateError*>(&error);
    if (!aggregate) return;
    for (const auto& inner : aggregate->InnerErrors()) {
        try {
            // Throwing the stored pointer again is how its type is found. A nested aggregate is
            // opened recursively, and whatever else comes out, even something not derived from
            // std::exception, is kept as a pointer.
            std::rethrow_exception(inner);
        } catch (const AggregateError& nested) {
            Flatten(nested, out);
        } catch (...) {
            out.push_back(inner);
        }
    }
}

// A plain search in the lowered text: "Rollback failed" matches, "rolled back" does not. Services
// whose rollback errors should be recognised here depend on that word.
bool MentionsRollback(std::string_view message) {
    return TextUtil::ToLowerAscii(message).find("rollback") != std::string::npos;
}

} // namespace

std::string RepairCommand::Name() const { return "repair"; }

std::string RepairCommand::Summary() const { return "Prepare, inspect, and run repair data for normal CAS objects."; }

std::string RepairCommand::Usage() const { return kUsage; }

// estimate, status and verify only read, and so do the dry runs of run, prune and clear, and words
// that give the usage text (a missing or unknown subcommand, or bad options of run, prune or clear).
bool RepairCommand::OnlyReads(const std::vector<std::string>& args) const {
    // No words lead to the usage text in Run, so nothing is written.
    if (args.empty()) return true;
    const std::string word = TextUtil::ToLowerAscii(TextUtil::Trim(args[0]));
    if (word == "estimate" || word == "status" || word == "verify") return true;
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    std::ostringstream ignored;  // a usage error is written by the run itself
    // A failed parse counts as reading because the run would stop at the usage text. "clear
    // --space a --force" parses without an exit code and without DryRun, so it counts as writing.
    auto readsOnly = [](const auto& parsed) { return parsed.DryRun || parsed.ExitCode.has_value(); };
    if (word == "run") return readsOnly(ParseRunCommand(rest, ignored));
    if (word == "prune") return readsOnly(ParsePruneCommand(rest, ignored));
    if (word == "clear") return readsOnly(ParseClearCommand(rest, ignored));
    // What is left is prepare, which writes, or an unknown word, which gives just the usage text.
    return word != "prepare";
}

int RepairCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    if (args.empty()) {
        UsageError(io.err, "Error: Missing repair subcommand.");
        return ExitCodes::kUsage;
    }
    // This must normalise the word exactly as OnlyReads does; otherwise a word such as " Prepare"
    // could be judged by one rule and run by another.
    const std::string word = TextUtil::ToLowerAscii(TextUtil::Trim(args[0]));
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (word == "estimate") return RunEstimate(rest, io, token);
    if (word == "prepare") return RunPrepare(rest, io, token);
    if (word == "status") return RunStatus(rest, io, token);
    if (word == "verify") return RunVerify(rest, io, token);
    if (word == "run") return RunRun(rest, io, token);
    if (word == "prune") return RunPrune(rest, io, token);
    if (word == "clear") return RunClear(rest, io, token);
    return UnknownSubcommand(word, io.err);
}

// The word arrives trimmed and in lower case, so "Foo" is cited as "foo".
int RepairCommand::UnknownSubcommand(const std::string& word, std::ostream& err) const {
    UsageError(err, "Error: Unknown repair subcommand " + TerminalText::Cite(word) + ".");
    return ExitCodes::kUsage;
}

// ---- Parsers ----

namespace {

// The loop of the sub-commands that take a selector: --space, the extra options (option returns
// false for a word it does not know), one positional selector.
std::optional<std::string> ReadSelectorCommand(const std::vector<std::string>& args,
                                               std::optional<std::string>& spaceOverride,
                                               const std::function<bool(ArgumentReader&)>& option, std::string& error) {
    ArgumentReader reader(args);
    std::optional<std::string> selector;
    while (reader.Next()) {
        // The order of the tests matters: the extra options are offered the word before the dash
        // test, which would otherwise reject "--dry-run" as unknown. A true result from the
        // callback means the word is dealt with, even if it recorded an error, so that branch has
        // nothing to do.
        if (reader.Is("--space")) {
            reader.TakeValue(spaceOverride, "Error: --space requires a value.");
        } else if (option(reader)) {
        } else if (reader.Current().starts_with('-')) {
            reader.Fail("Error: Unknown option " + TerminalText::Cite(reader.Current()) + ".");
        } else if (selector) {
            reader.Fail("Error: Too many arguments.");
        } else {
            selector = reader.Current();
        }
    }
    // A missing selector is reported when nothing else went wrong, so an earlier, more precise
    // error is not replaced. A selector given as blank text is refused like a missing one.
    if (!reader.Error() && (!selector || TextUtil::IsBlank(*selector))) {
        reader.Fail("Error: Snapshot selector is required.");
    }
    if (reader.Error()) {
        error = *reader.Error();
        return std::nullopt;
    }
    return selector;
}

// The loop of the sub-commands without a selector: --space and the flags (flag returns false for a
// word it does not know); anything else is an unknown argument.
bool ReadSpaceCommand(const std::vector<std::string>& args, std::optional<std::string>& spaceOverride,
                      const std::function<bool(ArgumentReader&)>& flag, std::string& error) {
    // There is no positional word here, so "status @0" fails with "Unknown argument" just as a
    // misspelt option does.
    ArgumentReader reader(args);
    while (reader.Next()) {
        if (reader.Is("--space")) {
            reader.TakeValue(spaceOverride, "Error: --space requires a value.");
        } else if (!flag(reader)) {
            reader.Fail("Error: Unknown argument " + TerminalText::Cite(reader.Current()) + ".");
        }
    }
    if (reader.Error()) error = *reader.Error();
    return !reader.Error();
}

} // namespace

// Shared by estimate, prepare and verify. On failure the error and usage text are already on err,
// and the caller has only to return the record's ExitCode.
ParsedSnapshotCommand RepairCommand::ParseSnapshotCommand(const std::vector<std::string>& args, bool parallelAllowed,
                                                          std::ostream& err) {
    ParsedSnapshotCommand parsed;
    std::string error;
    const auto selector = ReadSelectorCommand(
        args, parsed.SpaceOverride,
        [&](ArgumentReader& reader) {
            if (!reader.Is("--parallel")) return false;
            // The option is recognised even where it is not allowed, so "verify --parallel 4 @0"
            // is told that it is not valid for this subcommand, not that it is unknown.
            if (!parallelAllowed) {
                reader.Fail("Error: --parallel is not valid for this repair subcommand.");
            } else {
                constexpr const char* kExample = "\n       Example: --parallel 4";
                reader.TakePositiveInt(parsed.ParallelOverride, std::string("Error: --parallel requires a value.") + kExample,
                                       std::string("Error: --parallel must be a positive integer.") + kExample);
            }
            return true;
        },
        error);
    if (!selector) {
        UsageError(err, error);
        return ParsedSnapshotCommand::Failed(ExitCodes::kUsage);
    }
    parsed.Selector = *selector;
    return parsed;
}

ParsedRunCommand RepairCommand::ParseRunCommand(const std::vector<std::string>& args, std::ostream& err) {
    ParsedRunCommand parsed;
    std::string error;
    // The callback's assignment is part of its condition: for "--dry-run" it sets DryRun and
    // yields true, and for other words it yields false without touching the record.
    const auto selector = ReadSelectorCommand(
        args, parsed.SpaceOverride,
        [&](ArgumentReader& reader) { return reader.Is("--dry-run") && (parsed.DryRun = true); }, error);
    if (!selector) {
        UsageError(err, error);
        // The failed record is built anew, so options read before the error are dropped; "run
        // --dry-run" without a selector comes back with DryRun false and an exit code.
        return ParsedRunCommand{{}, {}, false, ExitCodes::kUsage};
    }
    parsed.Selector = *selector;
    return parsed;
}

ParsedStatusCommand RepairCommand::ParseStatusCommand(const std::vector<std::string>& args, std::ostream& err) {
    ParsedStatusCommand parsed;
    std::string error;
    // The callback knows no word, which leaves --space as the one option of status.
    if (!ReadSpaceCommand(args, parsed.SpaceOverride, [](ArgumentReader&) { return false; }, error)) {
        UsageError(err, error);
        return {{}, ExitCodes::kUsage};
    }
    return parsed;
}

ParsedPruneCommand RepairCommand::ParsePruneCommand(const std::vector<std::string>& args, std::ostream& err) {
    ParsedPruneCommand parsed;
    std::string error;
    const bool read = ReadSpaceCommand(
        args, parsed.SpaceOverride,
        [&](ArgumentReader& reader) {
            // The assignment yields true, which both sets the flag and tells the loop that the
            // word is known.
            if (reader.Is("--dry-run")) return parsed.DryRun = true;
            // "--apply" is claimed here to give its own message; returning false for it would end
            // in the general "Unknown argument".
            if (!reader.Is("--apply")) return false;
            reader.Fail("Error: --apply was removed. Use 'repair prune' to delete orphan repair data or "
                        "'repair prune --dry-run' to preview it.");
            return true;
        },
        error);
    if (!read) {
        UsageError(err, error);
        return ParsedPruneCommand{{}, false, ExitCodes::kUsage};
    }
    return parsed;
}

ParsedClearCommand RepairCommand::ParseClearCommand(const std::vector<std::string>& args, std::ostream& err) {
    ParsedClearCommand parsed;
    std::string error;
    bool read = ReadSpaceCommand(
        args, parsed.SpaceOverride,
        [&](ArgumentReader& reader) {
            if (reader.Is("--all-spaces")) return parsed.AllSpaces = true;
            if (reader.Is("--dry-run")) return parsed.DryRun = true;
            if (reader.Is("--force")) return parsed.Force = true;
            return false;
        },
        error);
    // A blank --space value does not count as a scope, so it cannot stand in for a named space
    // when data is to be cleared.
    const bool hasSpace = parsed.SpaceOverride && !TextUtil::IsBlank(*parsed.SpaceOverride);
    // Equal flags mean both or neither were given. "--space a --all-spaces" is true == true and no
    // scope at all is false == false; both are refused. The action test below works the same way,
    // so "--dry-run --force" fails as well. The scope is tested first, so words that break both
    // rules get the scope message.
    if (read && parsed.AllSpaces == hasSpace) {
        error = "Error: repair clear requires exactly one scope: --space <space> or --all-spaces.";
        read = false;
    } else if (read && parsed.DryRun == parsed.Force) {
        error = "Error: repair clear requires exactly one action: --dry-run or --force.";
        read = false;
    }
    if (!read) {
        UsageError(err, error);
        return ParsedClearCommand{{}, false, false, false, ExitCodes::kUsage};
    }
    return parsed;
}

// ---- Shared steps ----

RepairCommand::WorkspaceCheckResult RepairCommand::ValidateWorkspace(bool manifestRequired, std::ostream& err) {
    // On success the result holds the root and no exit code, on failure the reverse, so callers
    // must test ExitCode before they dereference WorkspaceRoot. Only a directory in the place of
    // the Kavel root is accepted.
    const std::string root = posix::CurrentDirectory();
    const auto kavelRoot = posix::Stat(KavelPaths::GetKavelRoot(root));
    if (!kavelRoot || kavelRoot->kind != posix::FileKind::Directory) {
        CommandConventions::WriteNotAWorkspace(err);
        return {std::nullopt, ExitCodes::kNotFound};
    }
    // estimate, prepare, verify and run ask for the manifest; status, prune and clear do not, so
    // they get past this check in a workspace without one.
    if (manifestRequired) {
        const auto manifest = KavelPaths::GetManifestDbPath(root);
        if (!posix::Lstat(manifest)) {
            err << "Error: ManifestDB not found in this workspace.\n"
                << CommandConventions::kContinuationIndent << "Expected at: " << TerminalText::Quote(manifest) << '\n'
                << CommandConventions::kContinuationIndent << "Please run 'kavel save' first.\n";
            return {std::nullopt, ExitCodes::kNotFound};
        }
    }
    return {root, std::nullopt};
}

RepairCommand::SpaceAndParallel RepairCommand::ResolveSpaceAndParallel(const std::string& root,
                                                                       const std::optional<std::string>& spaceOverride,
                                                                       std::optional<int> parallelOverride,
                                                                       std::ostream& err) {
    SpaceAndParallel result;
    try {
        // Just a bad name is handled here. This runs outside RunGuarded, so other errors from
        // resolving the name go up to the caller of Run.
        result.Space = KavelPaths::ResolveSpaceName(root, spaceOverride);
    } catch (const ArgumentError& e) {
        CommandConventions::WriteError(err, e.what());
        result.ExitCode = ExitCodes::kUsage;
        return result;
    }
    // The built-in default is worked out even when --parallel was given, because value_or
    // evaluates its argument first; the override still wins.
    const int requested = parallelOverride.value_or(KavelConfig::BuiltInDefaultParallelism(root));
    result.Parallel = CommandConventions::ResolveParallelism(requested, requested, err);
    return result;
}

// Unlike ResolveSpace, this does not look up a name when the option is missing or blank: the
// absence is handed on for the service to interpret. It is called inside the guarded bodies, so a
// bad name becomes a usage exit code through HandleError.
std::optional<std::string> RepairCommand::OptionalSpace(const std::string& root,
                                                        const std::optional<std::string>& spaceOverride) {
    if (!spaceOverride || TextUtil::IsBlank(*spaceOverride)) return std::nullopt;
    return KavelPaths::ResolveSpaceName(root, spaceOverride);
}

// ---- Errors ----

void RepairCommand::PrintFileNotFound(const std::exception& error, std::ostream& err) {
    CommandConventions::WriteError(err, error.what());
    // The path goes on a second line when the error is of this type and carries a name that is not
    // blank; otherwise the message stands alone.
    const auto* notFound = dynamic_cast<const FileNotFoundError*>(&error);
    if (notFound && !TextUtil::IsBlank(notFound->FileName())) {
        CommandConventions::WriteErrorContinuation(err, notFound->FileName());
    }
}

// The outer message is tried first, then those of the flattened inner errors, so an aggregate with
// a neutral text still counts when one nested error speaks of a rollback. A single error is not a
// match, whatever it says.
bool RepairCommand::IsRepairRollbackFailure(const std::exception& error) {
    if (!dynamic_cast<const AggregateError*>(&error)) return false;
    if (MentionsRollback(error.what())) return true;
    std::vector<std::exception_ptr> inner;
    Flatten(error, inner);
    for (const auto& e : inner) {
        if (MentionsRollback(MessageOf(e))) return true;
    }
    return false;
}

// Prints the outer message, then the flattened inner errors numbered from 1, so that a user sees
// what failed in the change and in undoing it. Nested aggregates lose their own message here,
// since Flatten keeps their contents alone.
void RepairCommand::PrintRepairRollbackFailure(const std::exception& error, std::ostream& err) {
    CommandConventions::WriteError(err, error.what());
    std::vector<std::exception_ptr> inner;
    Flatten(error, inner);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        // Errors derived from std::exception are described directly; for others the stored pointer
        // is passed on, as there is no object of a known type to ask.
        try {
            std::rethrow_exception(inner[i]);
        } catch (const std::exception& e) {
            err << "  [" << (i + 1) << "] "
                << TerminalText::QuoteMessage(ResourceFailure::Describe(e, "rolling back the repair")) << '\n';
        } catch (...) {
            err << "  [" << (i + 1) << "] "
                << TerminalText::QuoteMessage(ResourceFailure::Describe(inner[i], "rolling back the repair")) << '\n';
        }
    }
}

// Must be called from within a catch block: the bare throw below raises the exception being
// handled again, and with none active the program would terminate. The handlers then sort it by
// type, from cancellation down to the general case.
int RepairCommand::HandleError(Sub sub, bool dryRun, std::ostream& err) {
    const bool estimateOrPrepare = sub == Sub::Estimate || sub == Sub::Prepare;
    try {
        throw;
    } catch (const OperationCanceledError&) {
        // Indexed by the value of Sub, like kDoing below, so both tables must keep the order of
        // that enum; a new subcommand needs an entry in each.
        static constexpr const char* kCancelTexts[] = {
            "Repair estimate was canceled.", "Repair prepare was canceled.", "Repair status was canceled.",
            "Repair verify was canceled.",   "Repair run was canceled.",     "Repair prune was canceled.",
            "Repair clear was canceled.",
        };
        err << (sub == Sub::Run && dryRun ? "Repair dry-run was canceled." : kCancelTexts[static_cast<int>(sub)]) << '\n';
        return ExitCodes::kCanceled;
    } catch (const ArgumentError& e) {
        CommandConventions::WriteError(err, e.what());
        return ExitCodes::kUsage;
    } catch (const ManifestDamagedError& e) {
        // Handled before the general case so that a damaged manifest gives kFailure for every
        // subcommand, without the type and message tests further down.
        CommandConventions::WriteError(err, e.what());
        return ExitCodes::kFailure;
    } catch (const std::exception& e) {
        // For the subcommands that take a selector, a missing file means kNotFound; for status,
        // prune and clear it falls through to the general handling.
        const bool fileCase = estimateOrPrepare || sub == Sub::Verify || sub == Sub::Run;
        if (fileCase && dynamic_cast<const FileNotFoundError*>(&e)) {
            PrintFileNotFound(e, err);
            return ExitCodes::kNotFound;
        }
        if (estimateOrPrepare && dynamic_cast<const InvalidOperationError*>(&e)) {
            CommandConventions::WriteError(err, e.what());
            // This depends on the wording of the service's message: if the phrase changes there,
            // prepare no longer reports kCheckFailed here and the classifier picks the code
            // instead.
            if (sub == Sub::Prepare && TextUtil::ToLowerAscii(e.what()).find("source snapshot is not clean") !=
                                           std::string::npos) {
                err << "repair prepare aborted.\n";
                return ExitCodes::kCheckFailed;
            }
            return CliExitCodeClassifier::FromException(e, ExitCodes::kFailure);
        }
        // For run, invalid data is the outcome of a check rather than a breakdown, so it gives
        // kCheckFailed; elsewhere it goes on to the general handling.
        if (sub == Sub::Run && dynamic_cast<const InvalidDataError*>(&e)) {
            CommandConventions::WriteError(err, e.what());
            return ExitCodes::kCheckFailed;
        }
        // Leaves prepare, run, prune and clear. The test stands before the general line so that
        // the inner errors are listed too, not just the outer one.
        if (sub != Sub::Estimate && sub != Sub::Verify && sub != Sub::Status && IsRepairRollbackFailure(e)) {
            PrintRepairRollbackFailure(e, err);
            return ExitCodes::kFailure;
        }
        static constexpr const char* kDoing[] = {
            "estimating the repair", "preparing the repair", "reading the repair status", "verifying the repair",
            "running the repair",    "pruning the repair",   "clearing the repair",
        };
        CommandConventions::WriteError(err, ResourceFailure::Describe(e, kDoing[static_cast<int>(sub)]));
        // A linked repair folder is refused as a safety block by every sub-command.
        if (estimateOrPrepare && !CliExitCodeClassifier::IsSafetyBlockedMessage(e.what())) return ExitCodes::kFailure;
        // Estimate and prepare get here only with a safety-block message, having otherwise
        // returned kFailure above; the other subcommands let the classifier judge each remaining
        // error.
        return CliExitCodeClassifier::FromException(e, ExitCodes::kFailure);
    }
}

// ---- Sub-commands ----

int RepairCommand::RunGuarded(Sub sub, bool dryRun, const std::string& label, CliStreams& io,
                              const std::function<int(RepairProgressReporter&)>& body) {
    // The reporter is created outside the try block, so it outlives a throwing body and its line
    // can be ended after the error is written. A body calls FinishLine(true) itself before it
    // prints a result; the FinishLine(false) below also covers the paths that never got that far.
    RepairProgressReporter reporter(io.err, io.errIsTerminal, label);
    int code = ExitCodes::kSuccess;
    try {
        code = body(reporter);
    } catch (...) {
        code = HandleError(sub, dryRun, io.err);
    }
    reporter.FinishLine(false);
    return code;
}

// The result is inverted compared with a usual lookup: no value means success and space is filled
// in, while a value is the exit code to return.
std::optional<int> RepairCommand::ResolveSpace(const std::string& root, const std::optional<std::string>& spaceOverride,
                                               std::string& space, std::ostream& err) {
    try {
        space = KavelPaths::ResolveSpaceName(root, spaceOverride);
        return std::nullopt;
    } catch (const ArgumentError& e) {
        CommandConventions::WriteError(err, e.what());
        return ExitCodes::kUsage;
    }
}

int RepairCommand::RunEstimate(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    // The steps go from cheap to costly: words, workspace, space, then the service. Each has
    // already written its own error when it sets ExitCode, so the method returns without adding
    // another.
    const auto parsed = ParseSnapshotCommand(args, true, io.err);
    if (parsed.ExitCode) return *parsed.ExitCode;
    const auto workspace = ValidateWorkspace(true, io.err);
    if (workspace.ExitCode) return *workspace.ExitCode;
    const auto resolved = ResolveSpaceAndParallel(*workspace.WorkspaceRoot, parsed.SpaceOverride, parsed.ParallelOverride,
                                                  io.err);
    if (resolved.ExitCode) return *resolved.ExitCode;
    return RunGuarded(Sub::Estimate, false, "repair estimate", io, [&](RepairProgressReporter& reporter) {
        const auto result = RepairEstimateService().Estimate(
            {*workspace.WorkspaceRoot, resolved.Space, parsed.Selector, resolved.Parallel}, reporter.Sink(), token);
        reporter.FinishLine(true);
        RepairOutputPrinter(io.out).PrintEstimate(result, resolved.Parallel);
        // The estimate is printed either way; a source snapshot that is not clean shows in the
        // exit code, so scripts can tell a usable plan from a doubtful one.
        return result.CleanCheck.IsClean() ? ExitCodes::kSuccess : ExitCodes::kCheckFailed;
    });
}

int RepairCommand::RunPrepare(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    const auto parsed = ParseSnapshotCommand(args, true, io.err);
    if (parsed.ExitCode) return *parsed.ExitCode;
    const auto workspace = ValidateWorkspace(true, io.err);
    if (workspace.ExitCode) return *workspace.ExitCode;
    const auto resolved = ResolveSpaceAndParallel(*workspace.WorkspaceRoot, parsed.SpaceOverride, parsed.ParallelOverride,
                                                  io.err);
    if (resolved.ExitCode) return *resolved.ExitCode;
    return RunGuarded(Sub::Prepare, false, "repair prepare", io, [&](RepairProgressReporter& reporter) {
        const auto result = RepairPrepareService().Prepare(
            {*workspace.WorkspaceRoot, resolved.Space, parsed.Selector, resolved.Parallel}, reporter.Sink(), token);
        // Recorded as soon as Prepare returns and ahead of the printing, so the finished change is
        // already noted if writing the result fails.
        io.completedChange = "The repair data was prepared.";
        reporter.FinishLine(true);
        RepairOutputPrinter(io.out).PrintPrepare(result, resolved.Parallel);
        return ExitCodes::kSuccess;
    });
}

int RepairCommand::RunStatus(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    const auto parsed = ParseStatusCommand(args, io.err);
    if (parsed.ExitCode) return *parsed.ExitCode;
    const auto workspace = ValidateWorkspace(false, io.err);
    if (workspace.ExitCode) return *workspace.ExitCode;
    return RunGuarded(Sub::Status, false, "repair status", io, [&](RepairProgressReporter& reporter) {
        const auto space = OptionalSpace(*workspace.WorkspaceRoot, parsed.SpaceOverride);
        // GetStatus takes no progress sink, so the start and the end are reported by hand around
        // the call.
        RepairProgress loading;
        loading.Message = "loading RepairSets";
        reporter.Report(loading);
        const auto result = RepairStatusService().GetStatus({*workspace.WorkspaceRoot, space}, token);
        RepairProgress done;
        done.Stage = RepairProgressStage::Completed;
        // Both counters get the number of sets, so 3 sets end as 3 of 3, and an empty result as 0
        // of 0.
        done.Current = done.Total = static_cast<std::int64_t>(result.Sets.size());
        done.Message = "repair status complete";
        done.IsFinal = true;
        reporter.Report(done);
        reporter.FinishLine(true);
        RepairOutputPrinter(io.out).PrintStatus(result);
        return ExitCodes::kSuccess;
    });
}

int RepairCommand::RunVerify(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    // The false makes the parser refuse --parallel, and with no degree to settle, ResolveSpace is
    // enough here.
    const auto parsed = ParseSnapshotCommand(args, false, io.err);
    if (parsed.ExitCode) return *parsed.ExitCode;
    const auto workspace = ValidateWorkspace(true, io.err);
    if (workspace.ExitCode) return *workspace.ExitCode;
    std::string space;
    if (const auto code = ResolveSpace(*workspace.WorkspaceRoot, parsed.SpaceOverride, space, io.err)) return *code;
    return RunGuarded(Sub::Verify, false, "repair verify", io, [&](RepairProgressReporter& reporter) {
        const auto result = RepairVerifyService().Verify({*workspace.WorkspaceRoot, space, parsed.Selector},
                                                         reporter.Sink(), token);
        reporter.FinishLine(true);
        RepairOutputPrinter(io.out).PrintVerify(result);
        // The missing target is tested first: with no repair data to check, the answer is
        // kNotFound whatever Ok says. With a target, Ok decides between kSuccess and kCheckFailed.
        return !result.HasTarget() ? ExitCodes::kNotFound : result.Ok ? ExitCodes::kSuccess : ExitCodes::kCheckFailed;
    });
}

int RepairCommand::RunRun(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    const auto parsed = ParseRunCommand(args, io.err);
    if (parsed.ExitCode) return *parsed.ExitCode;
    const auto workspace = ValidateWorkspace(true, io.err);
    if (workspace.ExitCode) return *workspace.ExitCode;
    std::string space;
    if (const auto code = ResolveSpace(*workspace.WorkspaceRoot, parsed.SpaceOverride, space, io.err)) return *code;
    // The label separates a dry run from a real one in the progress output; the DryRun flag passed
    // next to it does the same for the cancellation text.
    const char* label = parsed.DryRun ? "repair dry-run" : "repair run";
    return RunGuarded(Sub::Run, parsed.DryRun, label, io, [&](RepairProgressReporter& reporter) {
        const auto result = RepairRunService().Run({*workspace.WorkspaceRoot, space, parsed.Selector, parsed.DryRun},
                                                   reporter.Sink(), token);
        // A dry run writes nothing, so it must not claim a completed change. The claim says that
        // the run is complete, not that all was restored: Ok can still be false below.
        if (!parsed.DryRun) io.completedChange = "The repair run is complete.";
        reporter.FinishLine(true);
        RepairOutputPrinter(io.out).PrintRun(result);
        return !result.RepairSet ? ExitCodes::kNotFound : result.Ok() ? ExitCodes::kSuccess : ExitCodes::kCheckFailed;
    });
}

namespace {

// Readers that resolve content chunk lists at once while the manifest is checked.
constexpr std::int32_t kManifestCheckParallelism = 4;

// Has the form of a callback, so RunPrune can hand the garbage collector's manifest check to the
// prune service without that service being tied to it here.
void CheckManifestsBeforePrune(const std::string& workspaceRoot, const CancellationToken& token) {
    GcFeatureFactory::CreateService()->CheckManifests(workspaceRoot, kManifestCheckParallelism, token);
}

} // namespace

int RepairCommand::RunPrune(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    const auto parsed = ParsePruneCommand(args, io.err);
    if (parsed.ExitCode) return *parsed.ExitCode;
    const auto workspace = ValidateWorkspace(false, io.err);
    if (workspace.ExitCode) return *workspace.ExitCode;
    const char* label = parsed.DryRun ? "repair prune dry-run" : "repair prune";
    return RunGuarded(Sub::Prune, parsed.DryRun, label, io, [&](RepairProgressReporter& reporter) {
        const auto space = OptionalSpace(*workspace.WorkspaceRoot, parsed.SpaceOverride);
        // The check is passed as a function pointer and the service decides when to call it. What
        // it throws comes back through Prune to HandleError. A missing space is passed as empty
        // text.
        const auto result = RepairPruneService(&CheckManifestsBeforePrune).Prune({*workspace.WorkspaceRoot, space.value_or(""), parsed.DryRun},
                                                       reporter.Sink(), token);
        if (!parsed.DryRun) io.completedChange = "The repair data was pruned.";
        reporter.FinishLine(true);
        RepairOutputPrinter(io.out).PrintPrune(result);
        // This notice goes to stderr, which keeps stdout to the prune result itself.
        RepairOutputPrinter::PrintStagedShardsLeft(io.err, result.StagedShardsLeft);
        return ExitCodes::kSuccess;
    });
}

int RepairCommand::RunClear(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    const auto parsed = ParseClearCommand(args, io.err);
    if (parsed.ExitCode) return *parsed.ExitCode;
    const auto workspace = ValidateWorkspace(false, io.err);
    if (workspace.ExitCode) return *workspace.ExitCode;
    const char* label = parsed.DryRun ? "repair clear dry-run" : "repair clear";
    return RunGuarded(Sub::Clear, parsed.DryRun, label, io, [&](RepairProgressReporter& reporter) {
        // The parser let through exactly one scope, so space is absent here precisely when
        // AllSpaces is set, and exactly one of DryRun and Force is true.
        const auto space = OptionalSpace(*workspace.WorkspaceRoot, parsed.SpaceOverride);
        const auto result = RepairClearService().Clear(
            {*workspace.WorkspaceRoot, space.value_or(""), parsed.AllSpaces, parsed.DryRun, parsed.Force},
            reporter.Sink(), token);
        // With the parser's rule, not being a dry run means that --force was given, so this is
        // reached after a real clearing.
        if (!parsed.DryRun) io.completedChange = "The repair data was cleared.";
        reporter.FinishLine(true);
        RepairOutputPrinter(io.out).PrintClear(result);
        RepairOutputPrinter::PrintStagedShardsLeft(io.err, result.StagedShardsLeft);
        return ExitCodes::kSuccess;
    });
}

} // namespace kavel::cli
