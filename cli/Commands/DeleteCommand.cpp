/*
 * Deletes one selected snapshot, or all that a keep policy does not retain. Run parses the words,
 * settles which of the two forms is meant and rejects bad mixes before touching the workspace.
 * RunSingle and RunKeep then follow the same path: check and prepare through
 * SnapshotDeletePlanner, print what is about to happen, and let SnapshotDeleteService do the
 * deletion while a reporter draws progress. Each preparing step returns an exit code, and any code
 * but success ends the command at once. The order matters: nothing may be deleted before the
 * preparation has passed.
 */
#include "cli/Commands/DeleteCommand.h"

#include <algorithm>
#include <ostream>

#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "cli/Commands/CommandRendering.h"
#include "cli/Commands/DeleteProgressReporter.h"
#include "cli/ExitCodes.h"
#include "cli/SnapshotSelectorResolver.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Delete/SnapshotDeletePlanner.h"
#include "core/Features/Delete/SnapshotDeleteService.h"

namespace kavel::cli {

namespace {

constexpr std::size_t kMaxListedTargets = 50;
// Shared by two checks: a value that cannot be parsed, and a number of days for which no cutoff
// time can be computed.
constexpr const char* kKeepFormatError = "--keep supports positive count or days only. Examples: 50, 30d.";

// An error by its message alone (ResourceFailure's words, which name no type).
std::string DiagnosticLine(const std::exception& error) { return ResourceFailure::Describe(error); }

// The error's class and message and those of every error it wraps, depth first.
void Flatten(const std::exception_ptr& error, std::vector<std::string>& lines, int depth) {
    // The depth limit ends the recursion on very long or circular chains of causes.
    if (!error || depth > 16) return;
    try {
        std::rethrow_exception(error);
    } catch (const AggregateError& aggregate) {
        // Collects the parts of an aggregate in order, each followed by its causes. An aggregate
        // holding A and B, where B wraps C, gives A, B, C; the aggregate itself adds no line.
        for (const auto& inner : aggregate.InnerErrors()) {
            // The line is reserved before the error is rethrown, and its index is kept, so the
            // handlers only have to fill it in.
            lines.push_back({});
            const std::size_t at = lines.size() - 1;
            try {
                std::rethrow_exception(inner);
            } catch (const std::exception& e) {
                lines[at] = DiagnosticLine(e);
            } catch (...) {
                lines[at] = "unknown error";
            }
            try {
                // Rethrown a second time to sort by type, now that the message has been taken.
                std::rethrow_exception(inner);
            } catch (const AggregateError&) {
                // An inner aggregate is replaced by its parts. Nothing was added since the
                // reserved line, so the last element is still that line.
                lines.pop_back();
                Flatten(inner, lines, depth + 1);
            } catch (const std::exception& e) {
                // An exception thrown with std::throw_with_nested also derives from
                // std::nested_exception, so this cast finds the cause. The pointer may still be
                // empty and is tested too.
                if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr()) {
                    Flatten(nested->nested_ptr(), lines, depth + 1);
                }
            } catch (...) {
            }
        }
    } catch (const std::exception& e) {
        // The outermost error is left out because WriteDeleteFailure has already printed its
        // message; only its causes belong in the list.
        if (depth > 0) lines.push_back(DiagnosticLine(e));
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr()) {
            Flatten(nested->nested_ptr(), lines, depth + 1);
        }
    } catch (...) {
    }
}

} // namespace

std::string DeleteCommand::Name() const { return "delete"; }

std::string DeleteCommand::Summary() const {
    return "Delete a snapshot and its manifest-db entry. This command does not delete CAS chunk files.";
}

