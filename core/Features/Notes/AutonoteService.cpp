// Steps of one autonote (Write):
//   1. Read both snapshots' rows; compare them with the fast snapshot comparison, the secondary as
//      the older (left) side, names compared case-sensitively when either side is.
//   2. Collect the paths of each kind, with their file sizes from the trees in the detail format.
//   3. Format the block, make the note when missing, and write the block into it by the mode.

#include "core/Features/Notes/AutonoteService.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestTreeNavigator.h"
#include "core/Features/Diff/DiffOptions.h"
#include "core/Features/Diff/DiffSnapshotFastComparer.h"
#include "core/Features/Notes/NoteService.h"

namespace kavel {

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
        throw InvalidOperationError(ManifestDbReader::SnapshotNotFoundMessage(id, space));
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

} // namespace

AutonoteComparison AutonoteService::Compare(const AutonoteRequest& request, const CancellationToken& token) {
    const bool detail = request.Format == AutonoteFormat::Detail;
    const std::string manifestPath = KavelPaths::GetManifestDbPath(request.Root);
    if (!posix::Stat(manifestPath)) throw FileNotFoundError("manifest.db not found: " + manifestPath);
    ManifestDbReader reader(manifestPath);
    const SnapshotSide primary = ReadSide(reader, request.Space, request.PrimaryId, token);
    const SnapshotSide secondary = ReadSide(reader, request.Space, request.SecondaryId, token);

    DiffOptions diffOptions;
    diffOptions.PathComparison = primary.CaseSensitive || secondary.CaseSensitive
                                     ? DiffPathComparison::Ordinal
                                     : DiffPathComparison::OrdinalIgnoreCase;
    // Left is the older state (secondary), right the primary: right-only paths were added.
    DiffResult result = DiffSnapshotFastComparer::DiffSnapshotsFast(manifestPath, secondary.Seq, primary.Seq,
                                                                    diffOptions, {}, token);
    AutonoteComparison comparison;
    comparison.Space = request.Space;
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
    auto collect = [&](const IPathSink& paths, std::vector<AutonoteComparison::ListedPath>& into, bool withOld,
                       bool withNew) {
        paths.ForEach([&](const std::string& path) {
            AutonoteComparison::ListedPath item{path, std::nullopt, std::nullopt};
            if (detail) {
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
    return comparison;
}

void AutonoteService::Write(const AutonoteRequest& request, const CancellationToken& token) {
    const AutonoteComparison comparison = Compare(request, token);
    const std::string block = AutonoteBlock::Format(comparison, request.Format);
    const std::string notePath =
        KavelPaths::GetNotePath(KavelPaths::GetSnapshotIdPath(request.Root, request.Space, comparison.PrimaryId));
    const NoteService notes(request.Root);
    notes.Ensure(notePath, true, token);
    // The user's text keeps its bytes: only the generated block is written here, in the line
    // ends the note already uses.
    const std::optional<std::string> existing =
        request.Mode == AutonoteWriteMode::Overwrite ? std::nullopt : notes.Read(notePath, token);
    NoteService::WriteOptions write;
    write.Text = AutonoteBlock::Apply(existing, AutonoteBlock::InLineEndsOf(existing, block), request.Mode);
    write.Overwrite = true;
    write.EnsureUtf8Bom = true;
    write.KeepLineEnds = true;
    notes.Write(notePath, write, token);
}

} // namespace kavel
