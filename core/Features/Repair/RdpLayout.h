#pragma once
// The byte geometry of one repair group: every shard, data or parity, is ShardSize bytes cut into
// RowCount segments of SegmentSize bytes (segment k is [k * SegmentSize, (k + 1) * SegmentSize)).

#include <cstdint>
#include <string>

#include "core/Features/Repair/RdpVariant.h"

namespace kavel {

struct RdpLayout {
    std::int32_t RowCount = 0;     // equals the variant's SegmentCount
    std::int32_t SegmentSize = 0;  // bytes, at least 1
    std::int32_t ShardSize = 0;    // SegmentSize * RowCount

    // The layout for a group whose longest data shard has maxDataLength bytes: SegmentSize =
    // ceil(maxDataLength / w), at least 1. Errors: maxDataLength < 0 -> ArgumentOutOfRangeError "Max
    // data length must be >= 0."; a segment above 2^31 - 1 bytes -> ArgumentOutOfRangeError "RDP
    // segment size exceeds supported in-memory buffer length." (both naming maxDataLength); a shard
    // size beyond 32 bits -> InvalidOperationError "Arithmetic operation resulted in an overflow.".
    static RdpLayout Create(const RdpVariant& variant, std::int64_t maxDataLength);

    std::string ToString() const;
    bool operator==(const RdpLayout&) const = default;
};

} // namespace kavel
