/*
 * Runs one verification and prints its findings section by section. Run refuses an invalid
 * selector before any lookup, resolves the snapshot, and passes the service a request together
 * with a callback into ConsoleProgress. The reporter shares a lock and a Completed flag through
 * SharedState; once that flag is set, neither later reports nor the final flush write anything.
 * The result block goes to standard output only after the service has returned normally, because
 * exceptions from the lookup or the check end Run earlier through CheckCommandErrors.
 */
#include "cli/Commands/VerifyCommand.h"

#include <optional>
#include <ostream>

#include "cli/CommandConventions.h"
#include "cli/Commands/CheckCommandErrors.h"
#include "cli/Commands/SnapshotCheckArguments.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/SnapshotSelectorSyntax.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Verify/ManifestDbVerifyService.h"

namespace kavel::cli {

namespace {

// Largest total for which a report asks to be drawn whatever the time since the last drawing. With
// 16 items each step asks for it; with 17 only a stage change or the last item does.
constexpr std::int64_t kSmallTotal = 16;
constexpr std::string_view kCanceledLine = "Verify was canceled.";

const char* OkOrFailed(bool ok) { return ok ? "OK" : "FAILED"; }

// An empty list prints nothing, not even the heading, so callers can call this after each count
// without a test of their own.
void WriteSamples(std::ostream& out, const std::vector<std::string>& samples) {
    if (samples.empty()) return;
    out << "    Samples:\n";
    for (const auto& sample : samples) out << "      - " << TerminalText::Quote(sample) << '\n';
}

// Prints the findings as they stand in the result and decides nothing about the exit code, which
// Run takes from IsOk. Each section starts with its own verdict, so one failed section does not
// hide the others.
void WriteResult(std::ostream& out, const ManifestDbVerifyResult& r, const std::string& space,
                 const std::string& snapshotId, const std::string& manifestPath, const std::string& casRoot,
                 int parallel) {
    out << "Space       : " << TerminalText::Quote(space) << '\n'
        << "Snapshot    : " << TerminalText::Quote(snapshotId) << '\n'
        << "Seq         : " << r.Seq << '\n'
        << "ManifestDB  : " << TerminalText::Quote(manifestPath) << '\n'
        << "CAS Root    : " << TerminalText::Quote(casRoot) << '\n'
        << "Version     : " << TerminalText::Quote(r.Version) << '\n';
    if (!TextUtil::IsBlank(r.SnapshotRootRel)) out << "RootRel     : " << TerminalText::Quote(r.SnapshotRootRel) << '\n';
    out << "Parallel    : " << parallel << '\n' << '\n';

    // The verdict also includes DbTablesOk, which has no line of its own. The section can
    // therefore read FAILED while both quick and fkey read OK.
    out << "DB          : " << OkOrFailed(r.DbQuickCheckOk && r.DbForeignKeyOk && r.DbTablesOk) << '\n'
        << "  quick     : " << OkOrFailed(r.DbQuickCheckOk) << '\n'
        << "  fkey      : " << OkOrFailed(r.DbForeignKeyOk) << '\n'
        << "Snapshot    : " << OkOrFailed(r.SnapshotStatusOk) << " (status=" << r.SnapshotStatus << ")\n";

    const auto& c = r.Counts;
    out << "Counts      : " << OkOrFailed(c.IsMatch()) << '\n'
        << "  Files     : " << c.ExpectedFiles << " (expected) / " << c.ActualFiles << " (actual)\n"
        << "  Dirs      : " << c.ExpectedDirs << " (expected) / " << c.ActualDirs << " (actual)\n"
        << "  Symlinks  : " << c.ExpectedSymlinks << " (expected) / " << c.ActualSymlinks << " (actual)\n"
        << "  Bytes     : " << c.ExpectedBytes << " (expected) / " << c.ActualBytes << " (actual)\n";

    const auto& refs = r.References;
    out << "Refs        : " << OkOrFailed(refs.IsOk()) << '\n';
    out << "  Missing contents : " << refs.MissingContentsCount << '\n';
    WriteSamples(out, refs.MissingContentsSamples);
    out << "  Bad chunk ord    : " << refs.BadChunkOrdCount << '\n';
    WriteSamples(out, refs.BadChunkOrdSamples);
    out << "  Missing chunk rows for bytes>0 : " << refs.MissingChunkRowsForNonEmptyFilesCount << '\n';
    WriteSamples(out, refs.MissingChunkRowsSamples);

    // The verdict depends on the number of missing chunks alone; the samples below it only
    // illustrate that number.
    out << "CAS         : " << (r.Cas.MissingChunksCount != 0 ? "FAILED" : "OK") << '\n'
        << "  Checked chunks : " << r.Cas.CheckedChunks << '\n'
        << "  Missing chunks : " << r.Cas.MissingChunksCount << '\n';
    WriteSamples(out, r.Cas.MissingChunksSamples);

    const auto& t = r.Tripwire;
    // Needs both the counts with bytes and the hash to match. A mismatch is labelled WARN here,
    // not FAILED as in the sections above. The value is used again below to decide on the second
    // note.
    const bool tripwireOk = t.CountsBytesMatch() && t.HashMatch();
    out << "Tripwire(meta) : " << (tripwireOk ? "OK" : "WARN") << '\n'
        << "  NewContent count : " << t.ExpectedNewContentCount << " (expected) / " << t.ActualNewContentCount
        << " (actual)\n"
        << "  NewContent bytes : " << t.ExpectedNewContentBytes << " (expected) / " << t.ActualNewContentBytes
        << " (actual)\n";
    // An absent optional is read as blank, so the dereferences inside run only when both algorithm
    // and hash are present. If either is absent or blank, the recorded and the recomputed line are
    // both left out.
    if (!TextUtil::IsBlank(t.ExpectedNewContentHashAlg.value_or("")) &&
        !TextUtil::IsBlank(t.ExpectedNewContentHash.value_or(""))) {
        out << "  Recorded hash    : " << *t.ExpectedNewContentHashAlg << ':' << *t.ExpectedNewContentHash << '\n';
        // Tells a hash that was not recomputed from one that was, so a missing recomputed value is
        // not mistaken for an empty hash.
        if (t.HashWasChecked) {
            out << "  Recomputed hash  : " << t.ActualNewContentHashAlg.value_or("") << ':'
                << t.ActualNewContentHash.value_or("") << '\n';
        } else {
            out << "  Recomputed hash  : (skipped)\n";
        }
    }
    out << "Note        : Tripwire(meta) checks new_file_content_* metadata only; it does not validate CAS chunk "
           "bytes.\n";
    // Written only when the two verdicts seem to contradict each other: chunks are missing, yet
    // the metadata agrees. With no missing chunks, or with a WARN above, the note would not apply.
    if (r.Cas.MissingChunksCount != 0 && tripwireOk) {
        out << "Note        : CAS is broken, but Tripwire(meta) can still be OK because it verifies metadata "
               "consistency only.\n";
    }
    if (!r.Warnings.empty()) {
        out << "\nWarnings:\n";
        for (const auto& warning : r.Warnings) out << "  - " << TerminalText::QuoteMessage(warning) << '\n';
    }
    if (!r.Errors.empty()) {
        out << "\nErrors:\n";
        for (const auto& error : r.Errors) out << "  - " << TerminalText::QuoteMessage(error) << '\n';
    }
    out << '\n';
}

} // namespace

std::string VerifyCommand::Name() const { return "verify"; }

std::string VerifyCommand::Summary() const { return "Verify snapshot integrity based on ManifestDB + CAS."; }

bool VerifyCommand::OnlyReads(const std::vector<std::string>&) const { return true; }

std::string VerifyCommand::Usage() const {
    return "Usage:\n"
           "  kavel verify [--space <space>] [--parallel <N>] <selector>\n"
           "\n"
           "Options:\n"
           "  --space <space>   Use the specified space instead of the current space.\n"
           "  --parallel <N>    Override max degree of parallelism.\n"
           "                    If omitted, uses config.defaultParallelism\n"
           "                    (or built-in default).\n"
           "\n"
           "Notes:\n"
           "  - Physical verify has been removed. Only logical (ManifestDB + CAS) is supported.\n"
           "  - Verify recomputes the lightweight Tripwire(meta) hash for *new contents only*\n"
           "    (contents.first_seen_seq == snapshot seq) when the snapshot has recorded\n"
           "    new_file_content_hash_*. This checks metadata only and does NOT hash file bytes\n"
           "    or validate CAS chunk bytes.\n"
           "\n"
           "Snapshot selector:\n"
           "  <selector> can be:\n"
           "    - @N       (N-th from newest; @0 is latest)\n"
           "    - full id\n"
           "    - id prefix (must be unique)";
}

// Both outputs are set on every path: index is 0 unless the form is an index, and error is empty
// unless the form is invalid. For an invalid selector the parser's Text field carries the error
// message, not the selector.
int VerifyCommand::ParseAtSelector(const std::string& text, int& index, std::string& error) {
    const auto parsed = SnapshotSelectorSyntax::Parse(text, SnapshotSelectorSyntax::kVerify);
    index = parsed.Form == ParsedSnapshotSelector::Kind::Index ? parsed.Index : 0;
    error = parsed.Form == ParsedSnapshotSelector::Kind::Invalid ? parsed.Text : std::string();
    switch (parsed.Form) {
    case ParsedSnapshotSelector::Kind::IdText: return 0;
    case ParsedSnapshotSelector::Kind::Index: return 1;
    case ParsedSnapshotSelector::Kind::Invalid: break;
    }
    // Reached by the invalid form, and also by any value outside the listed cases, so an unknown
    // form is refused rather than taken for an id.
    return 2;
}

// The stage name stands beside the label because one run can pass through several stages, each
// with its own count. A total of 0 means there is no percent to compute, so only the number done
// is shown.
std::string VerifyCommand::FormatProgressLine(const std::string& label, const ManifestDbVerifyProgress& value) {
    std::string line = "Verifying (" + label + ":" + value.Stage + ")... ";
    if (value.Total > 0) {
        return line + CheckProgressReporter::Percent(value.Done, value.Total) + "%  " + std::to_string(value.Done) + "/" +
               std::to_string(value.Total) + " items";
    }
    return line + std::to_string(value.Done) + " items";
}

// Done 5 with total 8 ends in "completed  5/8 items"; with total 0 it ends in "completed  5
// items". The numbers are printed as reported, not raised to the total.
std::string VerifyCommand::FormatCompletedLine(const std::string& label, const ManifestDbVerifyProgress& value) {
    std::string line = "Verifying (" + label + ":" + value.Stage + ")... completed  " + std::to_string(value.Done);
    if (value.Total > 0) line += "/" + std::to_string(value.Total);
    return line + " items";
}

VerifyCommand::ConsoleProgress::ConsoleProgress(std::string label, std::shared_ptr<SharedState> state,
                                                bool endLineOnCompletion, std::ostream& err, bool errIsTerminal,
                                                Clock clock)
    : CheckProgressReporter(err, errIsTerminal, endLineOnCompletion, std::move(clock)), m_label(std::move(label)),
      m_state(std::move(state)) {}

// The text is built before the lock, since it uses only the argument and a label that does not
// change after construction. Everything that reads or changes shared state, including the
// comparison with m_lastDrawn, happens under the lock.
void VerifyCommand::ConsoleProgress::Report(const ManifestDbVerifyProgress& value) {
    const bool completed = value.IsFinal;
    const std::string text = completed ? FormatCompletedLine(m_label, value) : FormatProgressLine(m_label, value);
    std::lock_guard lock(m_state->Lock);
    // Asks for a drawing when the stage name differs in more than letter case, when the total is
    // at most kSmallTotal, or when a known total is reached. Item 500 of 500 is therefore shown
    // even if item 499 was drawn just before. A total of 0 also meets the second condition.
    const bool mustDraw = !TextUtil::EqualsOrdinalIgnoreCase(value.Stage, m_lastDrawn.Stage) ||
                          value.Total <= kSmallTotal || (value.Total > 0 && value.Done == value.Total);
    if (!TakeDrawing(completed, mustDraw)) return;
    m_lastDrawn = value;
    // Checked after m_lastDrawn is updated, so the remembered value still follows accepted reports
    // while nothing more is written.
    if (m_state->Completed) return;
    WriteDrawing(text, completed);
    // Only a reporter that ends its line on completion falls silent here. Without that option
    // later stages can go on drawing, and FlushCompletedLine writes the closing line.
    if (completed && m_endLineOnCompletion) m_state->Completed = true;
}

// Writes the last accepted value in its completed form when no final report has closed the line.
// Setting the flag afterwards makes a second call do nothing and silences late reports.
void VerifyCommand::ConsoleProgress::FlushCompletedLine() {
    std::lock_guard lock(m_state->Lock);
    if (!HasDrawn() || m_state->Completed) return;
    WriteCompletedLine(FormatCompletedLine(m_label, m_lastDrawn));
    m_state->Completed = true;
}

// The order matters: the workspace and manifest must exist before the selector can be looked up,
// and the sequence number found there is what the request is built on.
int VerifyCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    SnapshotCheckArguments parsed;
    if (auto exitCode = SnapshotCheckArguments::Parse(args, false, Usage(), io.err, parsed)) return *exitCode;
    const std::string& selector = *parsed.Selector;

