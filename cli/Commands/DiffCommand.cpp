/*
 * Compares two snapshots, or a snapshot with the working folder, and prints the differences as
 * text or JSON. Run parses the words, settles a space and a token for each side, resolves both
 * sides, then hands them to DiffSidesService::Compare with callbacks into a ProgressHub. The hub
 * gathers what the callbacks report under one mutex and redraws a single progress line on the
 * error stream. The result is written to the output stream after that line is finished. Its path
 * lists are read while being written, so the result is disposed of last.
 */
#include "cli/Commands/DiffCommand.h"

#include <ostream>

#include "cli/CommandConventions.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Json/JsonWriter.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/SizeFormatter.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelConfig.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Diff/DiffSidesService.h"
#include "core/Features/Diff/DiffVariantRefResolver.h"

namespace kavel::cli {

namespace {

constexpr std::int64_t kRenderIntervalMs = 200;

std::string Grouped(std::int64_t value) { return TextUtil::FormatGrouped(value); }

} // namespace

// ---- Progress hub ------------------------------------------------------------------------------

DiffCommand::ProgressHub::ProgressHub(ConsoleProgressLine& writer, bool leftIsWorking, bool rightIsWorking,
                                      const std::string& leftToken, const std::string& rightToken)
    : m_writer(writer), m_start(std::chrono::steady_clock::now()), m_hasWorkingSide(leftIsWorking || rightIsWorking) {
    // The label is built once, since the tokens do not change during a run. With a working side it
    // stays empty, and BuildLine shows the running entry and byte counts in its place.
    if (!m_hasWorkingSide) {
        m_snapshotsLabel = "Snapshots: " + TerminalText::Quote(leftToken) + " <-> " + TerminalText::Quote(rightToken);
    }
}

// The counts replace the side's earlier ones instead of adding to them, so each report must carry
// running totals. The lock covers the update and the draw together, which keeps a line from mixing
// two reports.
void DiffCommand::ProgressHub::ReportWorking(bool isLeft, std::int64_t entries, std::int64_t bytes) {
    std::lock_guard lock(m_mutex);
    Side& side = isLeft ? m_left : m_right;
    side.Active = true;
    side.Entries = entries;
    side.Bytes = bytes;
    RenderIfDue(false);
}

void DiffCommand::ProgressHub::FinishWorking(bool isLeft) {
    std::lock_guard lock(m_mutex);
    (isLeft ? m_left : m_right).Active = false;
    // Forced, so the end of a side shows at once even if the last draw was under 200 ms ago.
    RenderIfDue(true);
}

DiffProgressSink DiffCommand::ProgressHub::CreateDiffProgressReporter() {
    // The returned sink holds a bare pointer to this hub, so the hub must outlive every call to
    // it. Run keeps both on its stack until Compare has returned.
    return [this](const DiffProgress& progress) {
        std::lock_guard lock(m_mutex);
        m_progress = progress;
        RenderIfDue(false);
    };
}

void DiffCommand::ProgressHub::RenderFinalFromResult(const DiffResult& result) {
    std::lock_guard lock(m_mutex);
    // Starts from the last report so that fields not set below keep their values. The counts come
    // from the result because the throttle may have dropped the last reports.
    DiffProgress final = m_progress;
    final.Phase = DiffProgressPhase::Done;
    final.RightOnly = result.RightOnlyCount;
    final.LeftOnly = result.LeftOnlyCount;
    final.Changed = result.ChangedCount;
    final.Unchanged = result.UnchangedCount;
    // The total is the sum of the four outcomes: 2 right-only, 1 left-only, 3 changed and 4
    // unchanged give 10. The cast on the first term makes the whole sum run in 64 bits.
    final.ComparedLeft = static_cast<std::int64_t>(result.RightOnlyCount) + result.LeftOnlyCount +
                         result.ChangedCount + result.UnchangedCount;
    m_progress = final;
    m_hasRendered = true;
    // Drawn directly, past the throttle and the all-zero check, so even a comparison of two empty
    // sides leaves a closing line.
    m_writer.Overwrite(BuildLine());
}

// True while there is nothing worth showing: no line was drawn yet, no active side has counted an
// entry or a byte, and every diff counter is zero. Once a line has been drawn it returns false for
// good, so later updates are held back by the throttle alone.
bool DiffCommand::ProgressHub::ShouldSuppressInitialAllZeroLine() const {
    if (m_hasRendered) return false;
    if ((m_left.Active && (m_left.Entries > 0 || m_left.Bytes > 0)) ||
        (m_right.Active && (m_right.Entries > 0 || m_right.Bytes > 0))) {
        return false;
    }
    const DiffProgress& p = m_progress;
    return p.LoadedLeft <= 0 && p.LoadedRight <= 0 && p.ComparedLeft <= 0 && p.RightOnly <= 0 && p.LeftOnly <= 0 &&
           p.Changed <= 0 && p.Unchanged <= 0;
}

// The caller must already hold m_mutex, as this reads and changes the shared state without
// locking. A forced call skips both checks below. Otherwise a line drawn at 1000 ms holds back a
// report at 1150 ms, while one at 1200 ms is drawn. A skipped report is not lost, because its
// values are stored and appear with the next draw.
void DiffCommand::ProgressHub::RenderIfDue(bool force) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
    if (!force) {
        // m_hasRendered is tested first because m_lastRenderMs has no meaning before the first
        // draw.
        if (m_hasRendered && now - m_lastRenderMs < kRenderIntervalMs) return;
        if (ShouldSuppressInitialAllZeroLine()) return;
    }
    m_lastRenderMs = now;
    m_hasRendered = true;
    m_writer.Overwrite(BuildLine());
}

