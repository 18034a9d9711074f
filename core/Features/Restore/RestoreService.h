#pragma once
// Puts a snapshot, or chosen paths of it, back into the working folder of a workspace, safely:
// extra items of the working folder are never touched; every item standing where the snapshot puts
// something is first moved into a stash folder; on any failure (cancellation included) the run is
// rolled back and the stashed items are moved back.
//
// Steps of one run (RestoreSafeFromDb):
//   1. draw a run id; create the journal .kavel/tmp/restore-moved/<id>/moved.sqlite (on disk from
//      the start) and the stash folder .kavel/tmp/restore-stash/<id>, which mirrors the stashed
//      items' relative paths;
//   2. folders (whole snapshot or a folder selection): each missing one is created (recorded as it
//      comes, made in batches after one flush of their records), a real folder is merged into,
//      anything else (a file, any link) is stashed and replaced by a folder;
//   3. files, through the extract pipeline: the producer puts the folders above each file in place
//      and leaves a file the save's cache knows to hold the snapshot's content as it is, without
//      reading its chunk list (the same answer the worker would give); the worker that writes a file
//      checks its target (a real folder there fails the run) and leaves a
//      file that already holds the snapshot's content as it is, unrecorded (known from the save's
//      file-metadata cache when its row has the file's length and last-write time, else by hashing);
//      else it records the file, stashes what stands there and writes the file under a temporary
//      name in the same folder, flushes it to disk and then moves it into place. A worker records
//      the files it takes together before it stashes any of them, and workers record and stash in
//      parallel: records that arrive while the journal's log is flushed are made durable together
//      by the next flush;
//   4. links, one at a time, after the same stashing;
//   5. success: every folder whose entries the run changed is flushed to disk (the journal's and
//      the stash's first, then the working folder's), the journal is marked finished (flushed),
//      then the stash and the journal are deleted. So a power loss after the run exited 0 loses
//      nothing of it, and one before the mark leaves a journal the next command rolls back. Where
//      the mark cannot be made durable, the journal is removed instead, and the stash goes only once
//      that removal is on the disk (else the run fails, and the stash stays for the next command).
// Every ancestor folder below the workspace root is checked with lstat before anything is placed
// below it: a link or a file standing where a folder is expected is stashed and replaced by a real
// folder, never followed.
// Another workspace's metadata inside the working folder (a ".kavel" folder below the root that
// holds a store, NestedWorkspaceGuard) is never written into: the snapshot's items there are
// left out.
//
// Every item is recorded in the journal, and the record flushed to disk, before the run touches its
// path (RestoreMovedItem). On failure the run is undone from the journal (RestoreRollback); when the
// process is killed, the next command that takes the repository lock does it (RestoreRecovery). The
// journal is deleted only once the run succeeded or its rollback completed. Paths the run never
// reached, folders it merged into and excluded items are left alone.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Posix/MoveWarnings.h"
#include "core/Features/Cas/IChunkStore.h"
#include "core/Features/Cas/IFileMetaCache.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSelection.h"
#include "core/Features/Extract/ExtractProgress.h"
#include "core/Features/Restore/RestoreSnapshot.h"

namespace kavel {

// Whether a working file already holds a snapshot file's content.
class RestoreContentCheck {
public:
    static constexpr std::int64_t kReadBufferBytes = 256 * 1024;
    // True when path is a regular file (not a link) of exactly bytes bytes whose BLAKE3 hash equals
    // contentHash. False on any doubt (a read error included).
    static bool HoldsContent(const std::string& path, std::int64_t bytes, const std::string& contentHash,
                             const CancellationToken& token);
};

class RestoreService {
public:
    struct DbSelection {
        ManifestDbSelection Selection;
        bool AsksForAnything = false;
    };

    // ArgumentNullError("chunkStore") when chunkStore is null. fileMetaCache (may be null): the
    // save's cache, asked whether a working file is unchanged; a cache that fails is not used.
    // moveWarnings (may be null, else outlives the service): where a run that rolls back reports
    // what the copies that moved the user's items (to a stash on another file system and back)
    // could not keep of them; a run that succeeds reports nothing of them, its stash being
    // discarded, but a warning line where its journal could not be marked finished and was removed
    // instead (ForgoFinishedMark).
    explicit RestoreService(std::shared_ptr<IChunkStore> chunkStore,
                            std::shared_ptr<IFileMetaCache> fileMetaCache = nullptr,
                            posix::MoveWarnings* moveWarnings = nullptr);

