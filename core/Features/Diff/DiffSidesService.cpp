/*
 * Turns two typed tokens into sides and compares them, by tree hashes where that is possible and
 * row by row otherwise. ResolveSide makes a side from the working folder or from a completed
 * snapshot, and the other steps branch on its Kind and CaseSensitive. The caller puts the prefix
 * reading and the name comparison into the options before Compare picks the route. On the row
 * route a snapshot side streams from its manifest, while a working-folder side is hashed as its
 * stream is pulled, with progress counted on the way.
 */
#include "core/Features/Diff/DiffSidesService.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/WorkingFolder/WorkingFolderFileSource.h"
#include "core/Common/Workspace/KavelIgnoreConfig.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/SnapshotSelectorSyntax.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/TypedSnapshotPaths.h"
#include "core/Features/Diff/DiffAdapterForWorkingFolder.h"
#include "core/Features/Diff/DiffProgressThrottle.h"
#include "core/Features/Diff/DiffService.h"
#include "core/Features/Diff/DiffSnapshotFastComparer.h"
#include "core/Features/Diff/DiffSnapshotLoader.h"
#include "core/Features/Diff/DiffVariantRefResolver.h"

namespace kavel {

namespace {

// Passes every row through and reports the side's hashing counts at most every 200 ms, then once
// more and the end of hashing when the inner stream is exhausted.
DiffFileStream WithHashingProgress(DiffFileStream inner, const DiffHashingProgress& hashing, bool isLeft,
                                   CancellationToken token) {
    // The counters live on the heap because the stream's callback outlives this call; a shared
    // pointer also keeps one set of counts if the callback is copied.
    struct State {
        DiffFileStream inner;
        DiffHashingProgress hashing;
        DiffProgressThrottle throttle;
        std::int64_t entries = 0;
        std::int64_t bytes = 0;
        bool finished = false;
    };
    auto state = std::make_shared<State>();
    state->inner = std::move(inner);
    state->hashing = hashing;
    return MakeManifestRowStream<DiffFile>([state, isLeft, token]() -> std::optional<DiffFile> {
        // Once the inner stream has ended it is not pulled again, so the last report and Finish
        // are sent at most once even if a consumer keeps asking for rows.
        if (state->finished) return std::nullopt;
        std::optional<DiffFile> row = state->inner.Next();
        // The final report skips the throttle so that the last totals get through. A walk that
        // throws or is cancelled does not come here, so Finish then stays uncalled.
        if (!row) {
            state->finished = true;
            if (state->hashing.Report) state->hashing.Report(isLeft, state->entries, state->bytes);
            if (state->hashing.Finish) state->hashing.Finish(isLeft);
            return std::nullopt;
        }
        token.ThrowIfCancellationRequested();
        ++state->entries;
        // A row without a size still counts as an entry but adds no bytes.
        if (row->Size) state->bytes += *row->Size;
        if (state->throttle.TryPass(false) && state->hashing.Report) {
            state->hashing.Report(isLeft, state->entries, state->bytes);
        }
        return row;
    });
}

} // namespace

DiffSide DiffSidesService::ResolveSide(const std::string& workspaceRoot, const std::string& space,
                                       const std::string& token, const CancellationToken& cancel) {
    // Only the test for the working folder uses the trimmed text; the path lookup and the selector
    // parser below get the token as typed. A working-folder side keeps CaseSensitive at false.
    DiffSide side;
    const std::string trimmed = TextUtil::Trim(token);
    if (DiffVariantRefResolver::IsDotToken(trimmed)) {
        const std::string root = PathText::GetFullPath(workspaceRoot);
        side.Kind = DiffSideKind::WorkingFolder;
        side.WorkingFolder = std::make_shared<WorkingFolderFileSource>(root, KavelIgnoreConfig::Load(root), false);
        return side;
    }
    bool namesItem = false;
    if (!token.empty()) {
        try {
            // Lstat does not follow links, so a symbolic link whose target is gone still counts as
            // an existing item. This test comes before the manifest is looked for, so a path gets
            // its own message even in a workspace without a manifest.
            namesItem = posix::Lstat(PathText::ToFullPathIfRelative(workspaceRoot, token)).has_value();
        } catch (const std::exception&) {
            // A token that cannot be looked up as a path is read as a selector.
            namesItem = false;
        }
    }
    if (namesItem) {
        throw InvalidOperationError(
            "Path input is not supported for diff (manifest.json removed). Use '.' for working folder, or a snapshot "
            "selector (<id|@N>). Input: " +
            token);
    }
    const std::string dbPath = KavelPaths::GetManifestDbPath(workspaceRoot);
    if (!posix::Stat(dbPath)) throw FileNotFoundError("manifest.db not found: " + dbPath);
    ManifestDbReader reader(dbPath);
    const auto parsed = SnapshotSelectorSyntax::Parse(token, SnapshotSelectorSyntax::kDiff);
    if (parsed.Form == ParsedSnapshotSelector::Kind::Invalid) throw InvalidOperationError(parsed.Text);
    const ManifestSnapshotRef found = reader.ResolveSelector(space, parsed, cancel);
    const ManifestSnapshotTreeMeta meta = DiffVariantRefResolver::ReadSnapshotMeta(reader, found.Seq, cancel);
    side.CaseSensitive = meta.CaseSensitive;
    const std::optional<std::int32_t> status = meta.Status;
    // A snapshot whose status is absent passes; only a status that is present and not complete
    // stops the diff.
    if (status && !IsCompleteStatus(*status)) {
        throw InvalidOperationError("Snapshot " + TerminalText::Cite(found.SnapshotId) + " is not finalized (status=" +
                                    std::to_string(*status) + ").");
    }
    side.Kind = DiffSideKind::Snapshot;
    side.ManifestDbPath = reader.DbPath();
    side.SnapshotSeq = found.Seq;
    return side;
}

BackslashRule DiffSidesService::ReadPrefix(const std::string& workspaceRoot, const DiffSide& left,
                                           const DiffSide& right, const std::string& prefix,
                                           const CancellationToken& token) {
    // Gathers the places where '\' can be part of a name. A snapshot whose names ignore case adds
    // nothing here, so with two such snapshots the resolver gets no manifest, no seqs and no
    // folder.
    std::optional<std::string> dbPath;
    std::vector<std::int64_t> seqs;
    std::optional<std::string> workingFolder;
    for (const DiffSide* side : {&left, &right}) {
        if (side->Kind == DiffSideKind::WorkingFolder) {
            workingFolder = PathText::GetFullPath(workspaceRoot);
        } else if (side->CaseSensitive && side->ManifestDbPath) {
            dbPath = side->ManifestDbPath;
            seqs.push_back(side->SnapshotSeq);
        }
    }
    // The answer is read off the resolved text. If 'a\b' comes back unchanged, the backslash was
    // kept as part of a name; if it comes back as 'a/b', it was a separator.
    TypedSnapshotPaths typed(dbPath, std::move(seqs), workingFolder);
    // The reading keeps every '\' only where the typed text, so read, names an entry.
    return typed.Resolve(prefix, token) == prefix ? BackslashRule::NameCharacter : BackslashRule::Separator;
}

DiffPathComparison DiffSidesService::PathComparison(const DiffSide& left, const DiffSide& right) {
    const bool leftWorking = left.Kind == DiffSideKind::WorkingFolder;
    const bool rightWorking = right.Kind == DiffSideKind::WorkingFolder;
    if (!leftWorking && !rightWorking) {
        return left.CaseSensitive || right.CaseSensitive ? DiffPathComparison::Ordinal
                                                         : DiffPathComparison::OrdinalIgnoreCase;
    }
    // With one working folder, the snapshot alone decides, because the working-folder side's flag
    // was never set from the disk. A case-sensitive snapshot on the right of a working folder
    // gives Ordinal.
    const DiffSide& snapshot = leftWorking ? right : left;
    return snapshot.CaseSensitive ? DiffPathComparison::Ordinal : DiffPathComparison::OrdinalIgnoreCase;
}

// These conditions must stay at least as strict as the checks in DiffSnapshotsFast, which throws
// on options it cannot serve instead of falling back to the tree diff.
bool DiffSidesService::CanUseFastSnapshotDiff(const DiffSide& left, const DiffSide& right,
                                              const DiffOptions& options) {
    if (left.Kind != DiffSideKind::Snapshot || right.Kind != DiffSideKind::Snapshot) return false;
    // The paths are compared as text, so two spellings of one file count as two manifests and take
    // the tree diff.
    if (!left.ManifestDbPath || !right.ManifestDbPath || TextUtil::IsBlank(*left.ManifestDbPath) ||
        *left.ManifestDbPath != *right.ManifestDbPath) {
        return false;
    }
    if (options.PathPrefix && !options.PathPrefix->empty()) return false;
    if (options.Detail) return false;
    // A negative limit matters only when lists are wanted; a counts-only diff with limit -1 can
    // still be fast.
    if (options.IncludeLists && options.ListLimit < 0) return false;
    // Auto is turned down here although the fast comparer could settle it, so a caller has to set
    // PathComparison's answer first to get the fast route.
    if (options.PathComparison == DiffPathComparison::Auto) return false;
    if (options.PathComparison == DiffPathComparison::OrdinalIgnoreCase && (left.CaseSensitive || right.CaseSensitive)) {
        return false;
    }
    return true;
}

DiffResult DiffSidesService::Compare(const DiffSide& left, const DiffSide& right, const DiffOptions& options,
                                     int parallelism, const DiffProgressSink& progress,
                                     const DiffHashingProgress& hashing, const CancellationToken& token) {
    if (CanUseFastSnapshotDiff(left, right, options)) {
        return DiffSnapshotFastComparer::DiffSnapshotsFast(*left.ManifestDbPath, left.SnapshotSeq, right.SnapshotSeq,
                                                           options, progress, token);
    }
    // Captures by reference, which holds because both streams are made and consumed before Compare
    // returns. A snapshot side must have its ManifestDbPath set, as ResolveSide does.
    auto toDiffSeq = [&](const DiffSide& side, bool isLeft) -> DiffFileStream {
        if (side.Kind == DiffSideKind::WorkingFolder) {
            return WithHashingProgress(
                DiffAdapterForWorkingFolder::ToDiffFiles(side.WorkingFolder, std::make_shared<Blake3HashCalculator>(),
                                                         parallelism, options, token),
                hashing, isLeft, token);
        }
        return DiffSnapshotLoader::LoadAsDiffFiles(*side.ManifestDbPath, side.SnapshotSeq, side.CaseSensitive, options,
                                                   token);
    };
    // C++ does not fix which of the two streams is created first, so making one must not depend on
    // the other.
    return DiffService().Diff(toDiffSeq(left, true), toDiffSeq(right, false), options, progress, token);
}

} // namespace kavel
