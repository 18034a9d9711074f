#include "cli/Commands/ExtractCommand.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "cli/Commands/ExtractProgressTracker.h"
#include "cli/ExitCodes.h"
#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/NestedWorkspaceGuard.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/SafeFs.h"
#include "core/Common/TerminalText.h"
#include "core/Common/TextUtil.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Extract/ExtractService.h"

namespace kavel::cli {

namespace {

constexpr int kChunkStoreLevel = 4;

struct ExtractOptions {
    std::optional<std::string> Space;
    std::string Output;
    std::optional<int> Parallel;
    std::string Selector;
    std::vector<std::string> Paths;  // positional paths
    std::vector<std::string> Files;
    std::vector<std::string> Dirs;
    bool IsSelected() const { return !Paths.empty() || !Files.empty() || !Dirs.empty(); }
};

// The output folder of one run: on every way out but success, a folder this run created is removed
// whole; a folder that existed before is emptied (it stays). Links are never followed.
class OutputRollbackScope {
public:
    ~OutputRollbackScope() {
        if (!m_completed) Abort();
    }
    void Register(const std::string& folder, bool createdByRun) { m_folders[folder] = createdByRun; }
    void MarkCompleted() { m_completed = true; }
    // The longest path first (a folder before the folder that holds it), each taken out of the set as
    // it goes: no copy of the set, so that a run that ran out of memory still removes what it can.
    void Abort() noexcept {
        while (!m_folders.empty()) {
            auto longest = m_folders.begin();
            for (auto it = m_folders.begin(); it != m_folders.end(); ++it) {
                if (it->first.size() > longest->first.size()) longest = it;
            }
            const std::string& folder = longest->first;
            try {
                auto status = posix::Lstat(folder);
                if (status && longest->second) {
                    SafeFs::DeleteTreeNoFollowSymlink(folder);
                } else if (status && status->kind == posix::FileKind::Directory) {
                    for (const auto& entry : posix::ListDirectory(folder)) {
                        SafeFs::DeleteTreeNoFollowSymlink(folder + "/" + entry.name);
                    }
                }
            } catch (...) {
            }
            m_folders.erase(longest);
        }
    }

private:
    std::map<std::string, bool> m_folders;
    bool m_completed = false;
};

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
    auto usageError = [&](const std::string& message) {
        io.err << message << '\n' << Usage() << '\n';
        return ExitCodes::kUsage;
    };
    if (args.empty()) return usageError("Error: Missing arguments.");

    // 1. Arguments.
    ExtractOptions options;
    bool haveSelector = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (OptionIs(arg, "--space")) {
            if (!hasValue) return usageError("Error: --space requires a value.");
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
            options.Selector = arg;
            haveSelector = true;
        } else {
            options.Paths.push_back(arg);
        }
    }
    if (TextUtil::IsBlank(options.Selector)) return usageError("Error: Missing snapshot selector.");
    if (TextUtil::IsBlank(options.Output)) {
        return usageError("Error: --output <dir> is required.\n       Example: kavel extract --output ./restore @0");
    }
    if (!options.Paths.empty() && (!options.Files.empty() || !options.Dirs.empty())) {
        return usageError("Error: Do not mix positional <path>... with --file/--dir.\n"
                          "       Use only --file/--dir for selected extract.");
    }
    const bool selected = options.IsSelected();
    token.ThrowIfCancellationRequested();

    // 2. Workspace, store and manifest.
    const std::string root = posix::CurrentDirectory();
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    std::optional<std::string_view> spaceOption;
    if (options.Space) spaceOption = *options.Space;
    const std::string space = KavelPaths::ResolveSpaceName(root, spaceOption);
    const std::string casRoot = KavelPaths::GetCasStoreRoot(root);
    auto casStatus = posix::Stat(casRoot);
    if (!casStatus || casStatus->kind != posix::FileKind::Directory) {
        io.err << "Error: CAS store directory not found.\n"
               << "       This workspace may not contain any compact snapshots yet.\n";
        return ExitCodes::kNotFound;
    }
    const std::string manifestPath = KavelPaths::GetManifestDbPath(root);
    if (!posix::Stat(manifestPath)) {
        io.err << "Error: manifest.db not found.\n"
               << "       Expected: " << TerminalText::Quote(manifestPath) << '\n'
               << "       This workspace may not contain any compact snapshots yet.\n";
        return ExitCodes::kNotFound;
    }
    const int parallel = CommandConventions::ResolveParallelism(options.Parallel, io.err);

