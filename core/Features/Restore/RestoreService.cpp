#include "core/Features/Restore/RestoreService.h"

#include <set>

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/KavelSnapshotIdGenerator.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"
#include "core/Features/Extract/ExtractExecutor.h"
#include "core/Features/Extract/ExtractPipeline.h"
#include "core/Features/Extract/ExtractService.h"
#include "core/Features/Restore/RestoreIncludePaths.h"
#include "core/Features/Restore/RestoreMovedStore.h"
#include "core/Features/Restore/RestorePathOps.h"

namespace kavel {

namespace {

constexpr const char* kStashFolder = "restore-stash";
constexpr const char* kJournalFolder = "restore-moved";
constexpr const char* kJournalFileName = "moved.sqlite";

// What one run places in the working folder, and how it gets things out of the way.
class RestorePlacer {
public:
    RestorePlacer(std::string root, std::string stashRoot, RestoreMovedStore& journal)
        : m_root(std::move(root)), m_stashRoot(std::move(stashRoot)), m_journal(journal) {}

    // Step 2: a folder of the snapshot.
    void PlaceFolder(const std::string& relativePath) {
        if (relativePath.empty()) return;
        auto segments = Split(relativePath);
        EnsureAncestors(segments);
        PlaceOneFolder(ExtractExecutor::BuildTargetPath(m_root, relativePath), relativePath);
    }

    // Steps 3 and 4: frees the path of a file or link of the snapshot and records that the run
    // creates it.
    std::string PrepareLeaf(const std::string& relativePath) {
        auto segments = Split(relativePath);
        if (segments.empty()) throw InvalidDataError("Invalid relative path (empty) in the snapshot.");
        EnsureAncestors(segments);
        const std::string target = ExtractExecutor::BuildTargetPath(m_root, relativePath);
        auto status = posix::Lstat(target);
        if (status && status->kind == posix::FileKind::Directory) {
            throw InvalidOperationError("Cannot restore '" + relativePath + "' because a real directory exists at '" +
                                        target + "'.");
        }
        if (status) Stash(target, relativePath);
        m_journal.Add(RestoreMovedItem{target, "", false});
        return target;
    }

private:
    // The checked segments of a snapshot path. A save never records the metadata folder, so a path
    // into it can only come from a damaged tree and must not overwrite the store.
    static std::vector<std::string> Split(const std::string& relativePath) {
        auto segments = ExtractExecutor::SplitRelativePath(relativePath);
        if (!segments.empty() && segments.front() == KavelPaths::kKavelFolderName) {
            throw InvalidDataError("Invalid relative path (inside the workspace's metadata folder): '" +
                                   relativePath + "'.");
        }
        return segments;
    }

    // Every folder above the item must be a real folder: missing ones are created, anything else
    // (a link, a file) is stashed and replaced. The last checked parent is remembered, since a
    // tree's files arrive folder by folder.
    void EnsureAncestors(const std::vector<std::string>& segments) {
        if (segments.size() < 2) return;
        std::string path = m_root;
        std::string relative;
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            path += '/';
            path += segments[i];
            if (!relative.empty()) relative += '/';
            relative += segments[i];
        }
        if (path == m_lastCheckedParent) return;
        path = m_root;
        relative.clear();
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            path += '/';
            path += segments[i];
            if (!relative.empty()) relative += '/';
            relative += segments[i];
            PlaceOneFolder(path, relative);
        }
        m_lastCheckedParent = path;
    }

    void PlaceOneFolder(const std::string& target, const std::string& relativePath) {
        auto status = posix::Lstat(target);
        if (status && status->kind == posix::FileKind::Directory) return;  // merged into
        if (status) Stash(target, relativePath);
        m_journal.Add(RestoreMovedItem{target, "", true});
        if (!posix::MakeDirectory(target)) {
            auto again = posix::Lstat(target);
            if (!again || again->kind != posix::FileKind::Directory) {
                throw IoError("Cannot create folder '" + target + "' because something else appeared there.");
            }
        }
    }