    // 1-3. Workspace and manifest.
    token.ThrowIfCancellationRequested();
    const std::string root = posix::CurrentDirectory();
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    const std::string space = parsed.ResolveSpace(root);
    const std::string manifestPath = KavelPaths::GetManifestDbPath(root);
    if (!posix::Stat(manifestPath)) {
        io.err << "Error: ManifestDB not found in this workspace.\n"
               << CommandConventions::kContinuationIndent << "Expected at: " << TerminalText::Quote(manifestPath)
               << '\n'
               << CommandConventions::kContinuationIndent << "Please run 'kavel save' first.\n";
        return ExitCodes::kNotFound;
    }

    // 4. Snapshot.
    ManifestSnapshotRef snapshot;
    {
        int index = 0;
        std::string selectorError;
        // An invalid "@" selector stops here with the parser's message and the usage exit code,
        // before the manifest is searched. The other two forms go on to the lookup.
        const int form = ParseAtSelector(selector, index, selectorError);
        if (form == 2) {
            CommandConventions::WriteError(io.err, selectorError);
            return ExitCodes::kUsage;
        }
        try {
            // Only form 1 carries an index, so "@0" passes 0 and an id passes nullopt. Without
            // that distinction an id would arrive with index 0, the newest snapshot.
            snapshot = ManifestDbVerifyService::ResolveSnapshot(
                manifestPath, space, selector, form == 1 ? std::optional<int>(index) : std::nullopt, token);
        } catch (const std::exception& error) {
            return CheckCommandErrors::WriteResolutionError(io.err, error, token, kCanceledLine, selector);
        }
    }

