/*
 * Saves only the chosen folders and files of a workspace and grafts them onto an existing base
 * snapshot. Run checks the base, reduces the scopes and sorts them into entries to scan and paths
 * to delete, all before the first chunk is written. The scans then feed the snapshot writer, the
 * overlay builder turns their results into new trees, and the totals are derived from the base
 * totals by subtracting old entries and adding new ones. The root tree hash reaches the writer
 * last, just before the totals and completion. If anything fails after scanning has begun, the
 * chunk files created by this run are handed to the cleanup.
 */
#include "core/Features/Save/ScopedSaveService.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/NestedWorkspaceGuard.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/WorkingFolder/WorkingFolderFileSource.h"
#include "core/Common/Workspace/KavelIgnoreConfig.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/ScopedLogicalPath.h"
#include "core/Common/Workspace/SnapshotSelectorSyntax.h"
#include "core/Features/Cas/FastCdcChunker.h"
#include "core/Features/Cas/IHashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSnapshotWriter.h"
#include "core/Features/Cas/ManifestDb/ManifestTreeNavigator.h"
#include "core/Features/Cas/ManifestDb/TypedSnapshotPaths.h"
#include "core/Features/Save/MissingScopePathsError.h"
#include "core/Features/Save/SaveService.h"
#include "core/Features/Save/ScopedSaveScanner.h"

