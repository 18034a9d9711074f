#pragma once
// Writes a snapshot, or chosen files and folders of it, into an output folder. Steps of one run:
//   1. check the arguments, make the paths absolute, open a reader on manifest.db;
//   2. resolve the selector and read the snapshot's tree metadata (completed, with a root tree);
//   3. walk the tree on the calling thread: folders are created at once (whole snapshot or a folder
//      selection), files go through a row queue of 1,024 to the extract pipeline running on its own
//      thread, links are collected;
//   4. wait for the pipeline, then create the links one at a time in walk order.
// ExtractSelected checks nothing about the output folder itself, and what it wrote before a failure
// stays; ExtractInto writes into an output folder that passed its checks (ExtractOutputFolder) and
// takes away what it wrote when it fails. When the pipeline fails, the row queue is closed with its error,
// so the walk never waits for room forever.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/IChunkStore.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSelection.h"
#include "core/Features/Extract/ExtractProgress.h"
#include "core/Features/Extract/ExtractRequest.h"

namespace kavel {

class ExtractOutputFolder;

class ExtractService {
public:
    static constexpr std::size_t kFileRowQueueCapacity = 1024;

    // ArgumentNullError("chunkStore") when chunkStore is null.
    explicit ExtractService(std::shared_ptr<IChunkStore> chunkStore);

    // Blank texts: ArgumentNullError naming manifestDbPath, space, selector or outputRoot;
    // maxDegreeOfParallelism < 1: ArgumentOutOfRangeError. FileNotFoundError "manifest.db not found
    // at '<path>'." when the database is missing; the reader's resolution errors; InvalidOperationError
    // "Snapshot '<id>' is not completed (status=<n>)." and "Snapshot has no root_tree_hash (manifest DB
    // entry is incomplete).". Requested paths are typed paths (BuildSelection; one that names only
    // the root fails before anything is written); those the snapshot lacks are only counted as
    // skipped. Returns the selection extracted: the requested paths as read.
    ManifestDbSelection ExtractSelected(const std::string& manifestDbPath, const std::string& space,
                                        const std::string& selector, const std::string& outputRoot,
                                        const std::optional<std::vector<std::string>>& files,
                                        const std::optional<std::vector<std::string>>& dirs,
                                        int maxDegreeOfParallelism, const ExtractProgressSink& progress,
                                        const CancellationToken& token);

    // ExtractSelected into output, which must have passed its checks (InvalidOperationError
    // otherwise), with its errors; on any of them (cancellation included) the output folder is
    // undone (ExtractOutputFolder::Abort) before the error propagates, and on success it is marked
    // completed. Returns the selection extracted.
    ManifestDbSelection ExtractInto(const ExtractRequest& request, ExtractOutputFolder& output,
                                    const ExtractProgressSink& progress, const CancellationToken& token);

    // By SnapshotSelectorSyntax::kExtract (extract's and restore's rule): "@N" (N a 32-bit integer
    // >= 0, white space and sign allowed) -> the N-th newest completed snapshot; ArgumentError
    // "Invalid selector. Use @N where N is >= 0." when N does not parse or is negative. Anything else
    // ("@" alone included) is a full id or unique prefix, as typed.
    static ManifestSnapshotRef ResolveSelector(ManifestDbReader& reader, const std::string& space,
                                               const std::string& selector, const CancellationToken& token);

    // Resolves the selector (see ResolveSelector) and reads the snapshot's tree metadata;
    // InvalidOperationError "Snapshot '<id>' is not completed (status=<n>)." unless it is completed.
    static ManifestSnapshotTreeMeta ResolveCompletedSnapshot(ManifestDbReader& reader, const std::string& space,
                                                             const std::string& selector,
                                                             const CancellationToken& token);
    // The tree metadata of the snapshot of seq, with the same check.
    static ManifestSnapshotTreeMeta ReadCompletedSnapshot(ManifestDbReader& reader, std::int64_t seq,
                                                          const CancellationToken& token);

    // The typed files and folders read against the snapshot (TypedSnapshotPaths: a '\' folds to '/'
    // unless the path with it kept names a stored entry; a path that names only the root is refused
    // with its InvalidOperationError) and normalised; duplicates kept.
    static ManifestDbSelection BuildSelection(ManifestDbReader& reader, const ManifestSnapshotTreeMeta& snapshot,
                                              const std::optional<std::vector<std::string>>& files,
                                              const std::optional<std::vector<std::string>>& dirs,
                                              const CancellationToken& token);

private:
    std::shared_ptr<IChunkStore> m_chunkStore;
};

} // namespace kavel