std::string DeleteCommand::Usage() const {
    return "Usage:\n"
           "  kavel delete <selector> [--space <space>]\n"
           "  kavel delete --keep <count|days> [--space <space>] [--dry-run]\n"
           "\n"
           "Snapshot selector:\n"
           "  <selector> can be:\n"
           "    - full id\n"
           "    - id prefix (unique)\n"
           "    - @N (N-th from newest; @0 is latest)\n"
           "\n"
           "Keep policy:\n"
           "  --keep <count|days>\n"
           "      Keep snapshots and delete the rest.\n"
           "      A plain positive integer means latest snapshot count.\n"
           "      A value ending with 'd' means elapsed days from now.\n"
           "      30d means exactly 30 * 24 hours, not calendar days.\n"
           "      Day-based comparison uses snapshot CreatedUtc in UTC.\n"
           "\n"
           "Options:\n"
           "  --space <space>  Use the specified space instead of the current space.\n"
           "  --dry-run        Show delete targets without deleting. Only valid with --keep.\n"
           "\n"
           "Notes:\n"
           "  - This command deletes:\n"
           "      - snapshots/<space>/<id>/... (entire snapshot directory)\n"
           "      - manifest.db entry for (space, id) under:\n"
           "            .kavel/store/manifests/manifest.db\n"
           "  - This command NEVER deletes CAS chunk files (.zst).\n"
           "  - Snapshot directory cleanup is staged to .kavel/tmp/trash.\n"
           "    Temporary trash cleanup is handled by 'kavel gc'.";
}

std::vector<std::string> DeleteCommand::DescribeFailure(const std::exception_ptr& error) {
    std::vector<std::string> flat;
    Flatten(error, flat, 0);
    // A sentence met again (the same failure in each part of the run) is said once.
    std::vector<std::string> lines;
    // The first occurrence keeps its place: A, B, A becomes A, B.
    for (auto& line : flat) {
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
    }
    return lines;
}

// Writes value only on success. Blank text, text the digit parser refuses and zero all fail.
bool DeleteCommand::TryParsePositiveInt(std::string_view text, std::int32_t& value) {
    if (TextUtil::IsBlank(text)) return false;
    const auto parsed = TextUtil::TryParseDigitsInt32(text);
    if (!parsed || *parsed == 0) return false;
    value = *parsed;
    return true;
}

// Both outputs are reset first, so nothing from an earlier call survives. On failure error holds
// the message to show.
bool DeleteCommand::TryParseKeepPolicy(const std::string& text, KeepPolicy& policy, std::string& error) {
    policy = KeepPolicy{};
    error.clear();
    if (TextUtil::IsBlank(text)) {
        error = "--keep requires a positive count or days value such as 50 or 30d.";
        return false;
    }
    const std::string trimmed = TextUtil::Trim(text);
    std::int32_t value = 0;
    // The last character alone decides the kind. "50" becomes a count of 50 and "30d" or "30D"
    // becomes 30 days; "d" leaves an empty number and "0d" a zero, and both end in the format
    // error. A failed days value is not tried again as a count.
    if (!trimmed.empty() && (trimmed.back() == 'd' || trimmed.back() == 'D')) {
        if (TryParsePositiveInt(std::string_view(trimmed).substr(0, trimmed.size() - 1), value)) {
            policy = KeepPolicy{DeleteKeepKind::Days, value};
            return true;
        }
    } else if (TryParsePositiveInt(trimmed, value)) {
        policy = KeepPolicy{DeleteKeepKind::Count, value};
        return true;
    }
    error = kKeepFormatError;
    return false;
}

std::string DeleteCommand::FormatKeepPolicy(const KeepPolicy& policy) {
    if (policy.Kind == DeleteKeepKind::Days) return std::to_string(policy.Value) + "d";
    return "latest " + std::to_string(policy.Value) + " snapshot(s)";
}