namespace kavel {

namespace {


// Ids of the chunk files the scans created; filled from any worker.
class CreatedChunkQueue {
public:
    // Called through the scanner's callback from worker threads, hence the lock. Blank ids are
    // dropped because they name no chunk file to clean up.
    void Add(const std::string& id) {
        if (TextUtil::IsBlank(id)) return;
        std::lock_guard lock(m_mutex);
        m_ids.push_back(id);
    }
    // Moves the list out, so it is meant to be called once; Run does so in its catch block.
    std::vector<std::string> Take() {
        std::lock_guard lock(m_mutex);
        return std::move(m_ids);
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_ids;
};

// Old totals of one path of the base tree: a file counts itself and its length, a folder itself
// and everything under it, a link itself.
TreeStats OldEntryStats(ManifestTreeNavigator& navigator, const std::string& rootHash, const std::string& path,
                        const CancellationToken& token) {
    // A path the base does not hold counts as zero, so subtracting it for a brand-new entry
    // changes nothing.
    if (path.empty()) return {};
    auto entry = navigator.TryGetEntry(rootHash, path, token);
    if (!entry) return {};
    switch (entry->Kind) {
        case TreeEntryKind::File:
            return {1, 0, 0, entry->I1};
        case TreeEntryKind::Directory: {
            auto stats = navigator.ComputeStatsUnderTree(entry->A, token);
            // The computed totals cover what lies under the folder, so the folder itself is added.
            // A folder with 3 files of 30 bytes in all gives 3 files, 1 folder, 0 links and 30
            // bytes.
            stats.Dirs += 1;
            return stats;
        }
        case TreeEntryKind::Symlink:
            return {0, 0, 1, 0};
        default:
            return {};
    }
}

// Refuses a normalised scope that the full save would not store under its name.
void ThrowIfScopeNotSavable(const std::string& workspaceRootFull, const std::string& path) {
    // The full save skips such a name; stored here it would come back under another name.
    if (!TextUtil::IsValidUtf8(path)) {
        throw InvalidOperationError("Scoped path is not valid UTF-8, so it cannot be saved: '" + path + "'");
    }
    // The first test catches the workspace's own internal folder by its leading segment; the guard
    // is asked about the rest. Both lead to the same refusal.
    if (ScopedSaveService::IsInternalKavelPath(path) || NestedWorkspaceGuard(workspaceRootFull).Covers(path)) {
        throw InvalidOperationError("Scoped path is under .kavel and is not allowed: '" + path + "'");
    }
}

// A scope missing from the working folder deletes what the base holds at its path. Where the base
// holds nothing there either, the save has nothing to do for it: every such path is named, one a
// line, and nothing is saved.
void ThrowIfDeletingNothing(ManifestDbReader& reader, const ManifestSnapshotBaseRow& row,
                            const std::vector<TreeOverlayBuilder::PathDelete>& deletes, const CancellationToken& token) {
    // The root tree hash is dereferenced below, so the caller must have checked that the base has
    // one. Run calls this before any scan, so a refusal leaves no chunks behind.
    ManifestTreeNavigator navigator(&reader, row.CaseSensitive);
    std::vector<std::string> lines;
    for (const auto& remove : deletes) {
        if (navigator.TryGetEntry(*row.RootTreeHash, remove.LogicalPath, token)) continue;
        lines.push_back(TerminalText::Cite(remove.LogicalPath) +
                        " is neither in the working folder nor in the base snapshot.");
    }
    if (!lines.empty()) throw MissingScopePathsError(std::move(lines));
}

} // namespace

// Resolves the typed scopes and drops those another scope already covers. Folders "docs/api",
// "docs", "src" and "docs" lose the duplicate, sort to "src", "docs", "docs/api", and end as "src"
// and "docs". A file "docs/a.txt" is then dropped, while "readme" stays. Folders come back in
// sorted order, files in the order typed.
std::pair<std::vector<std::string>, std::vector<std::string>> ScopedSaveService::NormalizeAndReduceScopes(
    const std::vector<std::string>& folders, const std::vector<std::string>& files, TypedSnapshotPaths& typed,
    const CancellationToken& token) {
    std::vector<std::string> normalized;
    std::set<std::string> seen;
    for (const auto& folder : folders) {
        auto path = typed.ResolveNormalized(folder, false, token);
        if (seen.insert(path).second) normalized.push_back(std::move(path));
    }
    // A parent path is always shorter than a path inside it, so after this sort every possible
    // parent has been kept before its children are tested. One pass is then enough. Equal lengths
    // fall back to text order, which makes the result independent of the typed order.
    std::stable_sort(normalized.begin(), normalized.end(), [](const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    });
    std::vector<std::string> keptFolders;
    for (auto& folder : normalized) {
        const bool inside = std::any_of(keptFolders.begin(), keptFolders.end(), [&](const std::string& kept) {
            return ScopedLogicalPath::IsUnderDirectory(folder, kept, StringComparison::Ordinal);
        });
        if (!inside) keptFolders.push_back(std::move(folder));
    }
    std::vector<std::string> keptFiles;
    std::set<std::string> seenFiles;
    for (const auto& file : files) {
        auto path = typed.ResolveNormalized(file, false, token);
        // The scan or deletion of a kept folder handles this file already. Keeping it as well
        // would count it twice in the snapshot totals.
        const bool inside = std::any_of(keptFolders.begin(), keptFolders.end(), [&](const std::string& kept) {
            return ScopedLogicalPath::IsUnderDirectory(path, kept, StringComparison::Ordinal);
        });
        if (inside) continue;
        if (seenFiles.insert(path).second) keptFiles.push_back(std::move(path));
    }
    return {std::move(keptFolders), std::move(keptFiles)};
}

// Looks at the first segment only and compares it whole, ignoring empty segments from doubled or
// leading slashes. The same name deeper in the path does not match here.
bool ScopedSaveService::IsInternalKavelPath(const std::string& path) {
    if (TextUtil::IsBlank(path)) return false;
    const auto segments = TextUtil::Split(path, '/', TextUtil::SplitOptions::RemoveEmpty);
    return !segments.empty() && segments.front() == KavelPaths::kKavelFolderName;
}

// Turns a logical scope path into its physical path, and refuses one that leaves the workspace or
// passes through a link. The last segment is not tested, so the returned path may itself be a link
// or not exist; the caller looks at that.
std::string ScopedSaveService::CombineUnderWorkspace(const std::string& workspaceRootFull, const std::string& logicalPath) {
    if (TextUtil::IsBlank(workspaceRootFull)) {
        throw ArgumentError("Value cannot be null or whitespace.", "workspaceRootFull");
    }
    const std::string rootFull = PathText::GetFullPath(workspaceRootFull);
    const std::string combined = PathText::GetFullPath(PathText::Combine(rootFull, logicalPath));
    // The slash at the end matters: without it "/work2/x" would pass as lying inside "/work". A
    // root of "/" already ends with one and must not get a second.
    const std::string prefix = rootFull.ends_with('/') ? rootFull : rootFull + "/";
    if (combined != rootFull && !combined.starts_with(prefix)) {
        throw InvalidOperationError("Scoped path escapes workspace root. root='" + rootFull + "', path='" +
                                    logicalPath + "', combined='" + combined + "'");
    }
    // Every folder on the way must be a real folder of the workspace: a link there is never
    // followed (it could lead the save, and later a restore, anywhere); the link itself can be saved.
    const std::string relative = combined == rootFull ? std::string() : combined.substr(prefix.size());
    const auto segments = TextUtil::Split(relative, '/', TextUtil::SplitOptions::RemoveEmpty);
    std::string current = rootFull;
    std::string link;
    // Stops before the last segment, because a link may be saved as an entry though never walked
    // through. For "a/b/c" the folders "a" and "a/b" are tested; a path of one segment tests
    // nothing.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        current = PathText::Combine(current, segments[i]);
        link += (link.empty() ? "" : "/") + segments[i];
        auto status = posix::Lstat(current);
        // Below a missing folder there can be no link to follow, so the walk ends without an
        // error. The caller's own look at the path then decides what becomes of the scope.
        if (!status) break;
        if (status->kind == posix::FileKind::Symlink) {
            throw InvalidOperationError("Scoped path goes through the symbolic link " + TerminalText::Cite(link) +
                                        ", which a save does not follow: " + TerminalText::Cite(logicalPath));
        }
        if (status->kind != posix::FileKind::Directory) break;
    }
    return combined;
}

ManifestSnapshotRef ScopedSaveService::ResolveBase(const std::string& manifestPath, const std::string& space,
                                            const std::optional<std::string>& baseSpec,
                                            const CancellationToken& token) {
    // Checked before the reader is made, so that a workspace without a manifest gets the message
    // about missing snapshots.
    if (!posix::Stat(manifestPath)) throw InvalidOperationError("No snapshots found for space '" + space + "'.");
    ManifestDbReader reader(manifestPath);
    return ResolveBaseSnapshot(reader, space, baseSpec, token);
}

ManifestSnapshotRef ScopedSaveService::ResolveBaseSnapshot(ManifestDbReader& reader, const std::string& space,
                                                    const std::optional<std::string>& baseSpec,
                                                    const CancellationToken& token) {
    // No base given, or a blank one, means the latest snapshot of the space. Anything else must
    // parse; for an invalid selector the parser's text is the error message.
    if (!baseSpec || TextUtil::IsBlank(*baseSpec)) return reader.ResolveLatestSnapshot(space, 0, token);
    const auto parsed = SnapshotSelectorSyntax::Parse(*baseSpec, SnapshotSelectorSyntax::kScopedSave);
    if (parsed.Form == ParsedSnapshotSelector::Kind::Invalid) throw InvalidOperationError(parsed.Text);
    return reader.ResolveSelector(space, parsed, token);
}

// Works out the new totals from the stored base totals, without walking the untouched parts of the
// tree. Each touched path has its old totals subtracted and its new ones added. If the base has 10
// files of 100 bytes and a 5-byte file is saved again with 8 bytes, the result is 10 files and 103
// bytes.
TreeStats ScopedSaveService::ComputeScopedSnapshotStats(ManifestDbReader& reader, const ManifestSnapshotBaseRow& row,
                                                 const std::map<std::string, TreeStats>& newDirStats,
                                                 const std::map<std::string, TreeStats>& newEntryStats,
                                                 const std::vector<TreeOverlayBuilder::PathDelete>& deletes,
                                                 const CancellationToken& token) {
    TreeStats total{row.FileCount, row.DirCount, row.SymlinkCount, row.TotalBytes};
    if (!row.RootTreeHash || TextUtil::IsBlank(*row.RootTreeHash)) return total;
    const std::string& rootHash = *row.RootTreeHash;
    ManifestTreeNavigator navigator(&reader, row.CaseSensitive);

    // Relies on no saved folder lying inside another, which NormalizeAndReduceScopes ensures;
    // otherwise the inner folder's old totals would be subtracted twice.
    for (const auto& [path, stats] : newDirStats) {
        total = total.Sub(OldEntryStats(navigator, rootHash, path, token)).Add(stats);
    }
    // The old entry may be of another kind. When a link takes the place of a folder holding 3
    // files of 30 bytes, the totals lose 3 files, 1 folder and 30 bytes and gain 1 link.
    for (const auto& [path, stats] : newEntryStats) {
        total = total.Sub(OldEntryStats(navigator, rootHash, path, token)).Add(stats);
    }
    std::set<std::string> deleted;
    for (const auto& remove : deletes) deleted.insert(remove.LogicalPath);
    // A path inside another touched path went with it: its totals are in that path's already.
    auto insideTouched = [&](const std::string& path) {
        // Tries each parent from the nearest up: for "a/b/c" first "a/b", then "a". The test for a
        // slash above position 0 keeps the next search from starting at a wrapped-around index.
        for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
            const std::string up = path.substr(0, slash);
            if (deleted.count(up) || newDirStats.count(up) || newEntryStats.count(up)) return true;
        }
        return false;
    };
    for (const auto& path : deleted) {
        // A path that was also saved has had its old totals subtracted above, and one inside
        // another touched path went with that path. Only the remaining deletions are subtracted
        // here.
        if (newDirStats.count(path) || newEntryStats.count(path) || insideTouched(path)) continue;
        total = total.Sub(OldEntryStats(navigator, rootHash, path, token));
    }

