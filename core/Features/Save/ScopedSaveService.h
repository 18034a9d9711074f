#pragma once
// The scoped save (save --dir/--file [--base]): only the named folders and files of the working
// folder are scanned, and the new snapshot is a base snapshot (by default the newest completed one
// of the space) with those paths replaced, added or removed. The service completes the snapshot
// writer itself, with counts derived from the base row and the touched paths only, and deletes the
// chunk files it created when anything fails. It prints nothing: what it saved and deleted comes
// back as a ScopedSaveResult.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"
#include "core/Features/Cas/ManifestDb/TreeOverlayBuilder.h"
#include "core/Features/Cas/ManifestDb/TreeStats.h"
#include "core/Features/Save/ScopedSaveRequest.h"
#include "core/Features/Save/ScopedSaveResult.h"

namespace kavel {

class ManifestDbReader;
class TypedSnapshotPaths;

class ScopedSaveService {
public:
    // Runs the scoped save up to the completed snapshot and returns what it saved and deleted, the
    // paths as it read them. A scope missing from the working folder deletes what the base holds
    // there; scopes that neither holds end the run before anything is scanned, with
    // MissingScopePathsError "'<path>' is neither in the working folder nor in the base
    // snapshot." (one line per path). Errors end the save run (see SnapshotSaveService); chunk files
    // created by the scans are deleted first.
    static ScopedSaveResult Run(const ScopedSaveRequest& request, const CancellationToken& token);

    // Normalised folders without duplicates or folders inside other kept folders (shorter first,
    // then ordinal order), and normalised files outside every kept folder, without duplicates, in
    // argument order. Each typed path is read by typed (TypedSnapshotPaths::ResolveNormalized: a
    // '\' stays a name character where that names an entry of the working folder or of the base
    // snapshot). Paths compare ordinally. The normaliser's errors propagate.
    static std::pair<std::vector<std::string>, std::vector<std::string>> NormalizeAndReduceScopes(
        const std::vector<std::string>& folders, const std::vector<std::string>& files, TypedSnapshotPaths& typed,
        const CancellationToken& token);
    // True when the first segment of the normalised path (split at '/'; '\' is a name character)
    // is ".kavel" (ordinal, as the full save's walk skips it); false for a blank path. A ".kavel"
    // deeper down is the user's, unless it holds another workspace's store (then Run refuses it too).
    static bool IsInternalKavelPath(const std::string& path);
    // The physical path of logicalPath under the workspace. InvalidOperationError "Scoped path
    // escapes workspace root. root='<root>', path='<path>', combined='<combined>'" when it lies
    // outside the root; "Scoped path goes through the symbolic link '<link>', which a save does not
    // follow: '<path>'" when one of its folders on the way (not the final entry) is a symbolic link
    // (wherever it points: the save stores the link, never what it leads to). A blank root:
    // ArgumentError (parameter "workspaceRootFull").
    static std::string CombineUnderWorkspace(const std::string& workspaceRootFull, const std::string& logicalPath);
    // The base snapshot: the newest completed one for a blank --base value, "@N" the N-th newest, any other
    // text an id or unique id prefix. InvalidOperationError "Invalid base selector '<value>'. Expected
    // @N where N >= 0." for a bad "@N".
    static ManifestSnapshotRef ResolveBaseSnapshot(ManifestDbReader& reader, const std::string& space,
                                                   const std::optional<std::string>& baseSpec,
                                                   const CancellationToken& token);
    // ResolveBaseSnapshot over the workspace's manifest.db at manifestPath, read only: the save
    // calls it before it draws a snapshot id or creates anything, so a refused base leaves nothing
    // behind and no id of the failing save shows in its messages. A workspace without manifest.db
    // has no snapshot: InvalidOperationError "No snapshots found for space '<space>'.".
    static ManifestSnapshotRef ResolveBase(const std::string& manifestPath, const std::string& space,
                                           const std::optional<std::string>& baseSpec, const CancellationToken& token);
    // The new snapshot's counts: the base row's, minus the old totals of every touched path (once,
    // and not for a path inside another touched one), plus the new ones, plus one folder for each
    // folder the overlay creates on the way to a new entry (taking out what the base had at that
    // name). Negative totals become 0.
    static TreeStats ComputeScopedSnapshotStats(ManifestDbReader& reader, const ManifestSnapshotBaseRow& row,
                                                const std::map<std::string, TreeStats>& newDirStats,
                                                const std::map<std::string, TreeStats>& newEntryStats,
                                                const std::vector<TreeOverlayBuilder::PathDelete>& deletes,
                                                const CancellationToken& token);
};

} // namespace kavel