    void Stash(const std::string& target, const std::string& relativePath) {
        const std::string stashPath = m_stashRoot + "/" + relativePath;
        try {
            // Files arrive folder by folder: the parent made for the previous one usually serves.
            const std::string parent = KavelPaths::GetDirectoryName(stashPath);
            if (parent != m_lastStashParent) {
                posix::MakeDirectories(parent);
                m_lastStashParent = parent;
            }
            if (RestoreStashOps::TryMovePathToStash(target, stashPath, m_journal)) return;
        } catch (const DirectoryNotFoundError&) {
            m_lastStashParent.clear();
        } catch (const IoError&) {
            // A stashed file holds the name of a folder on the way: fall through to a flat name.
            m_lastStashParent.clear();
        }
        // The mirrored place is taken (an earlier stashed item holds the name): use a flat one.
        posix::MakeDirectories(m_stashRoot + "/.more");
        while (true) {
            const std::string flat = m_stashRoot + "/.more/" + std::to_string(++m_collisions);
            if (RestoreStashOps::TryMovePathToStash(target, flat, m_journal)) return;
        }
    }

    std::string m_root;
    std::string m_stashRoot;
    RestoreMovedStore& m_journal;
    std::string m_lastCheckedParent;
    std::string m_lastStashParent;
    std::uint64_t m_collisions = 0;
};

// Undoes a failed run from its journal, newest record first. Stops at the first item that cannot be
// moved back (the stash then keeps it and everything older) and throws that error.
void RollBack(RestoreMovedStore& journal) {
    std::exception_ptr putBackError;
    journal.ForEachReverse([&](const RestoreMovedItem& item) {
        if (putBackError) return;
        if (item.IsCreated()) {
            RestorePathOps::TryDeletePathBestEffort(item.TargetPath);
            return;
        }
        if (!RestorePathOps::ExistsNoFollow(item.StashPath)) return;
        try {
            RestorePathOps::TryDeletePathBestEffort(item.TargetPath);
            posix::MakeDirectories(KavelPaths::GetDirectoryName(item.TargetPath));
            RestoreStashOps::MoveFromStashBack(item);
        } catch (...) {
            putBackError = std::current_exception();
        }
    });
    if (putBackError) std::rethrow_exception(putBackError);
}

void RemoveIfEmpty(const std::string& path) noexcept {
    try {
        posix::RemoveDirectory(path);
    } catch (...) {
    }
}

} // namespace

RestoreService::RestoreService(std::shared_ptr<IChunkStore> chunkStore) : m_chunkStore(std::move(chunkStore)) {
    if (!m_chunkStore) throw ArgumentNullError("chunkStore");
}

RestoreService::DbSelection RestoreService::BuildDbSelection(const std::vector<std::string>& includePaths) {
    DbSelection result;
    if (includePaths.empty()) return result;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::set<std::string> fileSet;
    std::set<std::string> dirSet;
    auto addDir = [&](const std::string& path) {
        std::string normalized = ManifestDbPath::NormalizeRelPath(path);
        if (!normalized.empty() && dirSet.insert(normalized).second) dirs.push_back(normalized);
    };
    for (const auto& path : includePaths) {
        if (TextUtil::IsBlank(path)) continue;
        if (path == ".") {
            result.AsksForAnything = true;
            return result;
        }
        if (path.back() != '/') {
            std::string normalized = ManifestDbPath::NormalizeRelPath(path);
            if (!normalized.empty() && fileSet.insert(normalized).second) files.push_back(normalized);
            addDir(path + "/");
        } else {
            addDir(path);
        }
    }
    result.AsksForAnything = !files.empty() || !dirs.empty();
    result.Selection = ManifestDbSelection(std::move(files), std::move(dirs));
    return result;
}

void RestoreService::RestoreFromManifestDb(const std::string& workspaceRoot, const std::string& manifestDbPath,
                                           const std::string& space, const std::string& selector,
                                           int maxDegreeOfParallelism,
                                           const std::optional<std::vector<std::string>>& includePaths,
                                           const ExtractProgressSink& progress, const CancellationToken& token) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentNullError("workspaceRoot");
    if (TextUtil::IsBlank(manifestDbPath)) throw ArgumentNullError("manifestDbPath");
    if (TextUtil::IsBlank(space)) throw ArgumentNullError("space");
    if (TextUtil::IsBlank(selector)) throw ArgumentNullError("selector");
    if (maxDegreeOfParallelism < 1) throw ArgumentOutOfRangeError("maxDegreeOfParallelism");
    token.ThrowIfCancellationRequested();

    const std::string root = KavelPaths::NormalizeRoot(workspaceRoot);
    auto kavelStatus = posix::Stat(KavelPaths::GetKavelRoot(root));
    if (!kavelStatus || kavelStatus->kind != posix::FileKind::Directory) {
        throw InvalidOperationError("Not a Kavel workspace: '" + root + "'.");
    }
    const std::string dbPath = KavelPaths::ToFullPathIfRelative(root, manifestDbPath);
    if (!posix::Stat(dbPath)) throw FileNotFoundError("manifest.db not found: '" + dbPath + "'.");

    std::optional<std::vector<std::string>> includeFilter;
    DbSelection selection;
    if (includePaths) {
        auto normalized = RestoreIncludePaths::NormalizeNonNull(*includePaths);
        if (normalized.empty()) return;
        bool whole = false;
        for (const auto& path : normalized) whole = whole || path == ".";
        if (!whole) includeFilter = normalized;
        selection = BuildDbSelection(normalized);
        if (!selection.AsksForAnything) return;
    }

    ManifestDbReader reader(dbPath);
    const auto meta = ExtractService::ResolveCompletedSnapshot(reader, space, selector, token);
    if (meta.RootTreeHash.empty()) {
        throw InvalidOperationError("Snapshot '" + meta.SnapshotId + "' does not have root_tree_hash.");
    }
    RestoreSafeFromDb(root, reader, meta.Seq, selection.Selection, meta.CaseSensitive, maxDegreeOfParallelism,
                      includeFilter, progress, token);
}

