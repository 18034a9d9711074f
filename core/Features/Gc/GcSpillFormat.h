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
// Every file is made, read and removed below the descriptor of its folder (GcSpillFolder.h), which
// the run opens below the run folder's own: a folder swapped for a link while the run goes on leads
// nothing out of the run folder. Writers are not thread-safe; one run uses them from its own flow.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavel {

// Limits of the binary records (stored on disk for the run).
inline constexpr std::int32_t kGcMaxIdLength = 4096;
inline constexpr std::int32_t kGcMaxPathLength = 1000000;

// The bucket of an id: the value of its first prefixLength characters when they are all
// hexadecimal digits, else the FNV-1a hash of its UTF-16 code units masked to 4 * prefixLength bits.
std::int32_t GcBucketIndex(std::string_view id, std::int32_t prefixLength);
// Upper-case hexadecimal padded to prefixLength digits (1 to 4), plain upper-case hex otherwise.
std::string GcFormatBucket(std::int32_t bucket, std::int32_t prefixLength);

// The little-endian integers of the records.
inline void GcPutInt32(std::vector<char>& out, std::int32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xFF));
}

inline std::int32_t GcGetInt32(const unsigned char* p) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                     (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}

inline std::int64_t GcGetInt64(const unsigned char* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<std::int64_t>(v);
}

// Buffer sizes of the spill files' writers and readers (not stored).
inline constexpr std::size_t kGcShardBufferSize = 64 * 1024;
inline constexpr std::size_t kGcBucketBufferSize = 64 * 1024;
inline constexpr std::size_t kGcReadBufferSize = 256 * 1024;

} // namespace kavel
