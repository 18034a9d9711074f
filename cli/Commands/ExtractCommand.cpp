/*
 * Parses the extract arguments, checks the workspace and the output folder, hands the work to
 * ExtractService and prints a summary. Run goes straight through these stages, and each failed
 * check returns its own exit code at once. The output folder object is built only after the
 * workspace, the chunk store and the manifest have been found, so those refusals come before it is
 * touched. That same object then takes the extracted files and later answers which requested paths
 * were found. Progress and errors go to io.err and the summary to io.out, so redirected output
 * holds the summary alone.
 */
#include "cli/Commands/ExtractCommand.h"

#include <memory>
#include <optional>
#include <ostream>

#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "cli/Commands/ExtractProgressTracker.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Extract/ExtractOutputFolder.h"
#include "core/Features/Extract/ExtractService.h"

namespace kavel::cli {

namespace {

constexpr int kChunkStoreLevel = 4;

// The arguments as typed, before any default is applied. Space and Parallel are optional so that
// an omitted option can be told from a given one; Output and Selector need no such mark because a
// blank value is refused just like a missing one.
struct ExtractOptions {
    std::optional<std::string> Space;
    std::string Output;
    std::optional<int> Parallel;
    std::string Selector;
    std::vector<std::string> Paths;  // positional paths
    std::vector<std::string> Files;
    std::vector<std::string> Dirs;
    // False means the whole snapshot is wanted. The lists are tested for entries, not for content,
    // so even an empty string given to --file counts as a selection.
    bool IsSelected() const { return !Paths.empty() || !Files.empty() || !Dirs.empty(); }
};

// Writes why the output folder cannot take the extract and returns the exit code.
int WriteOutputRefusal(std::ostream& err, const ExtractOutputFolder& output) {
    // What Detail() carries depends on the refusal: a message for InvalidPath and NotCreated, the
    // Kavel root for UnderKavel. DanglingLink and NotEmpty print Path() instead. A new refusal
    // value needs its own case here, or it would fall through to the success code.
    switch (output.Refusal()) {
        case ExtractOutputRefusal::InvalidPath:
            err << "Error: Invalid --output path: " << TerminalText::QuoteMessage(output.Detail()) << '\n';
            return ExitCodes::kFailure;
        case ExtractOutputRefusal::UnderKavel:
            err << "Error: --output directory must not be under the Kavel root.\n"
                << "       Kavel root: " << TerminalText::Quote(output.Detail()) << '\n'
                << "       Please choose another directory for --output.\n";
            // The one refusal with its own code, so that a script can tell a forbidden place from
            // an output folder that merely cannot be used.
            return ExitCodes::kSafetyBlocked;
        case ExtractOutputRefusal::DanglingLink:
            err << "Error: --output is a symbolic link to nothing.\n"
                << "       Output: " << TerminalText::Quote(output.Path()) << '\n'
                << "       Please create its target folder or choose another directory for --output.\n";
            return ExitCodes::kFailure;
        case ExtractOutputRefusal::NotEmpty:
            err << "Error: --output directory must be empty (or not exist).\n"
                << "       Output: " << TerminalText::Quote(output.Path()) << '\n';
            return ExitCodes::kFailure;
        case ExtractOutputRefusal::NotCreated:
            CommandConventions::WriteError(err, output.Detail());
            return ExitCodes::kFailure;
        // Listed to keep the switch complete. Run calls this function only for other values, so
        // the success code below is not reached from there.
        case ExtractOutputRefusal::None:
            break;
    }
    return ExitCodes::kSuccess;
}

// Letter case is ignored for every option of this command, so --OUTPUT and -O work like --output
// and -o.
bool OptionIs(const std::string& arg, std::string_view option) { return TextUtil::EqualsOrdinalIgnoreCase(arg, option); }

} // namespace

std::string ExtractCommand::Name() const { return "extract"; }

std::string ExtractCommand::Summary() const { return "Extract a compact snapshot into an external output directory."; }

// It writes only into its output folder, which never lies under .kavel.
bool ExtractCommand::OnlyReads(const std::vector<std::string>&) const { return true; }

std::string ExtractCommand::Usage() const {
    return "Usage:\n"
           "  kavel extract [--space <space>] [--parallel <N>] --output <dir> <selector>\n"
           "  kavel extract [--space <space>] [--parallel <N>] --output <dir> <selector> <path>...\n"
           "  kavel extract [--space <space>] [--parallel <N>] --output <dir> <selector> [--file <path>]... "
           "[--dir <path>]...\n"
           "\n"
           "Arguments:\n"
           "  <selector>   Snapshot selector:\n"
           "               - full id\n"
           "               - id prefix (unique)\n"
           "               - @N        (N-th from newest; @0 is latest)\n"
           "  <path>...    Optional list of file paths (RelativePath stored in manifest.db).\n"
           "               If omitted, all entries in the snapshot are extracted.\n"
           "\n"
           "Options:\n"
           "  --space <space>   Use the specified space instead of the current space.\n"
           "  --output <dir>    Target directory for extracted files.\n"
           "                    - REQUIRED.\n"
           "                    - MUST be empty or not exist.\n"
           "                    - MUST NOT be under the Kavel root.\n"
           "  --parallel <N>    Max degree of parallelism for file-level extract.\n"
           "                    If omitted, defaults to config.defaultParallelism.\n"
           "  --file <path>     Extract only the specified file (RelativePath).\n"
           "                    - can be specified multiple times.\n"
           "  --dir <path>      Extract only entries under the specified directory (prefix match).\n"
           "                    - can be specified multiple times.\n"
           "\n"
           "Notes:\n"
           "  - When --file/--dir is used, positional <path>... must not be used together.\n"
           "  - Paths must match the RelativePath values stored in manifest.db.";
}

int ExtractCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    // Returns the exit code so that a caller can report and leave in one statement. It prints the
    // whole usage text after the message; the two --parallel errors bypass it and show a short
    // example instead.
    auto usageError = [&](const std::string& message) {
        io.err << message << '\n' << Usage() << '\n';
        return ExitCodes::kUsage;
    };
    if (args.empty()) return usageError("Error: Missing arguments.");

