#include "core/Features/Save/CompactExecutor.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <memory>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/KavelOsMemory.h"
#include "core/Features/Cas/FastCdcChunker.h"
#include "core/Features/Cas/FileReadStream.h"
#include "core/Features/Cas/IChunkStoreIncrementalReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSnapshotWriter.h"

namespace kavel {

CompactExecutor::CompactExecutor(IChunkStore* chunkStore, const IHashCalculator* hashCalculator,
                                 IFileMetaCache* cache, ManifestDbSnapshotWriter* manifestWriter,
                                 const IChunker* chunker, ChunkCreatedCallback chunkCreated,
                                 bool validateExistingChunks, IValidatedChunkSet* validatedChunks)
    : m_chunkStore(chunkStore), m_hashCalculator(hashCalculator), m_cache(cache), m_writer(manifestWriter),
      m_chunker(chunker), m_chunkCreated(std::move(chunkCreated)), m_validateExisting(validateExistingChunks),
      m_validated(validatedChunks) {
    if (!m_chunkStore) throw ArgumentNullError("chunkStore");
    if (!m_hashCalculator) throw ArgumentNullError("hashCalculator");
    if (!m_cache) throw ArgumentNullError("cache");
    if (!m_writer) throw ArgumentNullError("manifestWriter");
    if (!m_chunker) throw ArgumentNullError("chunker");
}

void CompactExecutor::NotifyFileCompleted(const std::string& path, const std::string& hash, std::int64_t length,
                                          std::int64_t ticks) noexcept {
    if (!m_fileCompleted) return;
    try {
        m_fileCompleted(path, hash, length, ticks);
    } catch (...) {
        // The directory then stays without a hash and the save fails at the root.
    }
}

CompactExecutor::StoredFile CompactExecutor::ProcessFile(const WorkingFolderFileItem& item, bool process,
                                                         const FileMetaCacheEntry* entry,
                                                         const CancellationToken& token,
                                                         const std::function<void(std::int64_t)>& onBytesRead) {
    if (!process && entry) {
        if (!m_previous || !m_previous->HoldsFile(item.LogicalPath, entry->ContentHash)) {
            m_writer->AddContent(entry->ContentHash, item.Length, entry->Chunks);
        }
        NotifyFileCompleted(item.LogicalPath, entry->ContentHash, item.Length, item.LastWriteTimeUtcTicks);
        return StoredFile{entry->ContentHash, item.Length, item.LastWriteTimeUtcTicks};
    }

    token.ThrowIfCancellationRequested();
    const std::int64_t readStart = posix::UtcNowTicks();
    // Never follow a link that replaced the file after the walk.
    FileReadStream stream = FileReadStream::Open(item.PhysicalPath, posix::FollowLinks::No);
    const posix::FileStatus opened = posix::Fstat(stream.Fd(), item.PhysicalPath);
    std::unique_ptr<IIncrementalHasher> hasher = m_hashCalculator->CreateIncrementalHasher();
    std::vector<ChunkRef> chunks;
    std::int64_t length = 0;

    // A large file's chunks are compressed and stored a few at a time on the store threads beside
    // the reading and hashing, which stay in order on this thread. Small files store inline.
    const bool overlap = item.Length >= kOverlapMinFileBytes;
    struct Pending {
        std::int64_t offset;
        std::int32_t length;
        std::shared_ptr<std::vector<std::uint8_t>> data;
        std::future<std::string> chunkId;
    };
    std::deque<Pending> pending;
    std::unique_ptr<IChunkSequence> sequence;
    auto finishOldest = [&] {
        Pending next = std::move(pending.front());
        pending.pop_front();
        chunks.push_back(ChunkRef{next.chunkId.get(), next.offset, next.length});
        sequence->Recycle(std::move(*next.data));
    };
    try {
        sequence = m_chunker->Chunk(stream, token);
        while (auto block = sequence->Next()) {
            std::span<const std::uint8_t> bytes(block->Data.data(), static_cast<std::size_t>(block->Length));
            hasher->Append(bytes);
            length = block->Offset + block->Length;
            if (onBytesRead) onBytesRead(block->Length);
            if (!overlap) {
                chunks.push_back(ChunkRef{StoreOne(bytes, token), block->Offset, block->Length});
                continue;
            }
            auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(block->Data));
            pending.push_back(Pending{block->Offset, block->Length, data,
                                      StorePool().SubmitOrRunHere([this, data, token] {
                                          return StoreOne(std::span<const std::uint8_t>(*data), token);
                                      })});
            if (pending.size() > static_cast<std::size_t>(kOverlapChunksInFlight)) finishOldest();
        }
        while (!pending.empty()) finishOldest();
    } catch (...) {
        // Never leave a store running: wait for every chunk in flight before passing the error on.
        for (auto& p : pending) {
            if (p.chunkId.valid()) p.chunkId.wait();
        }
        throw;
    }
    std::string contentHash = hasher->FinalizeHexAndReset();
    hasher->Dispose();
    const posix::FileStatus closed = posix::Fstat(stream.Fd(), item.PhysicalPath);