void DeleteCommand::WriteKeepTargets(std::ostream& out, const std::vector<HistoryItem>& targets) {
    out << "Targets     :\n";
    // Stops at the end of the list or at the cap, whichever comes first. With 53 targets, 50 are
    // listed and the line below says 3 more.
    for (std::size_t i = 0; i < targets.size() && i < kMaxListedTargets; ++i) {
        const auto& item = targets[i];
        // The index is the N of the @N selector. A snapshot without a creation time is still
        // listed, with "unknown" in its place.
        out << "  @" << item.Index << "  " << TerminalText::Quote(item.SnapshotId) << "  "
            << (item.CreatedUtc ? CommandRendering::FormatUtc(*item.CreatedUtc) : std::string("unknown")) << '\n';
    }
    if (targets.size() > kMaxListedTargets) {
        out << "  ... " << (targets.size() - kMaxListedTargets) << " more snapshot(s)\n";
    }
}

int DeleteCommand::UsageError(CliStreams& io, const std::string& message) const {
    io.err << "Error: " << message << '\n' << Usage() << '\n';
    return ExitCodes::kUsage;
}

// OnlyReads and Run both go through this parser, so they cannot disagree about what the words
// mean. It prints nothing: the first problem is stored in Error and ends the loop. Rules about
// combining options are left to Run.
DeleteCommand::Arguments DeleteCommand::ParseArguments(const std::vector<std::string>& args) {
    Arguments parsed;
    for (std::size_t i = 0; i < args.size() && !parsed.Error; ++i) {
        const std::string& arg = args[i];
        // Only the option name is matched in lower case; selectors and values keep their spelling.
        const std::string name = TextUtil::ToLowerAscii(arg);
        if (name == "--space") {
            if (i + 1 >= args.size()) parsed.Error = "--space requires a value.";
            else parsed.Space = args[++i];
        } else if (name == "--keep") {
            if (parsed.Keep) parsed.Error = "--keep can be specified only once.";
            else if (i + 1 >= args.size()) parsed.Error = "--keep requires a value.";
            else parsed.Keep = args[++i];
        } else if (name == "--dry-run") {
            parsed.DryRun = true;
        } else if (!arg.empty() && arg[0] == '-') {
            // No word that starts with a dash can be a selector; an unknown one is refused here.
            parsed.Error = "Unknown argument " + TerminalText::Cite(arg) + ".";
        } else if (parsed.Selector) {
            parsed.Error = "Too many arguments. Expected only <selector>.";
        } else {
            // An empty word is stored as well. Run later reports it as a missing selector, but it
            // already takes the one selector place.
            parsed.Selector = arg;
        }
    }
    return parsed;
}

// The dry run of a keep policy only lists.
bool DeleteCommand::OnlyReads(const std::vector<std::string>& args) const {
    const Arguments parsed = ParseArguments(args);
    // A parse error counts as reading because Run then only prints the usage.
    return parsed.Error || (parsed.Keep && parsed.DryRun);
}

int DeleteCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    const Arguments parsed = ParseArguments(args);
    if (parsed.Error) return UsageError(io, *parsed.Error);
    const auto& space = parsed.Space;
    const auto& selector = parsed.Selector;
    const auto& keep = parsed.Keep;
    const bool dryRun = parsed.DryRun;
    if (keep) {
        // A blank selector beside --keep is ignored; only one with text is a conflict.
        if (selector && !TextUtil::IsBlank(*selector)) {
            return UsageError(io, "<selector> and --keep cannot be used together.");
        }
        KeepPolicy policy;
        std::string error;
        if (!TryParseKeepPolicy(*keep, policy, error)) return UsageError(io, error);
        // Tried here only to refuse a number of days that gives no cutoff while the usage text can
        // still be shown. RunKeep computes the cutoff it uses from a fresh clock reading.
        if (policy.Kind == DeleteKeepKind::Days && !SnapshotDeletePlanner::CutoffTicks(policy, posix::UtcNowTicks())) {
            return UsageError(io, kKeepFormatError);
        }
        return RunKeep(space, policy, dryRun, io, token);
    }
    // Refused rather than ignored: without --keep the command would delete the selected snapshot
    // although a dry run was asked for.
    if (dryRun) return UsageError(io, "--dry-run is only valid with --keep.");
    if (!selector || TextUtil::IsBlank(*selector)) return UsageError(io, "Missing <selector>.");
    return RunSingle(space, *selector, io, token);
}

