#pragma once
// The spill files of one garbage collection run: every id set of the run lives on disk, split into
// buckets by the leading hexadecimal digits of the id, and is read back one bucket at a time.
//
// Run folder .kavel/tmp/gc/<yyyyMMdd_HHmmss>_<32 hex>/ (stored on disk for the run only; where the
// workspace cannot be written, is full or is short of room for the spill, the same below a private
// folder of the system temporary folder):
//   reachable/reachable_<B>.txt        reachable chunk ids of bucket B, one per line ("\n")
//   tree_reachable/reachable_<B>.txt   reachable tree hashes
//   content/reachable_<B>.txt          content hashes of the finalized snapshots
//   cas/cas_<B>.bin                    chunk files of the store (binary records, below)
//   garbage/garbage_<B>.bin            garbage chunk files (same records)
//   <folder>/_shards/*_shard_<SS>.bin  first-stage shards, only while spilling
//   deleted_ids.txt                    garbage chunk ids handed to the deleters
//   deleted_snapshot_stats.txt         one line per manifest with deleted snapshots
// B is the bucket in upper-case hexadecimal of exactly the prefix length; SS two hex digits.
// Integers are little-endian. A chunk record: id length (int32), id bytes (UTF-8), size (int64),
// path length (int32), path bytes (UTF-8). A reachable shard record: bucket (uint16), id length
// (uint16), id bytes. A chunk shard record: bucket (uint16) followed by a chunk record.
//
// Writers are not thread-safe; one run uses them from its own flow.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Fs/ScratchFolder.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Threads/BoundedQueue.h"
#include "core/Common/Threads/WorkerThreads.h"

namespace kavel {

// Limits of the binary records (stored on disk for the run).
inline constexpr std::int32_t kGcMaxIdLength = 4096;
inline constexpr std::int32_t kGcMaxPathLength = 1000000;

// The bucket of an id: the value of its first prefixLength characters when they are all
// hexadecimal digits, else the FNV-1a hash of its UTF-16 code units masked to 4 * prefixLength bits.
std::int32_t GcBucketIndex(std::string_view id, std::int32_t prefixLength);
// Upper-case hexadecimal padded to prefixLength digits (1 to 4), plain upper-case hex otherwise.
std::string GcFormatBucket(std::int32_t bucket, std::int32_t prefixLength);

// A file written through a private buffer (allocated on first write). Throws per the POSIX layer.
class GcFileWriter {
public:
    enum class Mode { Truncate, Append };
    GcFileWriter(std::string path, Mode mode, std::size_t bufferSize);
    GcFileWriter(const GcFileWriter&) = delete;
    GcFileWriter& operator=(const GcFileWriter&) = delete;
    ~GcFileWriter();  // closes without throwing; unflushed bytes are lost

    void Write(const void* data, std::size_t size);
    void WriteInt32(std::int32_t value);
    void WriteInt64(std::int64_t value);
    void Flush();
    // Flushes and closes; later writes throw.
    void Close();
    const std::string& Path() const noexcept { return m_path; }
    std::uint64_t BytesWritten() const noexcept { return m_written; }

private:
    std::string m_path;
    posix::UniqueFd m_fd;
    std::unique_ptr<char[]> m_buffer;  // allocated on first write, never zero-filled
    std::size_t m_bufferSize;
    std::size_t m_used = 0;
    std::uint64_t m_written = 0;
};

// A file read through a private buffer.
class GcFileReader {
public:
    GcFileReader(std::string path, std::size_t bufferSize);
    // Reads up to size bytes; fewer only at the end of the file.
    std::size_t Read(void* data, std::size_t size);
    // Skips size bytes; returns how many were there.
    std::uint64_t Skip(std::uint64_t size);
    const std::string& Path() const noexcept { return m_path; }

private:
    bool Fill();
    std::string m_path;
    posix::UniqueFd m_fd;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_bufferSize;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
};

// Reads the chunk records of one cas_<B>.bin or garbage_<B>.bin file.
class GcBinaryBucketReader {
public:
    explicit GcBinaryBucketReader(const std::string& path);
    // The next record's id and size; false at the end of the file. The path bytes stay unread
    // until ReadPath or SkipPath. InvalidDataError for a malformed or truncated record.
    bool TryReadRecordHeader(std::string_view& id, std::int64_t& size, std::int32_t& pathLength);
    std::string_view ReadPath(std::int32_t pathLength);
    void SkipPath(std::int32_t pathLength);

private:
    GcFileReader m_reader;
    std::string m_id;
    std::string m_path;
};

// How many files one spill writer of a run may keep open at once: at most `most`, and where the
// open-files limit is lower than a run needs, a quarter of the descriptors this process has spare
// now after a reserve for the run's databases, folder walkers and deleters (so that the three
// writers of the marking and the flush of one of them fit beside each other); at least 2.
std::size_t GcOpenFilesShare(std::size_t most);

// Files each written through a buffer of its own (allocated on first write), with at most maxOpen
// of them open at a time: a buffer written out while maxOpen files are open first closes the file
// written out longest ago, whose buffer stays. A file is made on its first write-out (truncated with
// Mode::Truncate) and appended to afterwards, so hundreds of files need only a few descriptors.
// Throws per the POSIX layer.
class GcBufferedFiles {
public:
    GcBufferedFiles(std::size_t bufferSize, std::size_t maxOpen);
    GcBufferedFiles(const GcBufferedFiles&) = delete;
    GcBufferedFiles& operator=(const GcBufferedFiles&) = delete;
    ~GcBufferedFiles();  // closes without throwing; unwritten bytes are lost

