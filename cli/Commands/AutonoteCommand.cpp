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
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestTreeNavigator.h"
#include "core/Features/Diff/DiffOptions.h"
#include "core/Features/Diff/DiffSnapshotFastComparer.h"
#include "core/Features/Notes/NoteService.h"

namespace kavel::cli {

namespace {

struct SnapshotSide {
    std::string Id;
    std::int64_t Seq = 0;
    bool CaseSensitive = true;
    std::string RootTreeHash;
};

SnapshotSide ReadSide(ManifestDbReader& reader, const std::string& space, const std::string& id,
                      const CancellationToken& token) {
    const ManifestSnapshotRef ref = reader.ResolveSnapshotById(space, id, token);
    const auto row = reader.ReadSnapshotBaseRow(ref.Seq, token);
    if (!row) {
        throw InvalidOperationError("Snapshot " + TerminalText::Cite(id) + " not found in space " +
                                    TerminalText::Cite(space) + ".");
    }
    return SnapshotSide{ref.SnapshotId, ref.Seq, row->CaseSensitive, row->RootTreeHash.value_or("")};
}

std::optional<std::int64_t> FileSize(ManifestTreeNavigator& navigator, const std::string& root,
                                     const std::string& path, const CancellationToken& token) {
    if (TextUtil::IsBlank(root)) return std::nullopt;
    const auto entry = navigator.TryGetEntry(root, path, token);
    if (!entry || entry->Kind != TreeEntryKind::File) return std::nullopt;
    return entry->I1;
}

void AppendKind(std::string& text, const char* heading, const char* marker,
                const std::vector<AutonoteCommand::ListedPath>& paths, std::int64_t count, bool detail) {
    if (count == 0) return;
    text += "\n";
    text += heading;
    text += "\n";
    std::size_t shown = 0;
    for (const auto& item : paths) {
        if (!detail && shown == AutonoteCommand::kStandardPathsPerKind) break;
        text += "  ";
        text += marker;
        text += " ";
        text += TerminalText::Quote(item.Path);
        if (detail && (item.OldSize || item.NewSize)) {
            text += " (";
            if (item.OldSize && item.NewSize) {
                text += TextUtil::FormatGrouped(*item.OldSize) + " -> " + TextUtil::FormatGrouped(*item.NewSize);
            } else {
                text += TextUtil::FormatGrouped(item.NewSize ? *item.NewSize : *item.OldSize);
            }
            text += " bytes)";
        }
        text += "\n";
        ++shown;
    }
    if (static_cast<std::int64_t>(shown) < count) {
        text += "  ... and " + TextUtil::FormatGrouped(count - static_cast<std::int64_t>(shown)) + " more\n";
    }
}

// The end of the marker line that starts at at (after its line end), or nothing when no line
// starts there that is marker exactly.
std::optional<std::size_t> MarkerLineEnd(const std::string& note, std::size_t at, std::string_view marker) {
    if (at != 0 && note[at - 1] != '\n') return std::nullopt;
    if (note.compare(at, marker.size(), marker) != 0) return std::nullopt;
    std::size_t after = at + marker.size();
    if (after < note.size() && note[after] == '\r') ++after;
    if (after == note.size()) return after;
    if (note[after] == '\n') return after + 1;
    return std::nullopt;
}

// The start of the last marker line that starts before limit, or nothing.
std::optional<std::size_t> LastMarkerLine(const std::string& note, std::string_view marker, std::size_t limit) {
    if (limit == 0) return std::nullopt;
    for (std::size_t at = note.rfind(marker, limit - 1); at != std::string::npos; at = note.rfind(marker, at - 1)) {
        if (MarkerLineEnd(note, at, marker)) return at;
        if (at == 0) break;
    }
    return std::nullopt;
}

// The start of the last begin marker line that an end marker line follows, and the end of the
// first end marker line after it (after its line end); nothing when the note holds no whole block.
// A marker line is a line that is the marker exactly; a name in a block is quoted on a line of its
// own that begins with its kind's marker, so no name makes one.
std::optional<std::pair<std::size_t, std::size_t>> FindLastBlock(const std::string& note) {
    const auto lastEnd = LastMarkerLine(note, AutonoteCommand::kEndMarker, note.size());
    if (!lastEnd) return std::nullopt;
    const auto begin = LastMarkerLine(note, AutonoteCommand::kBeginMarker, *lastEnd);
    if (!begin) return std::nullopt;
    const std::size_t afterBegin = *MarkerLineEnd(note, *begin, AutonoteCommand::kBeginMarker);
    for (std::size_t end = note.find(AutonoteCommand::kEndMarker, afterBegin); end != std::string::npos;
         end = note.find(AutonoteCommand::kEndMarker, end + 1)) {
        if (const auto afterEnd = MarkerLineEnd(note, end, AutonoteCommand::kEndMarker)) {
            return std::make_pair(*begin, *afterEnd);
        }
    }
    return std::nullopt;  // not reached: the last end marker line follows the begin
}

} // namespace

std::string AutonoteCommand::Name() const { return "autonote"; }

std::string AutonoteCommand::Summary() const {
    return "Write a generated comparison of two snapshots into a snapshot's note.";
}

std::string AutonoteCommand::Usage() const {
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

std::optional<AutonoteCommand::Options> AutonoteCommand::Parse(const std::vector<std::string>& args,
                                                               std::string& error) {
    Options options;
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
            if (!value) break;
            const std::string format = TextUtil::ToLowerAscii(TextUtil::Trim(*value));
            if (format != "standard" && format != "detail") reader.Fail("Error: --format must be 'standard' or 'detail'.");
            options.Detail = format == "detail";
        } else if (reader.Is("--append") || reader.Is("--replace") || reader.Is("--overwrite")) {
            ++modes;
            options.Mode = reader.Is("--append")    ? WriteMode::Append
                           : reader.Is("--replace") ? WriteMode::Replace
                                                    : WriteMode::Overwrite;
        } else {
            reader.Fail("Error: Unknown argument " + TerminalText::Cite(reader.Current()) + ".");
        }
    }
    if (reader.Error()) {
        error = *reader.Error();
        return std::nullopt;
    }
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

std::string AutonoteCommand::FormatBlock(const Comparison& c, bool detail) {
    std::string text;
    text += kBeginMarker;
    text += "\n## AutoNote\n";
    text += "Compared  : " + TerminalText::Quote(c.SecondaryId) + " -> " + TerminalText::Quote(c.PrimaryId) +
            "\n";
    text += "Space     : " + TerminalText::Quote(c.Space) + "\n";
    text += "Added     : " + TextUtil::FormatGrouped(c.Added) + "\n";
    text += "Removed   : " + TextUtil::FormatGrouped(c.Removed) + "\n";
    text += "Changed   : " + TextUtil::FormatGrouped(c.Changed) + "\n";
    text += "Unchanged : " + TextUtil::FormatGrouped(c.Unchanged) + "\n";
    AppendKind(text, "Added", "+", c.AddedPaths, c.Added, detail);
    AppendKind(text, "Removed", "-", c.RemovedPaths, c.Removed, detail);
    AppendKind(text, "Changed", "*", c.ChangedPaths, c.Changed, detail);
    if (c.Truncated) {
        text += "\n(paths listed up to the limit of " + TextUtil::FormatGrouped(c.ListLimit) + ")\n";
    }
    text += kEndMarker;
    text += "\n";
    return text;
}

std::string AutonoteCommand::ApplyBlock(const std::optional<std::string>& existing, const std::string& block,
                                        WriteMode mode) {
    if (mode == WriteMode::Overwrite) return block;
    if (mode == WriteMode::Replace && existing) {
        if (const auto found = FindLastBlock(*existing)) {
            return existing->substr(0, found->first) + block + existing->substr(found->second);
        }
    }
    // The note's last line ended, in the block's own line-end style, before the block.
    const std::string note = existing.value_or("");
    if (note.empty() || note.back() == '\n' || note.back() == '\r') return note + block;
    return note + (block.find("\r\n") != std::string::npos ? "\r\n" : "\n") + block;
}

std::string AutonoteCommand::InLineEndsOf(const std::optional<std::string>& existing, const std::string& block) {
    if (!existing || existing->find("\r\n") == std::string::npos) return block;
    return NoteService::NormalizeToCrLf(block);
}

int AutonoteCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    std::string parseError;
    const auto options = Parse(args, parseError);
    if (!options) {
        io.err << parseError << '\n' << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    const std::string root = posix::CurrentDirectory();
    std::optional<std::string_view> spaceOption;
    if (options->Space) spaceOption = *options->Space;
    const std::string space = KavelPaths::ResolveSpaceName(root, spaceOption);

    std::string primaryId;
    std::string secondaryId;
    try {
        primaryId = SnapshotSelectorResolver::ResolveInSpace(root, space, options->Primary);
        secondaryId = SnapshotSelectorResolver::ResolveInSpace(root, space, options->Secondary);
    } catch (const std::exception& error) {
        CommandConventions::WriteError(io.err, ResourceFailure::Describe(error, "resolving the snapshots"));
        return CliExitCodeClassifier::FromException(error, ExitCodes::kFailure);
    }

    try {
        const std::string manifestPath = KavelPaths::GetManifestDbPath(root);
        if (!posix::Stat(manifestPath)) throw FileNotFoundError("manifest.db not found: " + manifestPath);
        ManifestDbReader reader(manifestPath);
        const SnapshotSide primary = ReadSide(reader, space, primaryId, token);
        const SnapshotSide secondary = ReadSide(reader, space, secondaryId, token);

        DiffOptions diffOptions;
        diffOptions.PathComparison = primary.CaseSensitive || secondary.CaseSensitive
                                         ? DiffPathComparison::Ordinal
                                         : DiffPathComparison::OrdinalIgnoreCase;
        // Left is the older state (secondary), right the primary: right-only paths were added.
        DiffResult result = DiffSnapshotFastComparer::DiffSnapshotsFast(manifestPath, secondary.Seq, primary.Seq,
                                                                        diffOptions, {}, token);
        Comparison comparison;
        comparison.Space = space;
        comparison.PrimaryId = primary.Id;
        comparison.SecondaryId = secondary.Id;
        comparison.Added = result.RightOnlyCount;
        comparison.Removed = result.LeftOnlyCount;
        comparison.Changed = result.ChangedCount;
        comparison.Unchanged = result.UnchangedCount;
        comparison.Truncated = result.Truncated;
        comparison.ListLimit = diffOptions.ListLimit;
        ManifestTreeNavigator newTrees(&reader, primary.CaseSensitive);
        ManifestTreeNavigator oldTrees(&reader, secondary.CaseSensitive);
        auto collect = [&](const IPathSink& paths, std::vector<ListedPath>& into, bool withOld, bool withNew) {
            paths.ForEach([&](const std::string& path) {
                ListedPath item{path, std::nullopt, std::nullopt};
                if (options->Detail) {
                    if (withOld) item.OldSize = FileSize(oldTrees, secondary.RootTreeHash, path, token);
                    if (withNew) item.NewSize = FileSize(newTrees, primary.RootTreeHash, path, token);
                }
                into.push_back(std::move(item));
                return true;
            });
        };
        collect(result.RightOnlyPaths(), comparison.AddedPaths, false, true);
        collect(result.LeftOnlyPaths(), comparison.RemovedPaths, true, false);
        collect(result.ChangedPaths(), comparison.ChangedPaths, true, true);
        result.Dispose();

        const std::string block = FormatBlock(comparison, options->Detail);
        const std::string notePath =
            KavelPaths::GetNotePath(KavelPaths::GetSnapshotIdPath(root, space, primary.Id));
        const NoteService notes(root);
        notes.Ensure(notePath, true, token);
        // The user's text keeps its bytes: only the generated block is written here, in the line
        // ends the note already uses.
        const std::optional<std::string> existing =
            options->Mode == WriteMode::Overwrite ? std::nullopt : notes.Read(notePath, token);
        NoteService::WriteOptions write;
        write.Text = ApplyBlock(existing, InLineEndsOf(existing, block), options->Mode);
        write.Overwrite = true;
        write.EnsureUtf8Bom = true;
        write.KeepLineEnds = true;
        notes.Write(notePath, write, token);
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
    io.out.flush();
    return ExitCodes::kSuccess;
}

} // namespace kavel::cli