// Returns success to mean go on. Otherwise the error line has been written and the caller only has
// to return the code.
int DeleteCommand::GuardLayout(const std::string& root, CliStreams& io) {
    try {
        SnapshotDeletePlanner::GuardLayout(root);
    } catch (const std::exception& error) {
        return CommandConventions::WriteClassifiedError(io.err, error, "preparing the deletion");
    }
    return ExitCodes::kSuccess;
}

// Runs one planning step and turns its exceptions into an exit code, under the same contract as
// GuardLayout. The cancellation handler stands first, so that a cancel ends as one and not as a
// classified error.
int DeleteCommand::Prepare(CliStreams& io, const std::function<void()>& prepare) {
    try {
        prepare();
    } catch (const OperationCanceledError&) {
        return CommandConventions::WriteCanceled(io.err);
    } catch (const std::exception& error) {
        return CommandConventions::WriteClassifiedError(io.err, error, "preparing the deletion");
    }
    return ExitCodes::kSuccess;
}

// Takes the same error twice: the reference gives the main message, and the pointer is needed to
// rethrow it and walk its causes. The caller has to get the pointer inside its catch block, where
// std::current_exception still refers to that error.
int DeleteCommand::WriteDeleteFailure(CliStreams& io, const char* headline, std::string_view doing,
                                      const std::exception& error, const std::exception_ptr& pointer) {
    io.err << "Error: " << headline << '\n'
           << TerminalText::QuoteMessage(ResourceFailure::Describe(error, doing)) << '\n';
    // What ran out is the whole story: the errors it caused in each part of the run tell no more.
    if (ResourceFailure::IsResourceFailure(error)) return ExitCodes::kFailure;
    // Empty when the error wraps nothing; the main message above then stands alone.
    const auto lines = DescribeFailure(pointer);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        io.err << "  [" << (i + 1) << "] " << TerminalText::QuoteMessage(lines[i]) << '\n';
    }
    return ExitCodes::kFailure;
}