    // Adds a file, made nothing yet; its number.
    std::size_t Add(std::string path, GcFileWriter::Mode mode);
    void Write(std::size_t file, const void* data, std::size_t size);
    // Writes out the file's buffer and closes it, freeing the buffer; a later write appends.
    void Close(std::size_t file);
    void CloseAll();
    // Whether anything was ever written out to the file (it exists then).
    bool Made(std::size_t file) const { return m_files[file].made; }
    const std::string& Path(std::size_t file) const { return m_files[file].path; }
    std::size_t OpenCount() const noexcept { return m_open; }

private:
    struct File {
        std::string path;
        GcFileWriter::Mode mode = GcFileWriter::Mode::Truncate;
        posix::UniqueFd fd;
        std::unique_ptr<char[]> buffer;  // never zero-filled
        std::size_t used = 0;
        bool made = false;
        std::uint64_t lastWriteOut = 0;
    };
    void WriteOut(File& file, const void* data, std::size_t size);
    void MakeRoom();

    std::size_t m_bufferSize;
    std::size_t m_maxOpen;
    std::size_t m_open = 0;
    std::uint64_t m_clock = 0;
    std::vector<File> m_files;
};

// The first stage of a bucketed spill: records go to at most 256 shard files, each holding whole
// buckets; FlushToBucketFiles then splits every shard into its bucket files. The writer counts
// the bytes it put into each shard and fails the flush when a shard came back shorter or missing,
// so no record is ever lost silently. At most maxOpenFiles shard files are open at a time, and as
// many bucket files during the flush (GcBufferedFiles).
class GcShardWriter {
public:
    enum class Kind { Reachable, Cas };
    // What the run's open-files limit allows (GcOpenFilesShare), looked at when the writer is made.
    static constexpr std::size_t kShareOfLimit = 0;
    // folder: where the bucket files go; namePrefix: "reachable" or "cas".
    GcShardWriter(std::string folder, Kind kind, std::int32_t prefixLength, std::size_t maxOpenFiles = kShareOfLimit);
    GcShardWriter(const GcShardWriter&) = delete;
    GcShardWriter& operator=(const GcShardWriter&) = delete;
    ~GcShardWriter();

    void WriteReachable(std::int32_t bucket, std::string_view id);
    void WriteCas(std::int32_t bucket, std::string_view id, std::int64_t size, std::string_view path);
    // Turns the shards into bucket files (appending to existing ones) and removes the shards.
    void FlushToBucketFiles(const CancellationToken& token);

private:
    std::size_t ShardFor(std::int32_t bucket);
    void FlushShard(std::size_t shard, const CancellationToken& token);
    std::string BucketPath(std::int32_t bucket) const;

    std::string m_folder;
    std::string m_shardFolder;
    Kind m_kind;
    std::int32_t m_prefixLength;
    int m_shift = 0;
    std::size_t m_maxOpenFiles;
    GcBufferedFiles m_shards;
    std::vector<std::uint64_t> m_shardBytes;
    std::vector<char> m_record;  // one chunk shard record, reused
    bool m_closed = false;
};

// Appends chunk records to garbage_<B>.bin files, keeping at most maxOpen files open (least
// recently used closed first).
class GcBucketBinaryWriter {
public:
    GcBucketBinaryWriter(std::string folder, std::string namePrefix, std::int32_t prefixLength, std::size_t maxOpen);
    void WriteRecord(std::int32_t bucket, std::string_view id, std::int64_t size, std::string_view path);
    std::string GetPath(std::int32_t bucket) const;
    // Flushes and closes every file; throws when a flush fails.
    void Close();

private:
    std::string m_folder;
    std::string m_prefix;
    std::int32_t m_prefixLength;
    std::size_t m_maxOpen;
    std::uint64_t m_clock = 0;
    struct Open {
        std::unique_ptr<GcFileWriter> writer;
        std::uint64_t lastUse = 0;
    };
    std::unordered_map<std::int32_t, Open> m_open;
};

// Unlinks spill files on background threads, so that a run neither waits for the removal of
// thousands of bucket files at its end nor removes them one at a time. Every failure is ignored
// (what stays is left to the recursive removal of the run folder).
class GcSpillRemover {
public:
    // threads: how many unlink at once (at least 1); they start with the first queued file.
    explicit GcSpillRemover(std::int32_t threads);
    GcSpillRemover(const GcSpillRemover&) = delete;
    GcSpillRemover& operator=(const GcSpillRemover&) = delete;
    ~GcSpillRemover();  // Drain()