    // Restores the snapshot of seq snapshotSeq, which the caller resolved from its selector (so that
    // a run resolves it once). Blank texts: ArgumentNullError naming workspaceRoot or manifestDbPath;
    // snapshotSeq < 1 or maxDegreeOfParallelism < 1: ArgumentOutOfRangeError. InvalidOperationError
    // "Not a Kavel workspace: '<root>'."; FileNotFoundError "manifest.db not found: '<path>'."; the
    // snapshot errors (no such seq, "Snapshot '<id>' is not completed (status=<n>)."). Include paths
    // are typed paths (TypedSnapshotPaths: one that names only the root fails with its
    // InvalidOperationError before anything is touched); "." is the whole snapshot. Later failures
    // are raised unchanged after the rollback. A run whose journal can be neither marked finished
    // nor removed for good throws IoError "The restored items are in place, but the restore could
    // not be recorded as finished on the disk (<cause>; <cause>). The next command that changes the
    // workspace completes the restore or rolls it back." (its stash kept). Returns the include
    // paths, as read and normalised, that the snapshot does not hold (nothing of them was restored),
    // each once, in the given order.
    std::vector<std::string> RestoreFromManifestDb(const std::string& workspaceRoot, const std::string& manifestDbPath,
                                                   std::int64_t snapshotSeq, int maxDegreeOfParallelism,
                                                   const std::optional<std::vector<std::string>>& includePaths,
                                                   const ExtractProgressSink& progress, const CancellationToken& token);

    // Resolves the selector, once for the whole run ("@N" or an id or unique prefix, by
    // SnapshotSelectorSyntax::kExtract), and reads the snapshot's tree metadata (which fails without
    // a root tree). Errors: ExtractService::ResolveSelector's and the reader's.
    static RestoreSnapshot ResolveSnapshot(const std::string& manifestDbPath, const std::string& space,
                                           const std::string& selector, const CancellationToken& token);

    // The save's file-metadata cache of workspaceRoot for a restore to ask, read ahead where it fits
    // in memory (posix::AnnounceReadWithinMemory); nothing when no regular file stands there (none
    // is created).
    static std::shared_ptr<IFileMetaCache> OpenFileMetaCache(const std::string& workspaceRoot);

    // A path without a trailing '/' asks for the file and the folder of that name, one with a
    // trailing '/' for the folder only; "." ends with the empty selection (whole snapshot).
    static DbSelection BuildDbSelection(const std::vector<std::string>& includePaths,
                                        BackslashRule rule = BackslashRule::Separator);

private:
    // The normalised include paths the snapshot holds nothing at: a path with a trailing '/' is
    // held by a folder only, any other by any entry.
    static std::vector<std::string> PathsNotHeld(ManifestDbReader& reader, const ManifestSnapshotTreeMeta& meta,
                                                 const std::vector<std::string>& includePaths,
                                                 const CancellationToken& token);
    void RestoreSafeFromDb(const std::string& workspaceRoot, ManifestDbReader& reader, std::int64_t seq,
                           const ManifestDbSelection& selection, bool caseSensitive, int maxDegreeOfParallelism,
                           const std::optional<std::vector<std::string>>& includeFilter,
                           const ExtractProgressSink& progress, const CancellationToken& token);
    // After the journal of the run runId could not be marked finished (unmarked): removes it, and
    // returns once its removal is on the disk (the stash may then go; a warning line tells why the
    // journal went, unless the run failed); else throws the run's failure, or the IoError above.
    void ForgoFinishedMark(const std::string& root, const std::string& runId, const std::exception_ptr& unmarked,
                           const std::exception_ptr& failure);

    std::shared_ptr<IChunkStore> m_chunkStore;
    std::shared_ptr<IFileMetaCache> m_fileMetaCache;
    posix::MoveWarnings* m_moveWarnings;
};

} // namespace kavel
