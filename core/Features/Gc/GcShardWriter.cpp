/*
 * Sorts garbage collection records into bucket files in two passes, so that a run with many
 * buckets needs few files open at once. WriteReachable and WriteCas append length-prefixed binary
 * records to the shard that ShardFor picks from the high bits of the bucket number, and add their
 * size to that shard's byte count. FlushToBucketFiles then ends writing for good and reads the
 * shards back one by one. Each record is checked and passed on without its bucket number, which
 * the bucket file's name carries from then on. The byte counts tie both passes together: a shard
 * that does not yield exactly what was written fails the flush.
 */
#include "core/Features/Gc/GcShardWriter.h"

#include <cstdio>
#include <unordered_map>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Features/Gc/GcFileReader.h"
#include "core/Features/Gc/GcSpillFormat.h"

namespace kavel {

namespace {
constexpr const char* kShardFolderName = "_shards";

std::size_t ShardBits(std::int32_t prefixLength) {
    // One hex digit of prefix gives 4 bits, so 16 shards with one bucket each. Two or more digits
    // give 8 bits, so 256 shards; with three digits the 4096 buckets fall 16 to a shard.
    const int bits = 4 * prefixLength;
    return static_cast<std::size_t>(bits < 5 ? bits : 8);
}
} // namespace

// The initializers build on each other in the order the fields are declared: m_shards needs the
// shard folder and the open-files limit to be set before it. m_shift drops the low bits that the
// shard number does not use: with a prefix of 3 it is 12 - 8 = 4, so bucket 0xABC goes to shard
// 0xAB.
GcShardWriter::GcShardWriter(const GcSpillFolder& folder, Kind kind, std::int32_t prefixLength,
                             std::size_t maxOpenFiles)
    : m_folder(folder), m_shardFolder(folder.Child(kShardFolderName, GcSpillFolder::Create::IfMissing)), m_kind(kind),
      m_prefixLength(prefixLength), m_shift(4 * prefixLength - static_cast<int>(ShardBits(prefixLength))),
      m_maxOpenFiles(maxOpenFiles == kShareOfLimit ? GcOpenFilesShare(std::size_t{1} << ShardBits(prefixLength))
                                                   : maxOpenFiles),
      m_shards(m_shardFolder, kGcShardBufferSize, m_maxOpenFiles) {
    const std::size_t count = std::size_t{1} << ShardBits(prefixLength);
    for (std::size_t shard = 0; shard < count; ++shard) {
        char name[64];
        std::snprintf(name, sizeof name, "%s_shard_%02X.bin", m_kind == Kind::Reachable ? "reachable" : "cas",
                      static_cast<unsigned>(shard));
        // Added in rising order, because the shard number itself is used as the file's index in
        // m_shards later on.
        m_shards.Add(name, GcFileWriter::Mode::Truncate);
    }
    m_shardBytes.assign(count, 0);
}

GcShardWriter::~GcShardWriter() = default;

std::size_t GcShardWriter::ShardFor(std::int32_t bucket) {
    if (m_closed) throw ObjectDisposedError(m_kind == Kind::Reachable ? "ReachableShardWriter" : "CasShardWriter");
    const std::size_t shard = static_cast<std::size_t>(bucket >> m_shift);
    // The sign is tested as well as the upper bound, so a negative bucket can't pass as an index,
    // whatever the shift made of it.
    if (bucket < 0 || shard >= m_shardBytes.size()) throw InvalidDataError("Invalid shard index.");
    return shard;
}

void GcShardWriter::WriteReachable(std::int32_t bucket, std::string_view id) {
    // Checked before anything is written, so a refused id leaves no partial record in the shard.
    // The reader applies the same limits.
    if (id.empty() || id.size() > static_cast<std::size_t>(kGcMaxIdLength)) {
        throw InvalidDataError("Invalid reachable id length in GC temp file.");
    }
    const std::size_t shard = ShardFor(bucket);
    // Bucket and id length take two bytes each, low byte first: bucket 0x1A3 with a 64-character
    // id starts A3 01 40 00 and takes 68 bytes in all. Two bytes hold bucket numbers up to 0xFFFF,
    // a prefix of four hex digits.
    unsigned char header[4] = {static_cast<unsigned char>(bucket & 0xFF), static_cast<unsigned char>((bucket >> 8) & 0xFF),
                               static_cast<unsigned char>(id.size() & 0xFF),
                               static_cast<unsigned char>((id.size() >> 8) & 0xFF)};
    m_shards.Write(shard, header, 4);
    m_shards.Write(shard, id.data(), id.size());
    m_shardBytes[shard] += 4 + id.size();
}

void GcShardWriter::WriteCas(std::int32_t bucket, std::string_view id, std::int64_t size, std::string_view path) {
    if (id.empty() || id.size() > static_cast<std::size_t>(kGcMaxIdLength)) {
        throw InvalidDataError("Invalid objectId length in GC temp file.");
    }
    if (path.size() > static_cast<std::size_t>(kGcMaxPathLength)) throw InvalidDataError("Invalid filePath length in GC temp file.");
    const std::size_t shard = ShardFor(bucket);
    // The layout is bucket (2 bytes), id length (4), id, size (8, low byte first), path length
    // (4), path, so 18 bytes plus both texts. FlushShard reads the fields in this order; change
    // both together. An empty path is accepted, an empty id is not.
    std::vector<char>& record = m_record;
    record.clear();
    record.push_back(static_cast<char>(bucket & 0xFF));
    record.push_back(static_cast<char>((bucket >> 8) & 0xFF));
    GcPutInt32(record, static_cast<std::int32_t>(id.size()));
    record.insert(record.end(), id.begin(), id.end());
    for (int i = 0; i < 8; ++i) record.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xFF));
    GcPutInt32(record, static_cast<std::int32_t>(path.size()));
    record.insert(record.end(), path.begin(), path.end());
    m_shards.Write(shard, record.data(), record.size());
    m_shardBytes[shard] += record.size();
}

