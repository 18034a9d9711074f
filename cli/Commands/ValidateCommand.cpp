/*
 * Turns the arguments into one validation run and its report. Run resolves the selector to a
 * snapshot, rejects snapshots that are not held in the chunk store, and gives the service a
 * callback that feeds ConsoleProgress. Progress goes to standard error under the lock in
 * SharedState, while the result block goes to standard output once the service has returned.
 * Problems found before the service starts end Run early with an exit code, and exceptions from
 * the snapshot lookup or the check are turned into one by CheckCommandErrors.
 */
#include "cli/Commands/ValidateCommand.h"

#include <optional>
#include <ostream>
#include <utility>

#include "cli/CommandConventions.h"
#include "cli/Commands/CheckCommandErrors.h"
#include "cli/Commands/SnapshotCheckArguments.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/SizeFormatter.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/SnapshotSelectorSyntax.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Validate/ValidateService.h"

namespace kavel::cli {

namespace {

constexpr int kChunkStoreLevel = 4;
constexpr std::string_view kCanceledLine = "Validate was canceled.";

// A text of at least the given width comes back uncut, which also keeps the unsigned subtraction
// from wrapping. For width 8, "done" gets four spaces in front and "symlinks" none, so what
// follows the phase starts in the same column.
std::string PadLeft(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// "<done>/<total> <unit>" or "<done> <unit>" in the unit the total picks.
struct Amounts {
    std::string Done;
    std::string Total;
    std::string Unit;
};

Amounts ScaleAmounts(const ValidateProgress& value) {
    const auto scaled = SizeFormatter::ScaleBytesRange(value.ProcessedBytes, value.TotalBytes);
    return {SizeFormatter::FormatOneDecimal(scaled.Done), SizeFormatter::FormatOneDecimal(scaled.Total), scaled.Unit};
}

// True for the Done phase whatever the counts, and for any phase once the items reach a known
// total. With 10 of 10 items a value is completed even while hashing; with 0 of 0 only the Done
// phase makes it so. More than one report of a run can therefore be completed.
bool IsCompleted(const ValidateProgress& value) {
    return value.Phase == ValidatePhase::Done || (value.TotalItems > 0 && value.ProcessedItems >= value.TotalItems);
}

// Writes where the snapshot was found, then how the check ran, then the outcome. Paths, ids and
// messages pass through TerminalText before they reach the stream; numbers and fixed words are
// written directly.
void WriteResult(std::ostream& out, const ValidateServiceResult& r, const std::string& space,
                 const std::string& snapshotId, const std::string& manifestPath, const ManifestSnapshotHeader& header,
                 int parallel) {
    out << "Space       : " << TerminalText::Quote(space) << '\n'
        << "Snapshot    : " << TerminalText::Quote(snapshotId) << '\n'
        << "ManifestDB  : " << TerminalText::Quote(manifestPath) << '\n'
        << "Version     : " << TerminalText::Quote(header.Version) << '\n';
    // A blank root leaves out the whole line instead of printing an empty quoted value.
    if (!TextUtil::IsBlank(header.SnapshotRootRel)) {
        out << "SnapshotRoot: " << TerminalText::Quote(header.SnapshotRootRel) << '\n';
    }
    out << "PathKeyMode : " << (header.IsWindows ? "windows" : "posix") << '\n'
        << "Mode        : logical\n"
        << "Parallel    : " << parallel << '\n'
        << '\n';
    // A fatal error replaces the file, byte and failure details and prints FAILED without looking
    // at IsOk. A blank error text counts as no fatal error, the same rule Run applies when it
    // picks the exit code.
    if (r.FatalError && !TextUtil::IsBlank(*r.FatalError)) {
        out << "Logical     : FAILED\n"
            << "  Error     : " << TerminalText::QuoteMessage(*r.FatalError) << '\n';
    } else {
        out << "Logical     : " << (r.IsOk ? "OK" : "FAILED") << '\n'
            << "  Files     : " << r.TotalFilesInScope << '\n'
            << "  Bytes     : " << r.CheckedBytes << '/' << r.TotalBytesInScope << '\n';
        if (!r.MissingPaths.empty()) {
            out << "  Missing   :\n";
            for (const auto& path : r.MissingPaths) out << "    - " << TerminalText::Quote(path) << '\n';
        }
        if (!r.Failures.empty()) {
            out << "  Failures  :\n";
            for (const auto& failure : r.Failures) {
                out << "    - " << TerminalText::Quote(failure.RelativePath) << ": "
                    << ValidateFailureKindName(failure.Kind) << " (" << TerminalText::QuoteMessage(failure.Message)
                    << ")\n";
            }
        }
    }
    out << '\n';
}

} // namespace

std::string ValidateCommand::Name() const { return "validate"; }

std::string ValidateCommand::Summary() const { return "Validate snapshot content against manifest.db hashes."; }

bool ValidateCommand::OnlyReads(const std::vector<std::string>&) const { return true; }

std::string ValidateCommand::Usage() const {
    return "Usage:\n"
           "  kavel validate [--space <space>] [--parallel <N>]\n"
           "                [--path <relPath>]... [--dir <relDir>]... <selector>\n"
           "\n"
           "Options:\n"
           "  --space <space>   Use the specified space instead of the current space.\n"
           "  --parallel <N>    Override max degree of parallelism.\n"
           "                    If omitted, uses config.defaultParallelism\n"
           "                    (or built-in default).\n"
           "  --path <relPath>  Validate only the specified file (relative to snapshot root).\n"
           "                    Can be specified multiple times.\n"
           "  --dir <relDir>    Validate only the specified directory subtree.\n"
           "                    Can be specified multiple times.\n"
           "\n"
           "Snapshot selector:\n"
           "  <selector> can be:\n"
           "    - @N       (N-th from newest; @0 is latest)\n"
           "    - full id\n"
           "    - id prefix (must be unique)\n"
           "\n"
           "Notes:\n"
           "  - If neither --path nor --dir is specified, validates the entire snapshot.\n"
           "  - Paths are relative and can use '/' or '\\\\'. Directory matches are prefix-based.";
}

// Every form other than an index gives false with index 0. Since 0 is also the index of the newest
// snapshot, callers must look at the return value before they use index.
bool ValidateCommand::TryParseAtSelector(const std::string& text, int& index) {
    const auto parsed = SnapshotSelectorSyntax::Parse(text, SnapshotSelectorSyntax::kValidate);
    index = parsed.Form == ParsedSnapshotSelector::Kind::Index ? parsed.Index : 0;
    return parsed.Form == ParsedSnapshotSelector::Kind::Index;
}

std::string ValidateCommand::PhaseLabel(ValidatePhase phase) {
    switch (phase) {
    case ValidatePhase::Hashing: return "hashing";
    case ValidatePhase::Symlinks: return "symlinks";
    case ValidatePhase::Done: return "done";
    }
    // Reached only for a value outside the cases above; without a default label, compilers can
    // warn when a new enumerator is not handled.
    return "working";
}

// Without a known total there is nothing to divide by, so the percent and the "done/total" pairs
// are left out. Three of 12 items appear as "3/12 items" after the percent; three items with total
// 0 appear as "3 items," followed by the amount processed.
std::string ValidateCommand::FormatProgressLine(const std::string& label, const ValidateProgress& value) {
    const Amounts amounts = ScaleAmounts(value);
    std::string line = "Validating (" + label + ")... " + PadLeft(PhaseLabel(value.Phase), 8) + "  ";
    if (value.TotalItems > 0) {
        return line + CheckProgressReporter::Percent(value.ProcessedItems, value.TotalItems) + "%  " + std::to_string(value.ProcessedItems) +
               "/" + std::to_string(value.TotalItems) + " items  " + amounts.Done + "/" + amounts.Total + " " +
               amounts.Unit;
    }
    return line + std::to_string(value.ProcessedItems) + " items, " + amounts.Done + " " + amounts.Unit + " processed";
}

// Leaves out phase and percent, so two completed reports with equal counts and bytes give the same
// text even in different phases. ConsoleProgress relies on this to drop repeats.
std::string ValidateCommand::FormatCompletedLine(const std::string& label, const ValidateProgress& value) {
    const Amounts amounts = ScaleAmounts(value);
    std::string line = "Validating (" + label + ")... completed  ";
    if (value.TotalItems > 0) {
        return line + std::to_string(value.ProcessedItems) + "/" + std::to_string(value.TotalItems) + " items  " +
               amounts.Done + "/" + amounts.Total + " " + amounts.Unit;
    }
    return line + std::to_string(value.ProcessedItems) + " items, " + amounts.Done + " " + amounts.Unit + " processed";
}

ValidateCommand::ConsoleProgress::ConsoleProgress(std::string label, std::shared_ptr<SharedState> state,
                                                  bool endLineOnCompletion, std::ostream& err, bool errIsTerminal,
                                                  Clock clock)
    : CheckProgressReporter(err, errIsTerminal, endLineOnCompletion, std::move(clock)), m_label(std::move(label)),
      m_state(std::move(state)) {}

// The lock covers the drawing decision, the remembered values and the write, so concurrent reports
// cannot mix their output. Completion is worked out before the lock because it reads only the
// argument. A report that TakeDrawing refuses is not remembered: m_lastDrawn holds the last
// accepted value, not the last one received.
void ValidateCommand::ConsoleProgress::Report(const ValidateProgress& value) {
    const bool completed = IsCompleted(value);
    std::lock_guard lock(m_state->Lock);
    if (!TakeDrawing(completed, false)) return;
    m_lastDrawn = value;
    const std::string text = completed ? FormatCompletedLine(m_label, value) : FormatProgressLine(m_label, value);
    if (completed) {
        // A report of 10 of 10 items is already completed while hashing, and a later Done report
        // with the same numbers gives the same line. The comparison drops that second line, while
        // a completed line with other numbers is still written.
        if (m_lastCompletedLine && *m_lastCompletedLine == text) return;
        m_lastCompletedLine = text;
    }
    WriteDrawing(text, completed);
}

// Closes the progress after the service has returned. If the last accepted value was shown only as
// a running line, it is written again in the completed form. A run that drew nothing gets no line.
void ValidateCommand::ConsoleProgress::FlushCompletedLine() {
    std::lock_guard lock(m_state->Lock);
    if (!HasDrawn()) return;
    const std::string text = FormatCompletedLine(m_label, m_lastDrawn);
    if (m_lastCompletedLine && *m_lastCompletedLine == text) return;
    m_lastCompletedLine = text;
    WriteCompletedLine(text);
}

int ValidateCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    SnapshotCheckArguments parsed;
    if (auto exitCode = SnapshotCheckArguments::Parse(args, true, Usage(), io.err, parsed)) return *exitCode;
    // The dereference relies on Parse having set Selector whenever it returns no exit code.
    const std::string& selector = *parsed.Selector;