    // Queues one file (a link there is removed as a link).
    void RemoveFile(std::string path) noexcept;
    // Queues every entry of folder but its subfolders, unlinked relative to the folder opened
    // without following a link (a folder that is a link, or gone, queues nothing).
    void RemoveFilesOf(const std::string& folder) noexcept;
    // Waits until every queued file is handled and stops the threads; later files are unlinked
    // on the caller's thread.
    void Drain() noexcept;

private:
    struct Item {
        std::shared_ptr<posix::DirectoryStream> folder;  // empty: name is a path
        std::string name;
    };
    void Queue(Item item) noexcept;
    static void Unlink(const Item& item) noexcept;

    std::int32_t m_threads;
    std::unique_ptr<BoundedQueue<Item>> m_queue;
    WorkerGroup m_workers;  // after m_queue, which they pop
    bool m_drained = false;
};

// The run folder and the bucket sets of one run.
class GcSpillRun {
public:
    // Creates <temp root>/gc/<UTC time>_<32 hex> with reachable/, tree_reachable/, cas/, garbage/:
    // under .kavel/tmp, or where the workspace cannot be written under a private folder of the
    // system temporary folder (ScratchFolder.h). removers: threads that unlink spill files (see
    // Discard and the destructor).
    // The folder goes to the system temporary folder at once with ScratchFolder::Place::System, and
    // where .kavel/tmp has less room than the run may need (kRoomPerManifestByte times the size of
    // manifest.db, and kRoomAtLeast).
    static std::unique_ptr<GcSpillRun> Create(const std::string& workspaceRoot, std::int32_t prefixLength,
                                              std::int32_t removers = 1,
                                              ScratchFolder::Place place = ScratchFolder::Place::Workspace);
    static constexpr std::uint64_t kRoomPerManifestByte = 4;
    static constexpr std::uint64_t kRoomAtLeast = 16 * 1024 * 1024;
    GcSpillRun(const GcSpillRun&) = delete;
    GcSpillRun& operator=(const GcSpillRun&) = delete;
    // Removes the run folder (best effort, never following links; the files of its folders by
    // the remover threads), an emptied gc folder and a private temp root.
    ~GcSpillRun();

    // A spill file, or the files of a spill folder, that nothing later in the run reads: removed
    // in the background while the run goes on. One caller at a time.
    void Discard(std::string path) noexcept { m_remover.RemoveFile(std::move(path)); }
    void DiscardFilesOf(const std::string& folder) noexcept { m_remover.RemoveFilesOf(folder); }

    const std::string& RunFolder() const noexcept { return m_runFolder; }
    // Whether the run folder lies in the workspace's .kavel/tmp.
    bool InWorkspace() const noexcept { return m_folder.InWorkspace(); }
    std::int32_t PrefixLength() const noexcept { return m_prefixLength; }
    std::string ReachableFolder() const { return m_runFolder + "/reachable"; }
    std::string TreeReachableFolder() const { return m_runFolder + "/tree_reachable"; }
    std::string ContentFolder() const { return m_runFolder + "/content"; }
    std::string CasFolder() const { return m_runFolder + "/cas"; }
    std::string GarbageFolder() const { return m_runFolder + "/garbage"; }
    std::string DeletedIdsPath() const { return m_runFolder + "/deleted_ids.txt"; }
    std::string DeletedSnapshotStatsPath() const { return m_runFolder + "/deleted_snapshot_stats.txt"; }
    std::string GetReachablePath(std::int32_t bucket) const;
    std::string GetTreeReachablePath(std::int32_t bucket) const;
    std::string GetContentPath(std::int32_t bucket) const;
    std::string GetCasPath(std::int32_t bucket) const;
    std::string GetGarbagePath(std::int32_t bucket) const;

    // Buckets in the order they were first met.
    void AddChunkBucket(std::int32_t bucket);
    void AddGarbageBucket(std::int32_t bucket);
    const std::vector<std::int32_t>& ChunkBuckets() const noexcept { return m_chunkBuckets; }
    const std::vector<std::int32_t>& GarbageBuckets() const noexcept { return m_garbageBuckets; }

private:
    GcSpillRun(ScratchFolder folder, std::int32_t prefixLength, std::int32_t removers);
    ScratchFolder m_folder;  // destroyed last: a private temp root goes after the run folder
    std::string m_runFolder;
    std::int32_t m_prefixLength;
    std::vector<std::int32_t> m_chunkBuckets;
    std::unordered_set<std::int32_t> m_chunkBucketSet;
    std::vector<std::int32_t> m_garbageBuckets;
    std::unordered_set<std::int32_t> m_garbageBucketSet;
    GcSpillRemover m_remover;
};

// Loads a reachable bucket file into set: lines trimmed of bytes up to 0x20, blank lines skipped,
// repeats kept once. A missing file adds nothing.
void GcLoadReachableIds(const std::string& path, std::unordered_set<std::string>& set, const CancellationToken& token);

} // namespace kavel