// Joins a prefix for the sides and a phase for the comparison with a bar. Called with m_mutex
// held. Counts of 2 right-only, 1 left-only, 3 changed and 4 unchanged, compared 10, give "Diff:
// compared 10 R2 L1 C3 U4".
std::string DiffCommand::ProgressHub::BuildLine() const {
    std::string prefix;
    if (m_hasWorkingSide) {
        std::int64_t entries = 0;
        std::int64_t bytes = 0;
        for (const Side* side : {&m_left, &m_right}) {
            // A side adds to the sum while it is active, so its numbers leave the prefix once
            // FinishWorking has run for it.
            if (!side->Active) continue;
            entries += side->Entries;
            bytes += side->Bytes;
        }
        prefix = "Working: " + Grouped(entries) + " entries " + SizeFormatter::FormatBytes(bytes);
    } else {
        prefix = m_snapshotsLabel;
    }
    const DiffProgress& p = m_progress;
    const std::string counts = Grouped(p.ComparedLeft) + " R" + Grouped(p.RightOnly) + " L" + Grouped(p.LeftOnly) +
                               " C" + Grouped(p.Changed) + " U" + Grouped(p.Unchanged);
    std::string phase;
    switch (p.Phase) {
    case DiffProgressPhase::LoadingLeft: phase = "Diff: loading-left " + Grouped(p.LoadedLeft) + " entries"; break;
    case DiffProgressPhase::LoadingRight: phase = "Diff: loading-right " + Grouped(p.LoadedRight) + " entries"; break;
    case DiffProgressPhase::Comparing:
    case DiffProgressPhase::Done: phase = "Diff: compared " + counts; break;
    case DiffProgressPhase::Finalizing: phase = "Diff: finalizing compared " + counts; break;
    default: phase = "Diff: working"; break;
    }
    return prefix + " | " + phase;
}

// ---- Command -----------------------------------------------------------------------------------

std::string DiffCommand::Name() const { return "diff"; }

std::string DiffCommand::Summary() const { return "Show diff between two snapshots, or snapshot vs working folder."; }

bool DiffCommand::OnlyReads(const std::vector<std::string>&) const { return true; }