    // 1-3. Workspace and manifest.
    token.ThrowIfCancellationRequested();
    // A cancellation found by the call above leaves Run as an exception, because no try block is
    // open yet.
    const std::string root = posix::CurrentDirectory();
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    const std::string space = parsed.ResolveSpace(root);
    const std::string manifestPath = KavelPaths::GetManifestDbPath(root);
    if (!posix::Stat(manifestPath)) {
        io.err << "Error: Manifest DB not found in this workspace.\n"
               << CommandConventions::kContinuationIndent << "Expected at: " << TerminalText::Quote(manifestPath)
               << '\n';
        return ExitCodes::kNotFound;
    }

    // 4. Snapshot and header.
    ManifestSnapshotRef snapshot;
    ManifestSnapshotHeader header;
    try {
        int index = 0;
        const bool newest = TryParseAtSelector(selector, index);
        // The index is passed only when the selector really had that form: "@2" passes 2, while an
        // id passes nullopt. Passing the leftover 0 for an id would ask for the newest snapshot
        // instead.
        ValidateSnapshot found = ValidateService::ResolveSnapshot(
            manifestPath, space, selector, newest ? std::optional<int>(index) : std::nullopt, token);
        snapshot = std::move(found.Ref);
        header = std::move(found.Header);
    } catch (const std::exception& error) {
        return CheckCommandErrors::WriteResolutionError(io.err, error, token, kCanceledLine, selector);
    }