std::string GcShardWriter::BucketName(std::int32_t bucket) const {
    return (m_kind == Kind::Reachable ? "reachable_" : "cas_") + GcFormatBucket(bucket, m_prefixLength) +
           (m_kind == Kind::Reachable ? ".txt" : ".bin");
}

void GcShardWriter::FlushShard(std::size_t shard, const CancellationToken& token) {
    const std::uint64_t expected = m_shardBytes[shard];
    // Closed before the size is looked at, since records may still sit in the write buffer.
    m_shards.Close(shard);
    // A shard that received nothing may have no file at all. If bytes were counted but no file was
    // made, the status check below fails the run.
    if (!m_shards.Made(shard) && expected == 0) return;
    const std::string& name = m_shards.Name(shard);
    const std::string path = m_shards.Path(shard);
    // A shard that holds records must come back whole: a lost reachable id would make a live chunk
    // look like garbage, so a missing, unreadable or short shard fails the run.
    const auto status = m_shardFolder.Status(name);
    if (!status || status->kind != posix::FileKind::Regular || status->size != expected) {
        throw InvalidDataError("GC temp file is missing or truncated: '" + path + "'.");
    }
    if (expected == 0) {
        m_shardFolder.RemoveFile(name);
        return;
    }
    GcFileReader reader(m_shardFolder, name, kGcReadBufferSize);
    // Local to one shard: a bucket lies wholly in one shard, so no later shard needs these files
    // again. Append mode keeps what a bucket file already holds.
    GcBufferedFiles buckets(m_folder, kGcBucketBufferSize, m_maxOpenFiles);
    std::unordered_map<std::int32_t, std::size_t> bucketFiles;
    std::vector<char> scratch;
    std::uint64_t consumed = 0;
    auto writeBucket = [&](std::int32_t bucket, const char* data, std::size_t size) {
        auto [it, added] = bucketFiles.try_emplace(bucket, 0);
        if (added) it->second = buckets.Add(BucketName(bucket), GcFileWriter::Mode::Append);
        buckets.Write(it->second, data, size);
    };
    unsigned char header[8];
    for (std::uint64_t records = 0;; ++records) {
        if ((records & 1023) == 0) token.ThrowIfCancellationRequested();
        const std::size_t got = reader.Read(header, 2);
        // The end of the file is accepted only here, between two records; a short read anywhere
        // else means a cut record.
        if (got == 0) break;
        if (got < 2) throw InvalidDataError("Truncated GC temp file (reachable id).");
        const std::int32_t bucket = header[0] | (header[1] << 8);
        if (m_kind == Kind::Reachable) {
            if (reader.Read(header, 2) != 2) throw InvalidDataError("Truncated GC temp file (reachable id).");
            const std::size_t length = header[0] | (header[1] << 8);
            if (length < 1 || length > static_cast<std::size_t>(kGcMaxIdLength)) {
                throw InvalidDataError("Invalid reachable id length in GC temp file.");
            }
            scratch.resize(length + 1);
            if (reader.Read(scratch.data(), length) != length) throw InvalidDataError("Truncated GC temp file (reachable id).");
            // Reachable ids become text lines, so the newline takes the place of the length and an
            // id must not contain one.
            scratch[length] = '\n';
            writeBucket(bucket, scratch.data(), length + 1);
            // Counts shard bytes, not output bytes: a 64-character id adds 68 here, while 65 go to
            // the bucket file.
            consumed += 4 + length;
            continue;
        }
        if (reader.Read(header, 4) != 4) throw InvalidDataError("Truncated GC temp file (cas idLen).");
        const std::int32_t idLength = GcGetInt32(header);
        if (idLength < 1 || idLength > kGcMaxIdLength) throw InvalidDataError("Invalid objectId length in GC temp file.");
        // Rebuilds the record exactly as it was written but without the two bucket bytes, which
        // are added back when consumed is counted.
        scratch.clear();
        GcPutInt32(scratch, idLength);
        scratch.resize(4 + static_cast<std::size_t>(idLength));
        if (reader.Read(scratch.data() + 4, static_cast<std::size_t>(idLength)) != static_cast<std::size_t>(idLength)) {
            throw InvalidDataError("Truncated GC temp file (cas payload).");
        }
        if (reader.Read(header, 8) != 8) throw InvalidDataError("Truncated GC temp file (cas size).");
        scratch.insert(scratch.end(), header, header + 8);
        if (reader.Read(header, 4) != 4) throw InvalidDataError("Truncated GC temp file (cas pathLen).");
        const std::int32_t pathLength = GcGetInt32(header);
        // The unsigned comparison turns a negative length into a huge one, so a single test
        // refuses both ends; zero passes.
        if (static_cast<std::uint32_t>(pathLength) > static_cast<std::uint32_t>(kGcMaxPathLength)) {
            throw InvalidDataError("Invalid filePath length in GC temp file.");
        }
        scratch.insert(scratch.end(), header, header + 4);
        const std::size_t base = scratch.size();
        scratch.resize(base + static_cast<std::size_t>(pathLength));
        if (reader.Read(scratch.data() + base, static_cast<std::size_t>(pathLength)) != static_cast<std::size_t>(pathLength)) {
            throw InvalidDataError("Truncated GC temp file (cas payload).");
        }
        writeBucket(bucket, scratch.data(), scratch.size());
        consumed += 2 + scratch.size();
    }
    if (consumed != expected) throw InvalidDataError("GC temp file is missing or truncated: '" + path + "'.");
    // The shard is removed only after its bucket files are closed, so an error thrown while
    // closing them leaves the shard unremoved at this point.
    buckets.CloseAll();
    m_shardFolder.RemoveFile(name);
}

void GcShardWriter::FlushToBucketFiles(const CancellationToken& token) {
    if (m_closed) return;
    // Set before the work starts: after a failed flush a second call returns at once instead of
    // appending the same records twice, and further writes throw.
    m_closed = true;
    try {
        for (std::size_t shard = 0; shard < m_shardBytes.size(); ++shard) {
            token.ThrowIfCancellationRequested();
            FlushShard(shard, token);
        }
    } catch (...) {
        // On failure or cancellation the shards go too, but bucket files already written stay,
        // possibly incomplete, so the caller must not use them.
        SafeFs::DeleteTreeAt(m_folder.Fd(), kShardFolderName);
        throw;
    }
    SafeFs::DeleteTreeAt(m_folder.Fd(), kShardFolderName);
}

} // namespace kavel