    // 5-6. Chunk store and parallelism.
    const std::string casRoot = KavelPaths::GetCasStoreRoot(root);
    const int effective = CommandConventions::ResolveParallelism(parsed.Parallel, io.err);

    // 7-9. Verification.
    ConsoleProgress reporter("verify", std::make_shared<ConsoleProgress::SharedState>(), true, io.err,
                             io.errIsTerminal);
    ManifestDbVerifyResult result;
    try {
        // The request keeps only a plain pointer to this hasher, so it must stay alive until
        // Verify returns. Declaring it before the request in the same block ensures that.
        Blake3HashCalculator::Blake3IncrementalHasher hasher;
        ManifestDbVerifyRequest request;
        request.ManifestDbPath = manifestPath;
        request.CasRoot = casRoot;
        request.Space = space;
        request.Seq = snapshot.Seq;
        request.MaxDegreeOfParallelism = effective;
        request.NewFileContentHasher = &hasher;
        result = ManifestDbVerifyService::Verify(
            request, [&reporter](const ManifestDbVerifyProgress& value) { reporter.Report(value); }, token);
    } catch (const std::exception& error) {
        return CheckCommandErrors::WriteCheckError(io.err, error, token, kCanceledLine, "verifying snapshot",
                                                   snapshot.SnapshotId);
    }

    // 10-11. Result.
    reporter.FlushCompletedLine();
    if (io.errIsTerminal) io.err << '\n';
    WriteResult(io.out, result, space, snapshot.SnapshotId, manifestPath, casRoot, effective);
    io.out.flush();
    // Taken from the result as a whole, so a finding ends in the check-failed code, apart from the
    // codes for a bad selector or a missing workspace.
    return result.IsOk() ? ExitCodes::kSuccess : ExitCodes::kCheckFailed;
}

} // namespace kavel::cli
