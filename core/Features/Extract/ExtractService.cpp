/*
 * Turns a selector into one completed snapshot and writes its tree, or the chosen part of it, to
 * disk. The selector gives a sequence number, that gives the tree metadata, and the metadata's
 * root hash and case rule steer both the reading of the typed paths and the walk. One walk feeds
 * three outlets: folders are made on the spot, file rows go to the pipeline, and links wait in a
 * list until the files are done. Walk and pipeline normally run on two threads joined by a bounded
 * queue, and an error on either side closes that queue so that the other side stops too.
 */
#include "core/Features/Extract/ExtractService.h"

#include <thread>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/BoundedQueue.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/TypedSnapshotPaths.h"
#include "core/Features/Extract/ExtractExecutor.h"
#include "core/Features/Extract/ExtractOutputFolder.h"
#include "core/Features/Extract/ExtractPipeline.h"

namespace kavel {

ExtractService::ExtractService(std::shared_ptr<IChunkStore> chunkStore) : m_chunkStore(std::move(chunkStore)) {
    // Tests the member, because the parameter has already been moved from and is null by now.
    if (!m_chunkStore) throw ArgumentNullError("chunkStore");
}

ManifestSnapshotRef ExtractService::ResolveSelector(ManifestDbReader& reader, const std::string& space,
                                                    const std::string& selector, const CancellationToken& token) {
    return reader.ResolveSelector(space, SnapshotSelectorSyntax::Parse(selector, SnapshotSelectorSyntax::kExtract), token);
}

ManifestSnapshotTreeMeta ExtractService::ResolveCompletedSnapshot(ManifestDbReader& reader, const std::string& space,
                                                                  const std::string& selector,
                                                                  const CancellationToken& token) {
    return ReadCompletedSnapshot(reader, ResolveSelector(reader, space, selector, token).Seq, token);
}

ManifestSnapshotTreeMeta ExtractService::ReadCompletedSnapshot(ManifestDbReader& reader, std::int64_t seq,
                                                               const CancellationToken& token) {
    auto meta = reader.GetSnapshotTreeMeta(seq, token);
    // Only a status that is present and not complete is refused; metadata without a status passes.
    if (meta.Status && !IsCompleteStatus(*meta.Status)) {
        throw InvalidOperationError("Snapshot '" + meta.SnapshotId + "' is not completed (status=" +
                                    std::to_string(*meta.Status) + ").");
    }
    return meta;
}

ManifestDbSelection ExtractService::BuildSelection(ManifestDbReader& reader, const ManifestSnapshotTreeMeta& snapshot,
                                                   const std::optional<std::vector<std::string>>& files,
                                                   const std::optional<std::vector<std::string>>& dirs,
                                                   const CancellationToken& token) {
    TypedSnapshotPaths typed(reader, snapshot.RootTreeHash, snapshot.CaseSensitive);
    // An absent list and an empty one both give an empty result, so two empty lists select the
    // whole snapshot just as two absent ones do.
    auto normalize = [&](const std::optional<std::vector<std::string>>& paths) {
        std::vector<std::string> out;
        if (!paths) return out;
        // Resolve has already decided what each '\' means, so the normalising step treats one that
        // is left as part of a name and does not turn it into a separator.
        for (const auto& path : *paths) {
            // Never empty: the typed reading refuses a path that names only the root.
            out.push_back(ManifestDbPath::NormalizeRelPath(typed.Resolve(path, token), BackslashRule::NameCharacter));
        }
        return out;
    };
    return ManifestDbSelection(normalize(files), normalize(dirs));
}

ManifestDbSelection ExtractService::ExtractInto(const ExtractRequest& request, ExtractOutputFolder& output,
                                                const ExtractProgressSink& progress, const CancellationToken& token) {
    // Stands before the try, so a refused folder is never passed to Abort.
    if (output.Refusal() != ExtractOutputRefusal::None) {
        throw InvalidOperationError("The output folder was refused: '" + output.Path() + "'.");
    }
    try {
        ManifestDbSelection extracted = ExtractSelected(request.ManifestPath, request.Space, request.Selector,
                                                        output.Path(), request.Files, request.Dirs,
                                                        request.Parallelism, progress, token);
        // Inside the try, so a failure to mark the folder completed undoes the output as well.
        output.MarkCompleted();
        return extracted;
    } catch (...) {
        output.Abort();
        throw;
    }
}

ManifestDbSelection ExtractService::ExtractSelected(const std::string& manifestDbPath, const std::string& space,
                                                    const std::string& selector, const std::string& outputRoot,
                                                    const std::optional<std::vector<std::string>>& files,
                                                    const std::optional<std::vector<std::string>>& dirs,
                                                    int maxDegreeOfParallelism, const ExtractProgressSink& progress,
                                                    const CancellationToken& token) {
    if (TextUtil::IsBlank(manifestDbPath)) throw ArgumentNullError("manifestDbPath");
    if (TextUtil::IsBlank(space)) throw ArgumentNullError("space");
    if (TextUtil::IsBlank(selector)) throw ArgumentNullError("selector");
    if (TextUtil::IsBlank(outputRoot)) throw ArgumentNullError("outputRoot");
    if (maxDegreeOfParallelism < 1) throw ArgumentOutOfRangeError("maxDegreeOfParallelism");
    token.ThrowIfCancellationRequested();

    const std::string dbPath = PathText::NormalizeRoot(manifestDbPath);
    const std::string root = PathText::NormalizeRoot(outputRoot);
    // Tested before the reader is made, so that a missing database is reported as
    // FileNotFoundError with its absolute path.
    if (!posix::Stat(dbPath)) throw FileNotFoundError("manifest.db not found at '" + dbPath + "'.");

    ManifestDbReader reader(dbPath);
    const auto meta = ResolveCompletedSnapshot(reader, space, selector, token);
    if (meta.RootTreeHash.empty()) {
        throw InvalidOperationError("Snapshot has no root_tree_hash (manifest DB entry is incomplete).");
    }

    // Comes before the output root is made, so a typed path that is refused leaves no new folder
    // behind.
    ManifestDbSelection selection = BuildSelection(reader, meta, files, dirs, token);
    posix::MakeDirectories(root);
    ExtractExecutor executor(m_chunkStore, meta.CaseSensitive);
    // With only files requested, say "a/b.txt", the selection is not empty and has no folders, so
    // this is false and the walk makes no folder entries. Requesting the folder "a", or nothing at
    // all, makes it true.
    const bool createFolders = selection.IsEmpty() || !selection.Dirs().empty();

    std::vector<ManifestSymlink> links;
    links.reserve(128);
    // The tree walk: makes the folders, keeps the links for the end and returns the next file.
    auto entries = reader.EnumerateTreeEntries(meta.RootTreeHash, meta.CaseSensitive, selection, token);
    // Advances the walk to the next file and handles the folders and links it passes on the way.
    // The links list is therefore complete only once this has returned nullopt.
    const auto nextFile = [&]() -> std::optional<ManifestFileRow> {
        while (auto entry = entries.Next()) {
            token.ThrowIfCancellationRequested();
            switch (entry->Kind) {
            case ManifestTreeEntryKind::File:
                return ManifestFileRow{entry->RelativePath, entry->Bytes, entry->ContentHash.value_or("")};
            case ManifestTreeEntryKind::Directory:
                // An empty relative path is the snapshot's root, which MakeDirectories has already
                // created.
                if (createFolders && !entry->RelativePath.empty()) {
                    executor.ExecuteOneDirectory(entry->RelativePath, root);
                }
                break;
            case ManifestTreeEntryKind::Symlink:
                links.push_back(ManifestSymlink{entry->RelativePath, entry->LinkKind.value_or(""),
                                                entry->LinkTarget.value_or("")});
                break;
            default:
                throw InvalidDataError("Unknown tree entry kind '" +
                                       std::to_string(static_cast<int>(entry->Kind)) + "'.");
            }
        }
        return std::nullopt;
    };

    ExtractPipeline pipeline(reader, executor, maxDegreeOfParallelism, progress);
    // The bound keeps a large snapshot from piling up in memory: with 1,024 rows waiting, the next
    // push blocks until the pipeline takes one.
    BoundedQueue<ManifestFileRow> rows(kFileRowQueueCapacity);
    // Written on the pipeline thread and read here only after the join, so it needs no lock.
    std::exception_ptr pipelineError;
    WorkerThread pipelineThread;
    try {
        // The thread body catches the pipeline's own errors, so the ThreadStartError handler below
        // sees only a failed start. In that case pipelineThread stays unjoinable.
        pipelineThread = StartThread([&] {
            try {
                pipeline.ExtractFiles([&rows] { return rows.Pop(); }, selection, meta.CaseSensitive, root, token);
            } catch (...) {
                pipelineError = std::current_exception();
                // Wakes the walk if it waits for room in the row queue.
                rows.CloseAndClear(pipelineError);
            }
        });
    } catch (const ThreadStartError&) {
        // The system refuses the pipeline its thread: it runs here and takes each file from the walk
        // as it needs it.
        pipeline.ExtractFiles(nextFile, selection, meta.CaseSensitive, root, token);
    }

    // Skipped after an inline run, which has already consumed the walk and let its errors
    // propagate directly.
    if (pipelineThread.joinable()) {
        std::exception_ptr walkError;
        try {
            while (auto file = nextFile()) {
                // A refused push does not say why the queue closed, so it is recorded as a
                // cancellation and sorted out after the join.
                if (!rows.Push(std::move(*file), token)) throw OperationCanceledError();
            }
            // Tells the pipeline that no more rows will come; without it, the pipeline would keep
            // waiting and the join would not return.
            rows.Close();
        } catch (...) {
            walkError = std::current_exception();
            rows.CloseAndClear(walkError);
        }
        // The join has to come before pipelineError is read. An error recorded by the thread body
        // takes precedence over one reported by the join.
        if (auto error = pipelineThread.JoinAndTakeError(); error && !pipelineError) pipelineError = error;
        if (walkError) {
            // A push refused because the pipeline ended: the pipeline's failure is the real one.
            if (pipelineError) {
                try {
                    std::rethrow_exception(walkError);
                } catch (const OperationCanceledError&) {
                    if (!token.IsCancellationRequested()) std::rethrow_exception(pipelineError);
                } catch (...) {
                    // only a cancellation is told apart here; any other walk error is rethrown below
                }
            }
            std::rethrow_exception(walkError);
        }
        // The walk can finish without error while the pipeline fails later on rows already queued.
        if (pipelineError) std::rethrow_exception(pipelineError);
    }

    // Reached only when every file has been written without error, so no link made by this run
    // exists while its folders and files are being written.
    for (const auto& link : links) {
        token.ThrowIfCancellationRequested();
        executor.ExecuteOneSymlink(link, root, token);
    }
    return selection;
}

} // namespace kavel
