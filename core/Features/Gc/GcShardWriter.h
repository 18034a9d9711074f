#pragma once
// The first stage of a garbage collection run's bucketed spill: shard files, then bucket files
// (GcSpillFormat.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Gc/GcBufferedFiles.h"
#include "core/Features/Gc/GcSpillFolder.h"

namespace kavel {

// The first stage of a bucketed spill: records go to at most 256 shard files (in the folder
// "_shards" of the bucket files' folder), each holding whole buckets; FlushToBucketFiles then splits every shard into its bucket files. The writer counts
// the bytes it put into each shard and fails the flush when a shard came back shorter or missing,
// so no record is ever lost silently. At most maxOpenFiles shard files are open at a time, and as
// many bucket files during the flush (GcBufferedFiles).
class GcShardWriter {
public:
    enum class Kind { Reachable, Cas };
    // What the run's open-files limit allows (GcOpenFilesShare), looked at when the writer is made.
    static constexpr std::size_t kShareOfLimit = 0;
    // folder: where the bucket files go ("reachable_<B>.txt" or "cas_<B>.bin" by kind).
    GcShardWriter(const GcSpillFolder& folder, Kind kind, std::int32_t prefixLength,
                  std::size_t maxOpenFiles = kShareOfLimit);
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
    std::string BucketName(std::int32_t bucket) const;

    GcSpillFolder m_folder;
    GcSpillFolder m_shardFolder;
    Kind m_kind;
    std::int32_t m_prefixLength;
    int m_shift = 0;
    std::size_t m_maxOpenFiles;
    GcBufferedFiles m_shards;
    std::vector<std::uint64_t> m_shardBytes;
    std::vector<char> m_record;  // one chunk shard record, reused
    bool m_closed = false;
};

} // namespace kavel