    // Folders the overlay creates on the way to a new entry count as folders of the new snapshot;
    // a file or link the base had at such a name is replaced by the folder.
    std::set<std::string> ancestors;
    // Collects the parents of a path and stops at the first one already known, since that one's
    // parents were collected with it. After "a/b/c" has added "a/b" and "a", the path "a/b/d"
    // stops at once.
    auto collect = [&](const std::string& path) {
        std::string current = path;
        while (true) {
            const auto slash = current.rfind('/');
            if (slash == std::string::npos) break;
            current.resize(slash);
            if (!ancestors.insert(current).second) break;
        }
    };
    for (const auto& item : newDirStats) collect(item.first);
    for (const auto& item : newEntryStats) collect(item.first);
    for (const auto& folder : ancestors) {
        if (newDirStats.count(folder) || newEntryStats.count(folder) || deleted.count(folder)) continue;
        auto entry = navigator.TryGetEntry(rootHash, folder, token);
        // A parent that is already a folder in the base is counted in its totals, so only new ones
        // go on.
        if (entry && entry->Kind == TreeEntryKind::Directory) continue;
        // If the base had a 7-byte file "a" and "a/b" is saved now, the totals lose 1 file and 7
        // bytes here and gain the folder "a" on the next line.
        if (entry) total = total.Sub(OldEntryStats(navigator, rootHash, folder, token));
        total.Dirs += 1;
    }