    // 5. Only chunk-store snapshots.
    if (!ValidateService::IsChunkStoreSnapshot(header)) {
        io.err << "Error: validate supports CAS snapshots only.\n"
               << CommandConventions::kContinuationIndent << "Version: " << TerminalText::Quote(header.Version) << '\n';
        return ExitCodes::kFailure;
    }

    // 6-7. Parallelism and chunk store.
    const int effective = CommandConventions::ResolveParallelism(parsed.Parallel, io.err);
    const std::string casRoot = KavelPaths::GetCasStoreRoot(root);
    const auto casStatus = posix::Stat(casRoot);
    // Existence alone is not enough: a regular file at this path is refused as well.
    if (!casStatus || casStatus->kind != posix::FileKind::Directory) {
        io.err << "Error: CAS store directory not found: " << TerminalText::Cite(casRoot) << "\n";
        return ExitCodes::kNotFound;
    }

    // 8-10. Validation.
    ConsoleProgress reporter("logical", std::make_shared<ConsoleProgress::SharedState>(), true, io.err,
                             io.errIsTerminal);
    // Declared outside the try block because the report and the exit code below still need it.
    ValidateServiceResult result;
    try {
        ValidateService service(std::make_shared<ZstdCasChunkStore>(casRoot, kChunkStoreLevel));
        ValidateDbServiceRequest request;
        request.ManifestDbPath = manifestPath;
        request.SnapshotSeq = snapshot.Seq;
        request.Paths = parsed.Paths;
        request.Dirs = parsed.Dirs;
        request.MaxDegreeOfParallelism = effective;
        // The callback holds a reference to reporter, so reporter must outlive this call. Reports
        // may come from several threads, which is why Report takes the lock itself.
        result = service.ValidateLogicalDb(
            request, [&reporter](const ValidateProgress& value) { reporter.Report(value); }, token);
    } catch (const std::exception& error) {
        // Not only a cancel: a failure of the machine is no finding either, and ends here as exit 1
        // with its cause instead of reaching the host as a crash.
        return CheckCommandErrors::WriteCheckError(io.err, error, token, kCanceledLine, "validating snapshot",
                                                   snapshot.SnapshotId);
    }

    // 11-12. Result.
    reporter.FlushCompletedLine();
    // Only a terminal gets this extra line break; redirected standard error already holds whole
    // lines.
    if (io.errIsTerminal) io.err << '\n';
    WriteResult(io.out, result, space, snapshot.SnapshotId, manifestPath, header, effective);
    io.out.flush();
    // Uses the same test as WriteResult, so the exit code agrees with the OK or FAILED printed
    // there, even if a fatal error came with IsOk set.
    const bool ok = result.IsOk && !(result.FatalError && !TextUtil::IsBlank(*result.FatalError));
    return ok ? ExitCodes::kSuccess : ExitCodes::kCheckFailed;
}

} // namespace kavel::cli