    // Everything recorded describes the bytes read, even when the file changed after the walk or
    // while it was read. Only a file that held still, and whose time cannot be shared by a later
    // write, is trusted by later saves and restores.
    const std::int64_t ticks = opened.lastWriteTicks;
    const bool heldStill = static_cast<std::int64_t>(opened.size) == length &&
                           static_cast<std::int64_t>(closed.size) == length &&
                           closed.lastWriteTicks == opened.lastWriteTicks &&
                           closed.changeTicks == opened.changeTicks;
    const bool settled = ticks <= readStart - kTimestampGranularityTicks &&
                         opened.changeTicks <= readStart + ChangeTimeAgeTicks() - kTimestampGranularityTicks;
    if (heldStill && settled) {
        FileMetaCacheEntry fresh;
        fresh.LogicalPath = item.LogicalPath;
        fresh.Length = length;
        fresh.LastWriteTimeUtcTicks = ticks;
        fresh.ContentHash = contentHash;
        fresh.Chunks = chunks;
        fresh.Inode = opened.inode;
        fresh.ChangeTimeUtcTicks = opened.changeTicks;
        m_cache->Upsert(fresh, token);
    }
    m_writer->AddContent(contentHash, length, std::move(chunks));
    NotifyFileCompleted(item.LogicalPath, contentHash, length, ticks);
    return StoredFile{std::move(contentHash), length, ticks};
}

std::int64_t CompactExecutor::ChangeTimeAgeTicks() {
#ifndef KAVEL_TEST_SEAMS
    return 0;
#else
    const auto text = posix::GetEnvironment(kChangeTimeAgeVariable);
    if (!text) return 0;
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    if (error != std::errc() || end != text->data() + text->size() || seconds < 0 || seconds > kMaxChangeTimeAgeSeconds) {
        return 0;
    }
    return seconds * 10000000LL;
#endif
}

std::int64_t CompactExecutor::BytesPerWorker() const noexcept {
    constexpr std::int64_t chunk = FastCdcChunker::kSaveMaxSize;
    const std::int64_t reading = (4 + kOverlapChunksInFlight + 1) * chunk;
    return m_validateExisting ? reading + kOverlapChunksInFlight * chunk : reading;
}

TaskPool& CompactExecutor::StorePool() {
    // Not std::call_once: a pool that finds no memory would throw through the C library's once,
    // which cannot unwind without memory.
    if (TaskPool* pool = m_storePoolReady.load(std::memory_order_acquire)) return *pool;
    std::lock_guard lock(m_storePoolMutex);
    if (!m_storePool) {
        const int processors = posix::ProcessorCount();
        const int wanted = m_workerCount > 0 ? std::min(processors, m_workerCount * kOverlapChunksInFlight) : processors;
        // The chunks they store are counted in the workers' figure; each holds its compressor.
        const int threads = KavelOsMemory::CapWorkersToBudget(wanted, KavelOsMemory::kLightWorkerBytes);
        m_storePool = std::make_unique<TaskPool>(static_cast<std::size_t>(std::max(threads, 1)));
        m_storePoolReady.store(m_storePool.get(), std::memory_order_release);
    }
    return *m_storePool;
}

std::string CompactExecutor::StoreOne(std::span<const std::uint8_t> bytes, const CancellationToken& token) {
    StoreChunkResult stored = m_chunkStore->StoreChunk(bytes, token);
    if (!stored.Created && m_validateExisting && m_validated)
        ValidateExistingChunkOnceAndRepairIfBroken(stored.Ref.ChunkId, bytes, token);
    if (stored.Created && m_chunkCreated) {
        try {
            m_chunkCreated(stored.Ref.ChunkId);
        } catch (...) {
            // the chunk is stored already; one the callback missed is left for gc
        }
    }
    return stored.Ref.ChunkId;
}

void CompactExecutor::ValidateExistingChunkOnceAndRepairIfBroken(const std::string& chunkId,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 const CancellationToken& token) {
    if (!m_validated || !m_validated->TryMarkValidated(chunkId)) return;
    bool broken = false;
    try {
        // Streamed where the store can: a check holds neither the chunk file nor a second copy of
        // the chunk, so that a full save needs no more memory than a first save of the same folder.
        if (auto* reader = dynamic_cast<IChunkStoreIncrementalReader*>(m_chunkStore)) {
            auto hasher = m_hashCalculator->CreateIncrementalHasher();
            reader->AppendChunkToHasher(chunkId, bytes.size(), *hasher, token);
            broken = !TextUtil::EqualsOrdinalIgnoreCase(hasher->FinalizeHexAndReset(), chunkId);
        } else {
            (void)m_chunkStore->LoadChunk(chunkId, token);
        }
    } catch (const OperationCanceledError&) {
        throw;
    } catch (...) {
        broken = true;
    }
    if (broken) m_chunkStore->RepairChunk(chunkId, bytes, token);
}

} // namespace kavel