    // 3. Output folder: absolute, not under .kavel (by text or by its real location; this
    // workspace's or another's), empty, and not a link to nothing. A path the file system cannot
    // name (a name or the whole path too long) is malformed.
    std::string output;
    std::optional<posix::FileStatus> outputStatus;
    bool danglingLink = false;
    std::optional<std::string> blockingKavel;
    const std::string kavelRoot = KavelPaths::GetKavelRoot(root);
    try {
        output = KavelPaths::NormalizeRoot(options.Output);
        const std::string kavelReal = posix::RealPath(kavelRoot).value_or(kavelRoot);
        const std::string outputReal = KavelPaths::RealPathOfDeepestAncestor(output);
        if (KavelPaths::IsUnderDirectory(output, kavelRoot) || KavelPaths::IsUnderDirectory(outputReal, kavelReal)) {
            blockingKavel = kavelRoot;
        } else {
            NestedWorkspaceGuard workspaces("/");
            blockingKavel = workspaces.CoveringFolder(output.substr(1));
            if (!blockingKavel) blockingKavel = workspaces.CoveringFolder(outputReal.substr(1));
            if (blockingKavel) blockingKavel = "/" + *blockingKavel;
        }
        if (!blockingKavel) {
            outputStatus = posix::Stat(output);
            danglingLink = !outputStatus && posix::Lstat(output).has_value();
        }
    } catch (const KavelError& error) {
        io.err << "Error: Invalid --output path: " << TerminalText::QuoteMessage(error.what()) << '\n';
        return ExitCodes::kFailure;
    }
    if (blockingKavel) {
        io.err << "Error: --output directory must not be under the Kavel root.\n"
               << "       Kavel root: " << TerminalText::Quote(*blockingKavel) << '\n'
               << "       Please choose another directory for --output.\n";
        return ExitCodes::kSafetyBlocked;
    }
    // What a link to nothing stands for cannot be made here, and the link itself is the user's.
    if (danglingLink) {
        io.err << "Error: --output is a symbolic link to nothing.\n"
               << "       Output: " << TerminalText::Quote(output) << '\n'
               << "       Please create its target folder or choose another directory for --output.\n";
        return ExitCodes::kFailure;
    }
    bool outputNotEmpty = false;
    if (outputStatus) {
        try {
            outputNotEmpty = outputStatus->kind != posix::FileKind::Directory || !posix::ListDirectory(output).empty();
        } catch (const KavelError&) {
            outputNotEmpty = true;
        }
    }
    if (outputNotEmpty) {
        io.err << "Error: --output directory must be empty (or not exist).\n"
               << "       Output: " << TerminalText::Quote(output) << '\n';
        return ExitCodes::kFailure;
    }

    OutputRollbackScope scope;
    try {
        posix::MakeDirectories(output);
    } catch (const KavelError& error) {
        CommandConventions::WriteError(io.err, error.what());
        return ExitCodes::kFailure;
    }
    scope.Register(output, !outputStatus.has_value());

    // 4. Extraction.
    auto chunkStore = std::make_shared<ZstdCasChunkStore>(casRoot, kChunkStoreLevel);
    ExtractService service(chunkStore);
    ExtractProgressTracker tracker(io.err, io.errIsTerminal, ExtractProgressTracker::Style::Extract);
    std::optional<std::vector<std::string>> files;
    std::optional<std::vector<std::string>> dirs;
    if (selected) {
        std::vector<std::string> all = options.Paths;
        all.insert(all.end(), options.Files.begin(), options.Files.end());
        if (!all.empty()) files = std::move(all);
        if (!options.Dirs.empty()) dirs = options.Dirs;
    }
    ManifestDbSelection extracted;  // the requested paths as read
    try {
        extracted = service.ExtractSelected(manifestPath, space, options.Selector, output, files, dirs, parallel,
                                            [&tracker](const ExtractProgress& value) { tracker.Report(value); },
                                            token);
    } catch (const OperationCanceledError&) {
        scope.Abort();
        io.err << '\n';
        return CommandConventions::WriteCanceled(io.err);
    } catch (const std::exception& error) {
        if (!CommandConventions::IsReportedFailure(error)) throw;
        scope.Abort();
        io.err << '\n';
        return CommandConventions::WriteClassifiedError(io.err, error, "extracting the snapshot");
    }
    scope.MarkCompleted();
    io.completedChange = "The extract is complete.";
    tracker.FlushCompletedLine();
    io.err << '\n';

    // 5. Summary.
    const ExtractProgress last = tracker.Last();
    io.out << "Space       : " << TerminalText::Quote(space) << '\n'
           << "Selector    : " << TerminalText::Quote(options.Selector) << '\n'
           << "ManifestDb  : " << TerminalText::Quote(manifestPath) << '\n'
           << "OutputRoot  : " << TerminalText::Quote(output) << '\n'
           << "Parallel    : " << parallel << '\n';
    // What was asked for is checked in the output: a symbolic link written there was extracted
    // (the file pipeline does not see links, so its own skip count would count them as missing).
    std::vector<std::string> foundFiles, foundDirs, missing;
    std::size_t missingFiles = 0;
    auto check = [&](const std::vector<std::string>& paths, bool folder, std::vector<std::string>& found) {
        auto statusOf = [&](const std::string& relative) -> std::optional<posix::FileStatus> {
            try {
                return posix::Lstat(output + "/" + relative);
            } catch (const KavelError&) {
                return std::nullopt;
            }
        };
        for (const auto& path : paths) {
            const std::optional<posix::FileStatus> status = statusOf(path);
            const bool present = status && (status->kind == posix::FileKind::Symlink ||
                                            (status->kind == posix::FileKind::Directory) == folder);
            if (!present && !folder && std::find(missing.begin(), missing.end(), path) == missing.end()) {
                ++missingFiles;
            }
            (present ? found : missing).push_back(path);
        }
    };
    check(extracted.Files(), false, foundFiles);
    check(extracted.Dirs(), true, foundDirs);
    if (last.RequestedPaths > 0) {
        io.out << "Requested   : " << last.RequestedPaths << '\n'
               << "Skipped     : " << missingFiles << " (not found in snapshot)\n";
    }
    if (!selected) {
        io.out << "Extracted   : all entries in snapshot.\n";
        return ExitCodes::kSuccess;
    }
    io.out << "Extracted   :\n";
    if (!foundFiles.empty()) {
        io.out << "Files       :\n";
        for (const auto& path : foundFiles) io.out << "  - " << TerminalText::Quote(path) << '\n';
    }
    if (!foundDirs.empty()) {
        io.out << "Dirs        :\n";
        for (const auto& path : foundDirs) io.out << "  - " << TerminalText::Quote(path) << '\n';
    }
    if (!missing.empty()) {
        io.out << "Missing     :\n";
        for (const auto& path : missing) io.out << "  - " << TerminalText::Quote(path) << '\n';
    }
    return ExitCodes::kSuccess;
}

} // namespace kavel::cli