    // The starting totals are stored numbers, while the subtracted ones are computed from the
    // trees. Should the two disagree, no negative count is written.
    total.Files = std::max<std::int64_t>(total.Files, 0);
    total.Dirs = std::max<std::int64_t>(total.Dirs, 0);
    total.Symlinks = std::max<std::int64_t>(total.Symlinks, 0);
    total.Bytes = std::max<std::int64_t>(total.Bytes, 0);
    return total;
}

// Runs the whole scoped save in a fixed order: check the base, classify every scope, scan,
// overlay, total, complete. A scope refused during classification stops the save before the writer
// is used.
ScopedSaveResult ScopedSaveService::Run(const ScopedSaveRequest& request, const CancellationToken& token) {
    ManifestDbReader reader(request.ManifestPath);
    const ManifestSnapshotRef& base = request.Base;
    const auto row = reader.ReadSnapshotBaseRow(base.Seq, token);
    if (!row) throw InvalidOperationError("Base snapshot row not found. seq=" + std::to_string(base.Seq));
    // The hash is dereferenced from here on for reading typed paths, looking up deletions, the
    // overlay and the totals, so a base without one cannot be used.
    if (!row->RootTreeHash || TextUtil::IsBlank(*row->RootTreeHash)) {
        throw InvalidOperationError("Base snapshot '" + base.SnapshotId + "' has no root_tree_hash.");
    }
    {
        // This system writes is_windows 0 and case_sensitive 1. A database without the flag
        // columns cannot say which platform wrote the base, so it is refused.
        auto connection = reader.OpenConnection(token);
        const auto schema = reader.EnsureSchema(connection, token);
        if (row->IsWindows || !schema.SnapshotsHasIsWindows) {
            throw InvalidOperationError("Base snapshot OS mismatch. base.is_windows=" +
                                        std::string(row->IsWindows ? "1" : "0") + " current.is_windows=0");
        }
        // The scopes are compared with exact case when they are reduced, which would not fit a
        // base whose names match regardless of case.
        if (!row->CaseSensitive) throw InvalidOperationError("Base snapshot case_sensitive mismatch with current runtime.");
    }

    const std::string rootFull = PathText::GetFullPath(request.Root);
    // A typed '\' is read against the working folder and the base, which the scopes graft onto.
    TypedSnapshotPaths typed(reader, *row->RootTreeHash, row->CaseSensitive, rootFull);
    // From here on no folder lies inside another and no file inside a kept folder; the scans and
    // the totals depend on that.
    const auto [folders, files] = NormalizeAndReduceScopes(request.ScopeDirs, request.ScopeFiles, typed, token);
    auto ignore = KavelIgnoreConfig::Load(rootFull);
    std::vector<std::string> scanFolders;
    std::vector<std::string> scanFiles;
    std::vector<TreeOverlayBuilder::PathDelete> deletes;
    for (const auto& folder : folders) {
        // The path is checked by name first, then against the ignore rules, and only then on disk.
        // An ignored folder is therefore refused even when it no longer exists.
        ThrowIfScopeNotSavable(rootFull, folder);
        if (ignore->IsIgnored(folder, IgnorePathKind::Directory)) {
            throw InvalidOperationError("Scoped directory is ignored by kavelignore: '" + folder + "'");
        }
        const std::string physical = CombineUnderWorkspace(rootFull, folder);
        // Lstat reports a link as a link, so a link to a folder gets its own message and is not
        // scanned as the folder it points to.
        const auto status = posix::Lstat(physical);
        if (status && status->kind == posix::FileKind::Directory) {
            scanFolders.push_back(folder);
        } else if (status && status->kind == posix::FileKind::Regular) {
            throw InvalidOperationError("Scoped directory path points to a file. Use --file instead: '" + folder + "'");
        } else if (status && status->kind == posix::FileKind::Symlink) {
            throw InvalidOperationError("Scoped directory path points to a symbolic link. Use --file instead: '" +
                                        folder + "'");
        } else if (status) {
            throw InvalidOperationError("Scoped directory path points to an unsupported special file: '" + folder + "'");
        } else {
            // A missing folder is no error at this point: it becomes a deletion from the base,
            // provided the base holds something there, which is checked after both loops.
            deletes.push_back({folder});
        }
    }
    for (const auto& file : files) {
        ThrowIfScopeNotSavable(rootFull, file);
        const std::string physical = CombineUnderWorkspace(rootFull, file);
        const auto entry = WorkingFolderFileSource::ProbeSingleEntry(file, physical);
        // A missing file becomes a deletion before the ignore rules are asked, so a file that is
        // ignored by now can still be removed from the snapshot.
        if (!entry) {
            deletes.push_back({file});
            continue;
        }
        const bool asDirectory = entry->Kind == WorkingFolderEntryKind::RealDirectory ||
                                 entry->Kind == WorkingFolderEntryKind::SymlinkDirectory;
        if (ignore->IsIgnored(file, asDirectory ? IgnorePathKind::Directory : IgnorePathKind::File)) {
            throw InvalidOperationError("Scoped file is ignored by kavelignore: '" + file + "'");
        }
        if (entry->Kind == WorkingFolderEntryKind::RealDirectory) {
            throw InvalidOperationError("Scoped file path points to a directory. Use --dir instead: '" + file + "'");
        }
        // Must come before the general special-file test below, which would also match and hide
        // the actual reason.
        if (entry->Kind == WorkingFolderEntryKind::SpecialFile &&
            entry->SpecialKind == WorkingFolderEntry::kInvalidUtf8LinkTarget) {
            throw InvalidOperationError("Scoped file is a symbolic link whose target is not valid UTF-8, so it cannot "
                                        "be saved: '" + file + "'");
        }
        if (entry->Kind == WorkingFolderEntryKind::SpecialFile) {
            throw InvalidOperationError("Scoped file path points to an unsupported special file: '" + file + "'");
        }
        // Links of every kind get here as well as regular files and hard links; the scanner tells
        // them apart again.
        scanFiles.push_back(file);
    }
    // Needs the complete list of deletions, so it follows both loops, yet comes before the first
    // scan.
    ThrowIfDeletingNothing(reader, *row, deletes, token);

    // Declared outside the try block so that the catch block can still reach the ids.
    CreatedChunkQueue created;
    auto onChunkCreated = [&created](const std::string& id) { created.Add(id); };
    ScopedSaveScanner scanner(request.Cache, request.ChunkStore, request.HashCalculator);
    std::vector<TreeOverlayBuilder::DirReplace> replacements;
    std::vector<TreeOverlayBuilder::FileUpsert> fileUpserts;
    std::vector<TreeOverlayBuilder::SymlinkUpsert> linkUpserts;
    std::map<std::string, TreeStats> newDirStats;
    std::map<std::string, TreeStats> newEntryStats;
    try {
        // Folders are scanned one after another into the same writer; the parallelism applies
        // within each scan. The 0 fills the compression level, which the scanner does not use.
        for (const auto& folder : scanFolders) {
            const auto result = scanner.ScanDirectory(
                request.Root, folder, request.Writer, FastCdcChunker::kSaveAvgSize, FastCdcChunker::kSaveMinSize,
                FastCdcChunker::kSaveMaxSize, 0, request.Parallelism, request.Progress, token, request.SkippedLine,
                request.Full, onChunkCreated);
            replacements.push_back({result.LogicalDirPath, result.TreeHash});
            // The folder count includes the folder itself, just as the old totals do, so saving an
            // unchanged folder again leaves the snapshot totals as they were.
            newDirStats[result.LogicalDirPath] = {result.TotalFiles, result.TotalDirs, result.TotalSymlinks,
                                                  result.TotalBytes};
        }
        for (const auto& file : scanFiles) {
            const auto result = scanner.ScanSingleEntry(
                request.Root, file, request.Writer, FastCdcChunker::kSaveAvgSize, FastCdcChunker::kSaveMinSize,
                FastCdcChunker::kSaveMaxSize, 0, request.Progress, token, request.Full, onChunkCreated);
            switch (result.Kind) {
                case WorkingFolderEntryKind::RegularFile:
                case WorkingFolderEntryKind::Hardlink:
                    if (!result.ContentHash || TextUtil::IsBlank(*result.ContentHash)) {
                        throw InvalidOperationError("ContentHash is required for regular file upsert: '" + file + "'");
                    }
                    // Size and time are those of the content actually stored, and the same size
                    // goes into the totals, so entry and totals agree.
                    fileUpserts.push_back({result.LogicalPath, *result.ContentHash, result.Bytes,
                                           result.LastWriteUtcTicks});
                    newEntryStats[result.LogicalPath] = {1, 0, 0, result.Bytes};
                    break;
                case WorkingFolderEntryKind::SymlinkFile:
                case WorkingFolderEntryKind::SymlinkDirectory:
                case WorkingFolderEntryKind::SymlinkUnknown:
                    linkUpserts.push_back({result.LogicalPath, result.LinkKind.value_or("unknown"),
                                           result.LinkTarget.value_or(std::string())});
                    newEntryStats[result.LogicalPath] = {0, 0, 1, 0};
                    break;
                default:
                    throw InvalidOperationError(std::string("Unsupported scoped single-entry kind '") +
                                                ToString(result.Kind) + "' for '" + file + "'.");
            }
        }

        const IHashCalculator* calculator = request.HashCalculator;
        // The lambda copies the pointer, so it does not depend on the local variable; each call
        // makes a new hasher.
        TreeOverlayBuilder overlay(&reader, [calculator] { return calculator->CreateIncrementalHasher(); });
        auto result = overlay.Apply(*row->RootTreeHash, replacements, fileUpserts, linkUpserts, deletes,
                                    row->CaseSensitive, token);
        // The trees go to the writer before the root hash that leads to them. Each payload is
        // moved out, so the result's trees must not be read afterwards.
        for (auto& tree : result.NewTrees) request.Writer->AddTree(tree.TreeHash, std::move(tree.Payload));
        // The old entries are looked up in the base tree, not in the new one, so the deletions
        // must still name paths as the base knows them.
        const auto stats =
            ComputeScopedSnapshotStats(reader, *row, newDirStats, newEntryStats, deletes, token);
        // The last cancellation check before the root hash is handed over; up to here a cancelled
        // run leaves the writer without one.
        token.ThrowIfCancellationRequested();
        // Only now: a writer holding a root tree hash completes its snapshot.
        if (!TextUtil::IsBlank(result.NewRootTreeHash)) request.Writer->SetRootTreeHash(result.NewRootTreeHash);
        request.Writer->SetSnapshotStats(stats.Files, stats.Dirs, stats.Symlinks, stats.Bytes);
        request.Writer->Complete(token);
    } catch (...) {
        // Only chunks reported as created by these scans are listed, so chunks that were in the
        // store before are not handed to the cleanup. It runs before either rethrow, so both ways
        // out are covered.
        SaveService::TryCleanupCreatedChunks(request.CasRoot, created.Take());
        // When the writer failed, its own error is the cause.
        if (auto failure = request.Writer->Failure()) std::rethrow_exception(failure);
        throw;
    }

    ScopedSaveResult saved;
    saved.Base = base;
    // Counts the reduced scopes, whether saved or deleted. With two kept folders of which one is
    // missing on disk, this is 2, while one path goes to the saved folders and one to the deleted
    // paths.
    saved.ScopeDirs = folders.size();
    saved.ScopeFiles = files.size();
    saved.SavedDirs = std::move(scanFolders);
    saved.SavedFiles = std::move(scanFiles);
    for (const auto& remove : deletes) saved.Deleted.push_back(remove.LogicalPath);
    return saved;
}

} // namespace kavel