std::string DiffCommand::Usage() const {
    return "Usage:\n"
           "  kavel diff <left> <right> [--l-space <space>] [--r-space <space>] [--json] [--no-list] [--limit <N>] "
           "[--prefix <path>] [--detail]\n"
           "  kavel diff <space> <left> <right> [--json] [--no-list] [--limit <N>] [--prefix <path>] [--detail]\n"
           "\n"
           "Args:\n"
           "  <space>  Optional. If omitted, CURRENT space pointer is used.\n"
           "  <left>   <id|@N|.(WorkingFolder)>\n"
           "  <right>  <id|@N|.(WorkingFolder)>\n"
           "\n"
           "Notes:\n"
           "  - <id> can be a full id or a unique prefix, or @N (N-th from newest; @0 is latest).\n"
           "  - Working folder: use '.' (or './', '.\\') only.\n"
           "  - PowerShell: quote @N. Example -> kavel diff '@1' '@0'\n"
           "  - --prefix filters by path prefix (e.g. 'src/' or 'Assets/').\n"
           "  - Summary semantics: RightOnly = only in <right>, LeftOnly = only in <left>, Changed = content differs "
           "on both sides.\n"
           "  - Progress is written to stderr (single-line overwrite, unified format).\n"
           "  - When using --l-space/--r-space:\n"
           "      - Do not provide positional <space>.\n"
           "      - '.' (WorkingFolder) is independent of space (specifying space for '.' is an error).\n"
           "\n"
           "Options:\n"
           "  --l-space <space>   Space for <left> (snapshot selectors only).\n"
           "  --r-space <space>   Space for <right> (snapshot selectors only).\n"
           "  --json              Output JSON to stdout.\n"
           "  --no-list           Output summary only.\n"
           "  --limit <N>         Max list items (rightOnly+leftOnly+changed total; includes mtimeChanged with "
           "--detail). Default 200. Use -1 for unlimited.\n"
           "  --prefix <p>        Only diff paths under prefix.\n"
           "  --detail            Also show files whose content is unchanged but mtime changed.";
}

// Walks the words once, taking options in any position and collecting the rest as positionals. On
// failure Error is set and Value stays empty, which is what Run tests. When an option is repeated,
// its last value wins. Rules that span several options are left to Run.
DiffCommand::ParseResult DiffCommand::TryParseArgs(const std::vector<std::string>& args) {
    ParseResult result;
    Parsed parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Options match in any ASCII case, while positionals and option values keep their
        // spelling.
        const std::string lower = TextUtil::ToLowerAscii(arg);
        // Takes the word after the option and moves i onto it, so the loop does not read it again
        // as an option. This is why "--limit -1" works: "-1" is consumed here and never reaches
        // the test for a leading dash. When the option is the last word, it sets the error and
        // returns nothing.
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                result.Error = std::string("Error: ") + name + " requires a value.";
                return std::nullopt;
            }
            return args[++i];
        };
        if (lower == "--json") {
            parsed.Json = true;
        } else if (lower == "--no-list") {
            parsed.NoList = true;
        } else if (lower == "--detail") {
            parsed.Detail = true;
        } else if (lower == "--limit") {
            auto text = value("--limit");
            if (!text) return result;
            const auto number = TextUtil::TryParseInt32(*text);
            if (!number) {
                result.Error = "Error: --limit must be an integer.";
                return result;
            }
            parsed.Limit = *number;
        } else if (lower == "--prefix" || lower == "--l-space" || lower == "--r-space") {
            // Gives the missing-value message the option's standard spelling, whatever case was
            // typed.
            const char* name = lower == "--prefix" ? "--prefix" : lower == "--l-space" ? "--l-space" : "--r-space";
            auto text = value(name);
            if (!text) return result;
            if (lower == "--prefix") {
                parsed.Prefix = *text;
            } else if (lower == "--l-space") {
                parsed.LeftSpace = *text;
            } else {
                parsed.RightSpace = *text;
            }
        } else if (arg.starts_with('-')) {
            result.Error = "Error: Unknown argument " + TerminalText::Cite(arg) + ".";
            return result;
        } else {
            parsed.Positionals.push_back(arg);
        }
    }
    // Two words are the sides; three are a space followed by the sides.
    if (parsed.Positionals.size() != 2 && parsed.Positionals.size() != 3) {
        result.Error = "Error: diff requires <left> <right>, optionally with <space>.";
        return result;
    }
    result.Value = std::move(parsed);
    return result;
}

