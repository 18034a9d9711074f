/*
 * Rounds the longest data shard up to whole, equally long segments to get a shard geometry, and
 * prints that geometry as text.
 */
#include "core/Features/Repair/RdpLayout.h"

#include <limits>

#include "core/Common/Base/Errors.h"

namespace kavel {

RdpLayout RdpLayout::Create(const RdpVariant& variant, std::int64_t maxDataLength) {
    if (maxDataLength < 0) throw ArgumentOutOfRangeError("maxDataLength", "Max data length must be >= 0.");
    const std::int64_t rows = variant.SegmentCount;
    if (rows <= 0) throw ArgumentError("RDP layout row count does not match variant.", "variant");
    // Rounding up through the remainder avoids adding rows - 1 first, which could overflow near
    // the 64-bit limit. With 4 rows, 10 bytes give 2 + 1 = 3 per segment and a 12-byte shard.
    std::int64_t segment = maxDataLength / rows + (maxDataLength % rows != 0 ? 1 : 0);
    // A group whose chunks are all empty still gets one byte per segment, so ShardSize equals the
    // row count.
    if (segment == 0) segment = 1;
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (segment > kMax) {
        throw ArgumentOutOfRangeError("maxDataLength", "RDP segment size exceeds supported in-memory buffer length.");
    }
    // Both factors fit in 32 bits here, so the 64-bit product is exact; this check protects the
    // narrowing casts below.
    if (segment * rows > kMax) throw InvalidOperationError("Arithmetic operation resulted in an overflow.");
    RdpLayout layout;
    layout.RowCount = static_cast<std::int32_t>(rows);
    layout.SegmentSize = static_cast<std::int32_t>(segment);
    layout.ShardSize = static_cast<std::int32_t>(segment * rows);
    return layout;
}

std::string RdpLayout::ToString() const {
    return "RdpLayout { RowCount = " + std::to_string(RowCount) + ", SegmentSize = " + std::to_string(SegmentSize) +
           ", ShardSize = " + std::to_string(ShardSize) + " }";
}

} // namespace kavel
