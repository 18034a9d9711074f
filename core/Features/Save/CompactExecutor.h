#pragma once
// Saves one regular file: either reuses the file-metadata cache's chunk list and content hash, or
// reads the file once, cuts it into content-defined chunks, stores each chunk, hashes the whole
// content and stages the new cache entry. In both cases the content goes to the snapshot writer and
// the finished file is reported to the tree builder. In a full-rescan save an existing chunk met
// for the first time in the run is loaded once and rewritten from the bytes just read when broken.
//
// ProcessFile runs on many workers at once; the collaborators are safe for concurrent use.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Threads/TaskPool.h"
#include "core/Common/WorkingFolder/WorkingFolderFileItem.h"
#include "core/Features/Cas/FileMetaCacheEntry.h"
#include "core/Features/Cas/IChunkStore.h"
#include "core/Features/Cas/IChunker.h"
#include "core/Features/Cas/IFileMetaCache.h"
#include "core/Features/Cas/IHashCalculator.h"
#include "core/Features/Save/IValidatedChunkSet.h"
#include "core/Features/Save/PreviousSnapshotIndex.h"

namespace kavel {

class ManifestDbSnapshotWriter;

class CompactExecutor {
public:
    using ChunkCreatedCallback = std::function<void(const std::string& chunkId)>;
    // (logical path, content hash, length, last-write ticks)
    using FileCompletedCallback =
        std::function<void(const std::string&, const std::string&, std::int64_t, std::int64_t)>;

    // Everything is borrowed. Throws ArgumentNullError "chunkStore", "hashCalculator", "cache",
    // "manifestWriter" or "chunker".
    CompactExecutor(IChunkStore* chunkStore, const IHashCalculator* hashCalculator, IFileMetaCache* cache,
                    ManifestDbSnapshotWriter* manifestWriter, const IChunker* chunker,
                    ChunkCreatedCallback chunkCreated, bool validateExistingChunks,
                    IValidatedChunkSet* validatedChunks);

    // Set once before the run (the pipeline points it at the tree builder).
    void SetFileCompletedCallback(FileCompletedCallback callback) { m_fileCompleted = std::move(callback); }
    // Set once before the run by the pipeline: the workers that call ProcessFile at once. A large
    // file keeps up to kOverlapChunksInFlight chunks on the store threads, so there are never more
    // store threads than workers x that (nor more than the processors); the processors when unset.
    void SetWorkerCount(int workers) { m_workerCount = workers; }

    // Files at least this large overlap storing with reading: up to kOverlapChunksInFlight chunks
    // are stored at once on the store threads besides the one being read.
    static constexpr std::int64_t kOverlapMinFileBytes = 16LL * 1024 * 1024;
    static constexpr int kOverlapChunksInFlight = 3;

    // What one worker may hold at once, with its share of the store threads: the chunker's buffer,
    // the chunk being cut and its two spare buffers, the chunks in flight and their compression
    // contexts (a chunk's worth for all), each at the save's largest chunk; with the check of
    // existing chunks also the decoder's window for each chunk in flight read back (the check
    // streams the chunk file: neither it nor a second copy of the chunk is held whole).
    std::int64_t BytesPerWorker() const noexcept;

    // Set once before the run, or never: the newest completed snapshot, whose contents need no
    // new rows (a file reused from the cache whose content that snapshot has at the same path is
    // not queued to the writer; its row and chunk list are there already).
    void SetPreviousSnapshot(PreviousSnapshotIndex* previous) { m_previous = previous; }

    // A file whose last write is not at least this much older than the moment the save began to
    // read it may still change within the same timestamp tick, unseen: it gets no cache row. No
    // call reports a file system's timestamp granularity, so the coarsest common one (FAT) is taken.
    // The same holds for the change time, which the cache row records too.
    static constexpr std::int64_t kTimestampGranularityTicks = 2 * 10000000LL;

    // Only the kernel sets a change time, so no test can make one lie in the past: a test that needs
    // a file the save may cache sets this variable to a number of seconds, which is added to the age
    // of every change time the rule above sees. Anything but a whole number from 0 to
    // kMaxChangeTimeAgeSeconds counts as 0. Only a build made for the tests (KAVEL_TEST_SEAMS) reads it.
    static constexpr const char* kChangeTimeAgeVariable = "KAVEL_TEST_CHANGE_TIME_AGE_SECONDS";
    static constexpr std::int64_t kMaxChangeTimeAgeSeconds = 1000000;
    static std::int64_t ChangeTimeAgeTicks();

    // What the snapshot records for one file: the bytes actually stored and the last-write time of
    // the file as it was opened (the listing's values when the cache row was reused).
    struct StoredFile {
        std::string ContentHash;
        std::int64_t Length = 0;
        std::int64_t LastWriteTimeUtcTicks = 0;
    };

    // Reuses entry when process is false and an entry exists; otherwise reads and stores the file.
    // The stored length is the number of bytes read, whatever the listing said; the cache row
    // (with the inode and change time of the file as opened) is staged only when the file held
    // still while it was read (same length, last-write time and change time before and after, as
    // many bytes as it claimed) and its last write and last change lie at least
    // kTimestampGranularityTicks before the read began.
    // Errors of reading, storing, the cache and the writer propagate; callback errors are ignored.
    // onBytesRead, when set, is told the length of each chunk as it is read (a large file's progress).
    StoredFile ProcessFile(const WorkingFolderFileItem& item, bool process, const FileMetaCacheEntry* entry,
                           const CancellationToken& token,
                           const std::function<void(std::int64_t)>& onBytesRead = {});

    void ValidateExistingChunkOnceAndRepairIfBroken(const std::string& chunkId, std::span<const std::uint8_t> bytes,
                                                    const CancellationToken& token);

private:
    void NotifyFileCompleted(const std::string& path, const std::string& hash, std::int64_t length,
                             std::int64_t ticks) noexcept;

    IChunkStore* m_chunkStore;
    const IHashCalculator* m_hashCalculator;
    IFileMetaCache* m_cache;
    ManifestDbSnapshotWriter* m_writer;
    const IChunker* m_chunker;
    ChunkCreatedCallback m_chunkCreated;
    FileCompletedCallback m_fileCompleted;
    PreviousSnapshotIndex* m_previous = nullptr;
    bool m_validateExisting;
    IValidatedChunkSet* m_validated;

    // Stores one chunk: compress and place it, validate an existing one once, report a new one.
    std::string StoreOne(std::span<const std::uint8_t> bytes, const CancellationToken& token);
    // The threads storing large files' chunks, started with the first large file.
    TaskPool& StorePool();

    int m_workerCount = 0;  // 0: unset
    // Made on first use, under the mutex (a pool that could not be made is tried again), and
    // published by the pointer.
    std::mutex m_storePoolMutex;
    std::atomic<TaskPool*> m_storePoolReady{nullptr};
    // Declared last: destroyed first, so no store task outlives the members it uses.
    std::unique_ptr<TaskPool> m_storePool;
};

} // namespace kavel
