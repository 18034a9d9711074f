#pragma once
// The scoped branch of the save command (save --dir/--file [--base]): only the named folders and
// files of the working folder are scanned, and the new snapshot is a base snapshot (by default the
// newest completed one of the space) with those paths replaced, added or removed. The branch
// completes the snapshot writer itself, with counts derived from the base row and the touched
// paths only, and deletes the chunk files it created when anything fails.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Common/Cancellation.h"
#include "core/Common/Errors.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"
#include "core/Features/Cas/ManifestDb/TreeOverlayBuilder.h"
#include "core/Features/Cas/ManifestDb/TreeStats.h"
#include "core/Features/Save/SaveProgress.h"

namespace kavel {
class IFileMetaCache;
class IChunkStore;
class IHashCalculator;
class ManifestDbReader;
class ManifestDbSnapshotWriter;
class TypedSnapshotPaths;
} // namespace kavel

namespace kavel::cli {

// The scoped paths that neither the working folder nor the base snapshot holds: one line per path,
// printed each on its own line (what() joins them with line breaks).
class MissingScopePathsError : public InvalidOperationError {
public:
    explicit MissingScopePathsError(std::vector<std::string> lines);
    const std::vector<std::string>& Lines() const noexcept { return m_lines; }

private:
    std::vector<std::string> m_lines;
};

class ScopedSave {
public:
    // What the save run hands to the branch (everything borrowed).
    struct Context {
        std::string Root;
        std::string Space;
        ManifestSnapshotRef Base;  // ResolveBase's answer, read before the save made anything
        std::vector<std::string> ScopeDirs;
        std::vector<std::string> ScopeFiles;
        IFileMetaCache* Cache = nullptr;
        IChunkStore* ChunkStore = nullptr;
        std::string CasRoot;
        const IHashCalculator* HashCalculator = nullptr;
        SaveProgressSink Progress;
        std::function<void(const std::string&)> SkippedLine;
        ManifestDbSnapshotWriter* Writer = nullptr;
        std::string ManifestPath;
        int Parallelism = 1;
        bool Full = false;
    };

    // Runs the branch up to the completed snapshot and writes the scope lines to out: the counts,
    // then the paths it saved and deleted, as it read them. A scope missing from the working folder
    // deletes what the base holds there; scopes that neither holds end the run before anything is
    // scanned, with MissingScopePathsError "'<path>' is neither in the working folder nor in the base
    // snapshot." (one line per path). Errors end the save run (see the save command); chunk files
    // created by the scans are deleted first.
    static void Run(const Context& context, std::ostream& out, const CancellationToken& token);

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

} // namespace kavel::cli