void RestoreService::RestoreSafeFromDb(const std::string& root, ManifestDbReader& reader, std::int64_t seq,
                                       const ManifestDbSelection& selection, bool caseSensitive,
                                       int maxDegreeOfParallelism,
                                       const std::optional<std::vector<std::string>>& includeFilter,
                                       const ExtractProgressSink& progress, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    const std::string runId = KavelSnapshotIdGenerator::CreateForKey(KavelSnapshotIdGenerator::kGlobalKey);
    const std::string tempRoot = KavelPaths::GetTempRoot(root);
    const std::string stashParent = tempRoot + "/" + kStashFolder;
    const std::string journalParent = tempRoot + "/" + kJournalFolder;
    const std::string stashRoot = stashParent + "/" + runId;
    const std::string journalRoot = journalParent + "/" + runId;
    auto included = [&](const std::string& path) {
        return !includeFilter || RestoreIncludePaths::IsIncluded(path, *includeFilter);
    };

    std::exception_ptr failure;
    {
        RestoreMovedStore journal(journalRoot + "/" + kJournalFileName, kJournalInitialCapacity);
        try {
            posix::MakeDirectories(stashRoot);
            RestorePlacer placer(root, stashRoot, journal);

            if (selection.IsEmpty() || !selection.Dirs().empty()) {
                auto dirs = reader.EnumerateDirsFromTree(seq, selection, token);
                while (auto dir = dirs.Next()) {
                    token.ThrowIfCancellationRequested();
                    if (dir->RelativePath.empty() || !included(dir->RelativePath)) continue;
                    placer.PlaceFolder(dir->RelativePath);
                }
            }

            ExtractExecutor executor(m_chunkStore, caseSensitive);
            {
                ExtractPipeline pipeline(reader, executor, maxDegreeOfParallelism, progress);
                auto files = reader.EnumerateFilesFromTree(seq, selection, token);
                ExtractPipeline::RowSource source = [&]() -> std::optional<ManifestFileRow> {
                    while (auto row = files.Next()) {
                        token.ThrowIfCancellationRequested();
                        if (!included(row->RelativePath)) continue;
                        placer.PrepareLeaf(row->RelativePath);
                        return row;
                    }
                    return std::nullopt;
                };
                pipeline.ExtractFiles(source, selection, caseSensitive, root, token);
            }

            auto links = reader.EnumerateSymlinksFromTree(seq, selection, token);
            while (auto link = links.Next()) {
                token.ThrowIfCancellationRequested();
                if (!included(link->RelativePath)) continue;
                placer.PrepareLeaf(link->RelativePath);
                executor.ExecuteOneSymlink(ManifestSymlink{link->RelativePath, link->LinkKind, link->LinkTarget}, root,
                                           token);
            }
        } catch (...) {
            failure = std::current_exception();
        }

        if (failure) {
            try {
                RollBack(journal);
            } catch (...) {
                // The stash keeps what could not be moved back; the run's own failure is reported.
                journal.Dispose();
                RestorePathOps::TryDeleteDirectoryRecursive(journalRoot);
                RemoveIfEmpty(journalParent);
                std::rethrow_exception(failure);
            }
        }
        journal.Dispose();
    }
    RestorePathOps::TryDeleteDirectoryRecursive(stashRoot);
    RestorePathOps::TryDeleteDirectoryRecursive(journalRoot);
    RemoveIfEmpty(stashParent);
    RemoveIfEmpty(journalParent);
    if (failure) std::rethrow_exception(failure);
}

} // namespace kavel