    // 1. Arguments.
    ExtractOptions options;
    // A flag, not a test for an empty Selector: with the arguments "" and a.txt the empty string
    // takes the selector's place and is refused after the loop, whereas a test for emptiness would
    // let a.txt become the selector.
    bool haveSelector = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Only the presence of a next argument is checked, not its form, so a path that starts
        // with a dash can follow --file or --dir.
        const bool hasValue = i + 1 < args.size();
        if (OptionIs(arg, "--space")) {
            if (!hasValue) return usageError("Error: --space requires a value.");
            // The increment steps over the value, which would otherwise be read again as a
            // selector or path. When the option is repeated, the last value wins.
            options.Space = args[++i];
        } else if (OptionIs(arg, "--output") || OptionIs(arg, "-o")) {
            if (!hasValue) return usageError("Error: --output requires a value.");
            options.Output = args[++i];
        } else if (OptionIs(arg, "--parallel")) {
            if (!hasValue) {
                io.err << "Error: --parallel requires a value.\n       Example: --parallel 4\n";
                return ExitCodes::kUsage;
            }
            auto parsed = TextUtil::TryParseInt32(args[++i]);
            // Text that is not a 32-bit integer gives no value, and 0 or a negative number is
            // refused too, so a stored Parallel is at least 1.
            if (!parsed || *parsed < 1) {
                io.err << "Error: --parallel must be a positive integer.\n       Example: --parallel 4\n";
                return ExitCodes::kUsage;
            }
            options.Parallel = *parsed;
        } else if (OptionIs(arg, "--file")) {
            if (!hasValue) return usageError("Error: --file requires a value.");
            options.Files.push_back(args[++i]);
        } else if (OptionIs(arg, "--dir")) {
            if (!hasValue) return usageError("Error: --dir requires a value.");
            options.Dirs.push_back(args[++i]);
        } else if (!haveSelector) {
            // The first argument that is no option is the selector, wherever it stands: --output
            // out @0 a.txt b.txt gives the selector @0 and the paths a.txt and b.txt.
            options.Selector = arg;
            haveSelector = true;
        } else {
            options.Paths.push_back(arg);
        }
    }
    // Required values can be checked only after the loop, because options and positional arguments
    // may come in any order.
    if (TextUtil::IsBlank(options.Selector)) return usageError("Error: Missing snapshot selector.");
    if (TextUtil::IsBlank(options.Output)) {
        return usageError("Error: --output <dir> is required.\n       Example: kavel extract --output ./restore @0");
    }
    // --file and --dir may be combined with each other, but not with positional paths. Past this
    // check at most one of Paths and Files has entries, which the merge into the request relies
    // on.
    if (!options.Paths.empty() && (!options.Files.empty() || !options.Dirs.empty())) {
        return usageError("Error: Do not mix positional <path>... with --file/--dir.\n"
                          "       Use only --file/--dir for selected extract.");
    }
    const bool selected = options.IsSelected();
    // This stands outside the try block below, so a cancellation noticed here leaves Run as an
    // exception instead of being reported by it.
    token.ThrowIfCancellationRequested();

    // 2. Workspace, store and manifest.
    const std::string root = posix::CurrentDirectory();
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    std::optional<std::string_view> spaceOption;
    // The view points into options.Space, which must stay unchanged while the view is in use.
    // Without --space it stays empty and ResolveSpaceName picks the space.
    if (options.Space) spaceOption = *options.Space;
    const std::string space = KavelPaths::ResolveSpaceName(root, spaceOption);
    const std::string casRoot = KavelPaths::GetCasStoreRoot(root);
    auto casStatus = posix::Stat(casRoot);
    // A missing path and one that is not a directory get the same answer, since neither can serve
    // as a chunk store.
    if (!casStatus || casStatus->kind != posix::FileKind::Directory) {
        io.err << "Error: CAS store directory not found.\n"
               << "       This workspace may not contain any compact snapshots yet.\n";
        return ExitCodes::kNotFound;
    }
    const std::string manifestPath = KavelPaths::GetManifestDbPath(root);
    // Only existence is tested here. A manifest that exists but cannot be read shows up later, as
    // an error from the extraction.
    if (!posix::Stat(manifestPath)) {
        io.err << "Error: manifest.db not found.\n"
               << "       Expected: " << TerminalText::Quote(manifestPath) << '\n'
               << "       This workspace may not contain any compact snapshots yet.\n";
        return ExitCodes::kNotFound;
    }
    const int parallel = CommandConventions::ResolveParallelism(options.Parallel, io.err);

    // 3. Output folder: checked, then made (see ExtractOutputFolder).
    ExtractOutputFolder output(root, options.Output);
    // Building the object has already included the attempt to make the folder, which is why
    // NotCreated is among the refusals. Nothing may be extracted before this test has passed.
    if (output.Refusal() != ExtractOutputRefusal::None) return WriteOutputRefusal(io.err, output);

    // 4. Extraction.
    auto chunkStore = std::make_shared<ZstdCasChunkStore>(casRoot, kChunkStoreLevel);
    ExtractService service(chunkStore);
    // Declared outside the try block because the completed line and the summary still need it
    // after the extraction. The progress callback holds a reference to it, so it must also outlive
    // the ExtractInto call.
    ExtractProgressTracker tracker(io.err, io.errIsTerminal, ExtractProgressTracker::Style::Extract);
    ExtractRequest request;
    request.ManifestPath = manifestPath;
    request.Space = space;
    request.Selector = options.Selector;
    request.Parallelism = parallel;
    // For a whole snapshot the request's Files and Dirs keep their initial state. A list without
    // entries is likewise not assigned, so a run with only --dir leaves Files untouched.
    if (selected) {
        // Positional paths and --file values mean the same to the service: @0 a.txt b.txt and @0
        // --file a.txt --file b.txt build the same list.
        std::vector<std::string> all = options.Paths;
        all.insert(all.end(), options.Files.begin(), options.Files.end());
        if (!all.empty()) request.Files = std::move(all);
        if (!options.Dirs.empty()) request.Dirs = options.Dirs;
    }
    ManifestDbSelection extracted;  // the requested paths as read
    try {
        extracted = service.ExtractInto(request, output,
                                        [&tracker](const ExtractProgress& value) { tracker.Report(value); }, token);
    } catch (const OperationCanceledError&) {
        // On a terminal the progress line has no line end yet, so this keeps the message from
        // being appended to it.
        io.err << '\n';
        return CommandConventions::WriteCanceled(io.err);
    } catch (const std::exception& error) {
        // Failures that are not of the reported kind go on to the caller with their original type.
        // The test comes before any output, so nothing is printed here for them.
        if (!CommandConventions::IsReportedFailure(error)) throw;
        io.err << '\n';
        return CommandConventions::WriteClassifiedError(io.err, error, "extracting the snapshot");
    }
    // Set as soon as the extraction has returned and before any further output, so it is already
    // in place if a later step throws.
    io.completedChange = "The extract is complete.";
    // Report never draws a complete value, so the closing line has to come from here, after the
    // last progress value has been stored.
    tracker.FlushCompletedLine();
    io.err << '\n';

    // 5. Summary.
    const ExtractProgress last = tracker.Last();
    io.out << "Space       : " << TerminalText::Quote(space) << '\n'
           << "Selector    : " << TerminalText::Quote(options.Selector) << '\n'
           << "ManifestDb  : " << TerminalText::Quote(manifestPath) << '\n'
           << "OutputRoot  : " << TerminalText::Quote(output.Path()) << '\n'
           << "Parallel    : " << parallel << '\n';
    const ExtractFoundPaths found = output.FindRequested(extracted);
    // The skipped count comes from the lookup in the output folder, not from last.SkippedPaths.
    // Both lines are left out when the last progress value names no requested paths.
    if (last.RequestedPaths > 0) {
        io.out << "Requested   : " << last.RequestedPaths << '\n'
               << "Skipped     : " << found.MissingFiles << " (not found in snapshot)\n";
    }
    if (!selected) {
        io.out << "Extracted   : all entries in snapshot.\n";
        return ExitCodes::kSuccess;
    }
    io.out << "Extracted   :\n";
    if (!found.Files.empty()) {
        io.out << "Files       :\n";
        for (const auto& path : found.Files) io.out << "  - " << TerminalText::Quote(path) << '\n';
    }
    if (!found.Dirs.empty()) {
        io.out << "Dirs        :\n";
        for (const auto& path : found.Dirs) io.out << "  - " << TerminalText::Quote(path) << '\n';
    }
    // Missing paths do not change the exit code: if the extraction itself returned normally, the
    // command still ends with success, and this list is where a caller learns what was absent.
    if (!found.Missing.empty()) {
        io.out << "Missing     :\n";
        for (const auto& path : found.Missing) io.out << "  - " << TerminalText::Quote(path) << '\n';
    }
    return ExitCodes::kSuccess;
}

} // namespace kavel::cli