// Expects two or three positionals, as TryParseArgs ensures. With three, the first names the space
// of both sides and leftSpace and rightSpace are ignored, so Run has to refuse that mix
// beforehand. With two, each side takes its own option if given and the default space otherwise:
// "@1 @0 --r-space b" puts the left side in the default space and the right side in b.
DiffCommand::SpacesAndTokens DiffCommand::ResolveSpacesAndTokens(const std::string& workspaceRoot,
                                                                 const std::vector<std::string>& positionals,
                                                                 const std::optional<std::string>& leftSpace,
                                                                 const std::optional<std::string>& rightSpace) {
    auto resolve = [&](const std::optional<std::string>& name) {
        // The view points into the caller's string, which lives through the call. The explicit
        // optional type gives both branches of the conditional a common type.
        return KavelPaths::ResolveSpaceName(workspaceRoot,
                                            name ? std::optional<std::string_view>(*name) : std::nullopt);
    };
    SpacesAndTokens result;
    if (positionals.size() == 3) {
        result.SpaceName = resolve(positionals[0]);
        result.LeftSpace = result.SpaceName;
        result.RightSpace = result.SpaceName;
        result.LeftToken = positionals[1];
        result.RightToken = positionals[2];
        return result;
    }
    result.SpaceName = resolve(std::nullopt);
    result.LeftSpace = leftSpace ? resolve(leftSpace) : result.SpaceName;
    result.RightSpace = rightSpace ? resolve(rightSpace) : result.SpaceName;
    result.LeftToken = positionals.at(0);
    result.RightToken = positionals.at(1);
    return result;
}

bool DiffCommand::IsDotToken(const std::string& token) { return DiffVariantRefResolver::IsDotToken(token); }

int DiffCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    // Comes before parsing, so outside a workspace even malformed words end with kNotFound and not
    // kUsage.
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    const std::string root = posix::CurrentDirectory();
    const ParseResult parsed = TryParseArgs(args);
    if (!parsed.Value) {
        io.err << parsed.Error << '\n' << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    const Parsed& p = *parsed.Value;
    // Must precede ResolveSpacesAndTokens, which would drop the two options without a word when
    // three positionals are given.
    if (p.Positionals.size() == 3 && (p.LeftSpace || p.RightSpace)) {
        io.err << "Error: Do not combine positional <space> with --l-space/--r-space.\n" << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    const SpacesAndTokens sides = ResolveSpacesAndTokens(root, p.Positionals, p.LeftSpace, p.RightSpace);
    // Tests the option as typed, not the resolved space, because LeftSpace is filled for a '.'
    // side too. A positional space together with '.' therefore passes.
    if (p.LeftSpace && IsDotToken(sides.LeftToken)) {
        io.err << "Error: --l-space cannot be used when <left> is '.' (WorkingFolder).\n";
        return ExitCodes::kUsage;
    }
    if (p.RightSpace && IsDotToken(sides.RightToken)) {
        io.err << "Error: --r-space cannot be used when <right> is '.' (WorkingFolder).\n";
        return ExitCodes::kUsage;
    }
    DiffOptions options;
    options.IncludeLists = !p.NoList;
    options.ListLimit = p.Limit;
    options.PathPrefix = p.Prefix;
    options.Detail = p.Detail;
    // A starting value, replaced by the rule for the two sides once both are resolved.
    options.PathComparison = DiffPathComparison::Auto;
    const int parallelism = KavelConfig::BuiltInDefaultParallelism(root);

    DiffSide left;
    DiffSide right;
    try {
        // The left side is resolved first, so if both selectors are bad the error concerns the
        // left one.
        left = DiffSidesService::ResolveSide(root, sides.LeftSpace, sides.LeftToken, token);
        right = DiffSidesService::ResolveSide(root, sides.RightSpace, sides.RightToken, token);
    } catch (const OperationCanceledError&) {
        return CommandConventions::WriteCanceled(io.err);
    } catch (const std::exception& error) {
        return CommandConventions::WriteClassifiedError(io.err, error, "resolving the two sides");
    }
    const bool leftWorking = left.Kind == DiffSideKind::WorkingFolder;
    const bool rightWorking = right.Kind == DiffSideKind::WorkingFolder;
    try {
        // Needs both resolved sides, hence its place after them. Without --prefix the rule keeps
        // its default and nothing is read here.
        if (p.Prefix) options.PathPrefixRule = DiffSidesService::ReadPrefix(root, left, right, *p.Prefix, token);
    } catch (const OperationCanceledError&) {
        return CommandConventions::WriteCanceled(io.err);
    } catch (const std::exception& error) {
        return CommandConventions::WriteClassifiedError(io.err, error, "reading the two sides");
    }
    // Judged by the resolved kinds and not by the tokens. Unlike the checks on the options, this
    // ends with kFailure and prints no usage text.
    if (leftWorking && rightWorking) {
        io.err << "Error: diff between two working folders is not supported.\n"
               << CommandConventions::kContinuationIndent
               << "Use snapshot <-> snapshot, or snapshot <-> working folder.\n";
        return ExitCodes::kFailure;
    }
    options.PathComparison = DiffSidesService::PathComparison(left, right);

    // The writer is declared before the hub, which refers to it, and the hub before the callbacks
    // that capture it. They are destroyed in reverse order, so none outlives what it points to.
    ConsoleProgressLine writer(io.err, io.errIsTerminal);
    ProgressHub hub(writer, leftWorking, rightWorking, sides.LeftToken, sides.RightToken);
    const DiffProgressSink sink = hub.CreateDiffProgressReporter();
    DiffHashingProgress hashing;
    hashing.Report = [&hub](bool isLeft, std::int64_t entries, std::int64_t bytes) {
        hub.ReportWorking(isLeft, entries, bytes);
    };
    hashing.Finish = [&hub](bool isLeft) { hub.FinishWorking(isLeft); };
    DiffResult result;
    try {
        result = DiffSidesService::Compare(left, right, options, parallelism, sink, hashing, token);
    } catch (const OperationCanceledError&) {
        // The progress line is ended and the writer stopped before any message is written, since
        // both share the error stream. The other handler and the success path keep the same order.
        writer.FinishLine();
        writer.Stop();
        return CommandConventions::WriteCanceled(io.err);
    } catch (const std::exception& error) {
        writer.FinishLine();
        writer.Stop();
        return CommandConventions::WriteClassifiedError(io.err, error, "comparing the two sides");
    }
    hub.RenderFinalFromResult(result);
    writer.FinishLine();
    writer.Stop();
    try {
        if (p.Json) {
            WriteJson(io.out, sides.SpaceName, sides.LeftSpace, sides.RightSpace, sides.LeftToken, sides.RightToken,
                      options, result);
        } else {
            WriteText(io.out, sides.SpaceName, sides.LeftSpace, sides.RightSpace, sides.LeftToken, sides.RightToken,
                      options, result);
        }
    } catch (const IoError& error) {
        // A spool file that cannot be read back: the temporary folder's failure, not the program's.
        return CommandConventions::WriteClassifiedError(io.err, error, "writing the differences");
    }
    io.out.flush();
    // Comes after the output, because the writers above read the path lists through the result.
    result.Dispose();
    return ExitCodes::kSuccess;
}

// ---- Output ------------------------------------------------------------------------------------

void DiffCommand::WriteText(std::ostream& out, const std::string&, const std::string& leftSpace,
                            const std::string& rightSpace, const std::string& leftToken, const std::string& rightToken,
                            const DiffOptions& options, const DiffResult& result) {
    out << "Diff\n";
    // Compares the resolved names, so two options that resolve to the same space also print a
    // single line.
    if (leftSpace == rightSpace) {
        out << "Space       : " << TerminalText::Quote(leftSpace) << '\n';
    } else {
        out << "LeftSpace   : " << TerminalText::Quote(leftSpace) << '\n'
            << "RightSpace  : " << TerminalText::Quote(rightSpace) << '\n';
    }
    out << "Left        : " << TerminalText::Quote(leftToken) << '\n';
    out << "Right       : " << TerminalText::Quote(rightToken) << '\n';
    out << "Prefix      : " << (options.PathPrefix ? TerminalText::Quote(*options.PathPrefix) : std::string("(none)"))
        << '\n';
    out << '\n';
    out << "Summary\n";
    out << "  RightOnly : " << result.RightOnlyCount << '\n';
    out << "  LeftOnly  : " << result.LeftOnlyCount << '\n';
    out << "  Changed   : " << result.ChangedCount << '\n';
    out << "  Unchanged : " << result.UnchangedCount << '\n';
    if (options.Detail) out << "  MtimeChanged : " << result.MtimeChangedCount << '\n';
    out << '\n';
    // With --no-list the text ends after the summary. WriteJson does not test this flag and writes
    // its list members either way.
    if (!options.IncludeLists) return;
    out << "Files (limit " << options.ListLimit << ")" << (result.Truncated ? "  [TRUNCATED]" : "") << '\n';
    auto list = [&](const IPathSink& paths, const char* heading, const char* marker) {
        // An empty list prints no heading, so a missing group means it has no listed paths.
        if (paths.Count() == 0) return;
        out << heading << '\n';
        paths.ForEach([&](const std::string& path) {
            out << marker << TerminalText::Quote(path) << '\n';
            // Reports false once the stream has failed, for example on a closed pipe.
            return static_cast<bool>(out);
        });
    };
    list(result.RightOnlyPaths(), "  RightOnly", "    > ");
    list(result.LeftOnlyPaths(), "  LeftOnly", "    < ");
    list(result.ChangedPaths(), "  Changed", "    * ");
    if (options.Detail) list(result.MtimeChangedPaths(), "  MtimeChanged", "    ~ ");
}

void DiffCommand::WriteJson(std::ostream& out, const std::string&, const std::string& leftSpace,
                            const std::string& rightSpace, const std::string& leftToken, const std::string& rightToken,
                            const DiffOptions& options, const DiffResult& result) {
    // Written member by member (two blanks per level, the JSON writer's escaping) so that long
    // lists stream from their spool files instead of being held whole.
    auto member = [&](const char* name, const std::string& value, bool last = false) {
        out << "  " << JsonWriter::Quote(name) << ": " << value << (last ? "\n" : ",\n");
    };
    out << "{\n";
    if (leftSpace == rightSpace) {
        member("space", JsonWriter::Quote(leftSpace));
    } else {
        member("leftSpace", JsonWriter::Quote(leftSpace));
        member("rightSpace", JsonWriter::Quote(rightSpace));
    }
    member("left", JsonWriter::Quote(leftToken));
    member("right", JsonWriter::Quote(rightToken));
    member("prefix", options.PathPrefix ? JsonWriter::Quote(*options.PathPrefix) : std::string("null"));
    out << "  \"summary\": {\n";
    out << "    \"rightOnly\": " << result.RightOnlyCount << ",\n";
    out << "    \"leftOnly\": " << result.LeftOnlyCount << ",\n";
    out << "    \"changed\": " << result.ChangedCount << ",\n";
    // The comma depends on Detail, since "unchanged" is the final member of the summary unless
    // "mtimeChanged" follows.
    out << "    \"unchanged\": " << result.UnchangedCount << (options.Detail ? ",\n" : "\n");
    if (options.Detail) out << "    \"mtimeChanged\": " << result.MtimeChangedCount << '\n';
    out << "  },\n";
    // Each array ends with a comma, so another member must always come after it; "truncated" and
    // "limit" fill that role below.
    auto array = [&](const char* name, const IPathSink& paths) {
        out << "  " << JsonWriter::Quote(name) << ": ";
        if (paths.Count() == 0) {
            out << "[],\n";
            return;
        }
        out << "[\n";
        bool first = true;
        paths.ForEach([&](const std::string& path) {
            // The separator goes before every path but the first, so the length need not be known.
            // Paths a and b give "a", then a comma and line break, then "b", with no comma after
            // the last.
            if (!first) out << ",\n";
            first = false;
            out << "    " << JsonWriter::Quote(path);
            return static_cast<bool>(out);
        });
        out << "\n  ],\n";
    };
    array("rightOnly", result.RightOnlyPaths());
    array("leftOnly", result.LeftOnlyPaths());
    array("changed", result.ChangedPaths());
    if (options.Detail) array("mtimeChanged", result.MtimeChangedPaths());
    member("truncated", result.Truncated ? "true" : "false");
    member("limit", std::to_string(options.ListLimit), true);
    out << "}\n";
}

} // namespace kavel::cli