// Checks the workspace, the layout and the status rules before it resolves the selector, and
// prepares the resolved snapshot before it prints the plan. Each step depends on the one before it
// having succeeded.
int DeleteCommand::RunSingle(const std::optional<std::string>& spaceOption, const std::string& selector,
                             CliStreams& io, const CancellationToken& token) {
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    const std::string root = posix::CurrentDirectory();
    if (const int code = GuardLayout(root, io); code != ExitCodes::kSuccess) return code;
    if (const int code = Prepare(io, [&] { SnapshotDeletePlanner::RequireStatusRules(root, token); });
        code != ExitCodes::kSuccess) {
        return code;
    }
    std::optional<std::string_view> spaceView;
    // The view points into spaceOption, which the caller keeps alive for the whole call.
    if (spaceOption) spaceView = *spaceOption;
    const std::string space = KavelPaths::ResolveSpaceName(root, spaceView);
    std::string id;
    try {
        id = SnapshotSelectorResolver::ResolveInSpace(root, space, selector);
    } catch (const std::exception& error) {
        // Names the selector as typed, since no snapshot id is known yet; the cause follows as a
        // continuation.
        io.err << "Error: Failed to resolve snapshot selector " << TerminalText::Cite(selector) << ".\n";
        CommandConventions::WriteErrorContinuation(io.err, ResourceFailure::Describe(error, "resolving the snapshot"));
        return CliExitCodeClassifier::FromException(error, ExitCodes::kFailure);
    }
    // The status rules stand before the selection; the rows it read are checked before anything
    // is moved.
    if (const int code = Prepare(io, [&] { SnapshotDeletePlanner::PrepareOne(root, space, id, selector, token); });
        code != ExitCodes::kSuccess) {
        return code;
    }
    const std::string folder = KavelPaths::GetSnapshotIdPath(root, space, id);
    io.out << "Mode        : delete\n"
           << "Space       : " << TerminalText::Quote(space) << '\n'
           << "Snapshot    : " << TerminalText::Quote(id) << '\n'
           << "SnapshotPath: " << TerminalText::Quote(folder) << '\n'
           << "ManifestDB  : " << TerminalText::Quote(KavelPaths::GetManifestDbPath(root)) << '\n'
           << "CAS         : untouched\n";
    // Flushed so that the plan stands above the progress line, which goes to standard error.
    io.out.flush();
    SnapshotDeleteService service;
    DeleteProgressReporter reporter(io.err, io.errIsTerminal);
    // Declared outside the try block so that the handlers can still write the warnings gathered
    // before the failure.
    posix::MoveWarnings moveWarnings;
    try {
        service.Delete(folder, [&](const DeleteProgress& value) { reporter.Report(value); }, token, &moveWarnings);
        // Set only once Delete has returned, so a failed or canceled call does not claim a
        // deletion.
        io.completedChange = "The snapshot was deleted.";
        reporter.FinishLine(true);
        io.out << "DeleteMode  : fast-stage\n"
               << "Deleted     : staged to .kavel/tmp/trash (cleanup is handled by gc)\n";
        return ExitCodes::kSuccess;
    } catch (const OperationCanceledError&) {
        // The progress line has to be ended first, or the next message would continue on it.
        reporter.FinishLine(true);
        CommandConventions::WriteMoveWarnings(io.err, moveWarnings);
        return CommandConventions::WriteCanceled(io.err);
    } catch (const std::exception& error) {
        reporter.FinishLine(true);
        CommandConventions::WriteMoveWarnings(io.err, moveWarnings);
        return WriteDeleteFailure(io, "Delete failed.", "deleting the snapshot", error, std::current_exception());
    }
}

// Lists the candidates, splits them by the policy, prints the plan and, unless it is a dry run,
// deletes in batches. The dry run shares every step up to the target list, so its output follows
// the same selection.
int DeleteCommand::RunKeep(const std::optional<std::string>& spaceOption, const KeepPolicy& policy, bool dryRun,
                           CliStreams& io, const CancellationToken& token) {
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    const std::string root = posix::CurrentDirectory();
    // The flag is true for the real run only; it tells the planner whether this run is going to
    // delete.
    if (const int code = Prepare(io, [&] { SnapshotDeletePlanner::PrepareKeep(root, !dryRun, token); });
        code != ExitCodes::kSuccess) {
        return code;
    }
    HistoryListResult listing;
    try {
        // The real run first puts interrupted deletions back (PrepareKeep); the dry run plans as if
        // it had, so that it lists exactly what the real run would delete.
        listing = SnapshotDeletePlanner::ListKeepCandidates(root, spaceOption, dryRun);
    } catch (const std::exception& error) {
        io.err << "Error: Failed to list snapshots for delete keep policy.\n";
        CommandConventions::WriteErrorContinuation(io.err, ResourceFailure::Describe(error, "listing the snapshots"));
        return CliExitCodeClassifier::FromException(error, ExitCodes::kFailure);
    }
    // Computed once, then used both to choose the targets and in the CutoffUtc line, so the
    // printed limit is the one that was applied.
    const std::optional<std::int64_t> cutoff = SnapshotDeletePlanner::CutoffTicks(policy, posix::UtcNowTicks());
    const DeleteKeepTargets keep = SnapshotDeletePlanner::ResolveKeepTargets(listing.Items, policy, cutoff);
    const std::vector<HistoryItem>& targets = keep.Targets;
    const std::int32_t unknown = keep.UnknownTimeCount;
    const std::string manifest = KavelPaths::GetManifestDbPath(root);

    io.out << "Mode        : delete-keep\n"
           << "Space       : " << TerminalText::Quote(listing.Space) << '\n'
           << "Keep        : " << FormatKeepPolicy(policy) << '\n';
    if (policy.Kind == DeleteKeepKind::Days) {
        io.out << "Meaning     : keep snapshots from the last " << policy.Value << " * 24 hours\n"
               << "CutoffUtc   : " << CommandRendering::FormatRoundTrip(cutoff.value_or(0)) << '\n';
        // Explains why fewer snapshots may go than the cutoff suggests: those without a known time
        // are kept.
        if (unknown > 0) io.out << "UnknownTime : " << unknown << " snapshot(s) kept because CreatedUtc is unknown\n";
    }
    io.out << "DryRun      : " << (dryRun ? "true" : "false") << '\n'
           << "Candidates  : " << listing.Items.size() << '\n'
           << "Delete      : " << targets.size() << '\n'
           << "ManifestDB  : " << TerminalText::Quote(manifest) << '\n'
           << "CAS         : untouched\n";
    // Nothing to delete is a success, in a dry run as well as in a real one.
    if (targets.empty()) {
        io.out << (dryRun ? "No changes would be made.\n" : "No snapshots matched the keep policy.\n");
        return ExitCodes::kSuccess;
    }
    WriteKeepTargets(io.out, targets);
    // Returns before the delete service is created, so a dry run never gets to DeleteMany.
    if (dryRun) {
        io.out << "No changes were made.\n";
        return ExitCodes::kSuccess;
    }
    io.out.flush();
    SnapshotDeleteService service;
    DeleteProgressReporter reporter(io.err, io.errIsTerminal);
    posix::MoveWarnings moveWarnings;
    // In batches: each "Deleting i/N" line once its snapshot's batch has committed.
    std::vector<std::string> folders;
    folders.reserve(targets.size());
    // Keeps the order of targets, because onCommitted uses a count of deleted folders as an index
    // into targets.
    for (const auto& item : targets) folders.push_back(KavelPaths::GetSnapshotIdPath(root, item.Space, item.SnapshotId));
    // Lives outside the callback so that it remembers, from one batch to the next, how many lines
    // have been printed.
    std::size_t written = 0;
    const auto onCommitted = [&](std::size_t deleted) {
        reporter.FinishLine(true);
        for (; written < deleted; ++written) {
            io.out << "Deleting " << (written + 1) << "/" << targets.size() << ": "
                   << TerminalText::Quote(targets[written].SnapshotId) << '\n';
        }
        io.out.flush();
        // Replaced after each commit, so a run that stops early still holds what was done, such as
        // "20 of 45 snapshot(s) were deleted."
        io.completedChange = std::to_string(deleted) + " of " + std::to_string(targets.size()) +
                             " snapshot(s) were deleted.";
    };
    try {
        service.DeleteMany(folders, [&](const DeleteProgress& value) { reporter.Report(value); }, onCommitted, token,
                           &moveWarnings);
        io.out << "DeleteMode  : fast-stage\n"
               << "Deleted     : " << targets.size()
               << " snapshot(s) staged to .kavel/tmp/trash (cleanup is handled by gc)\n";
        return ExitCodes::kSuccess;
    } catch (const OperationCanceledError&) {
        // Snapshots of batches committed before the cancel have already been listed, so only the
        // unfinished progress line is left to end.
        reporter.FinishLine(true);
        CommandConventions::WriteMoveWarnings(io.err, moveWarnings);
        return CommandConventions::WriteCanceled(io.err);
    } catch (const std::exception& error) {
        reporter.FinishLine(true);
        CommandConventions::WriteMoveWarnings(io.err, moveWarnings);
        // The handler's own exception is passed on as a pointer, so that the causes from several
        // parts of the run can be listed under the headline.
        return WriteDeleteFailure(io, "Delete keep failed.", "deleting the snapshots", error, std::current_exception());
    }
}

} // namespace kavel::cli
