#pragma once
// The coding variants of the two-parity repair code: group width and field size. The kind text is
// stored on disk as the coding kind of a repair group and never changes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavel {

struct RdpVariant {
    std::string_view Kind;            // stored on disk ("rdp_10_2", ...)
    std::int32_t SegmentCount = 0;    // w: segments per shard and bit width of the field GF(2^w)
    std::int32_t DataShardCount = 0;  // data shards per group
    std::int32_t ParityShardCount = 0;  // always 2

    constexpr std::int32_t TotalShardCount() const noexcept { return DataShardCount + ParityShardCount; }

    // The variant whose kind equals kind exactly (case-sensitive). Otherwise ArgumentError
    // "Unknown RDP variant: <kind>" naming kind.
    static const RdpVariant& FromKind(std::string_view kind);
    // The same, or null for an unknown kind.
    static const RdpVariant* TryFromKind(std::string_view kind) noexcept;

    // "RdpVariant { Kind = rdp_10_2, SegmentCount = 4, DataShardCount = 10, ParityShardCount = 2,
    // TotalShardCount = 12 }"
    std::string ToString() const;

    constexpr bool operator==(const RdpVariant& other) const noexcept {
        return Kind == other.Kind && SegmentCount == other.SegmentCount && DataShardCount == other.DataShardCount &&
               ParityShardCount == other.ParityShardCount;
    }

    static const RdpVariant Rdp10_2;
    static const RdpVariant Rdp6_2;
    static const RdpVariant Rdp4_2;
    static const RdpVariant Rdp2_2;
    // The four variants, widest first (the planner's order of preference).
    static const std::array<RdpVariant, 4> All;
};

inline constexpr RdpVariant RdpVariant::Rdp10_2{"rdp_10_2", 4, 10, 2};
inline constexpr RdpVariant RdpVariant::Rdp6_2{"rdp_6_2", 3, 6, 2};
inline constexpr RdpVariant RdpVariant::Rdp4_2{"rdp_4_2", 3, 4, 2};
inline constexpr RdpVariant RdpVariant::Rdp2_2{"rdp_2_2", 2, 2, 2};
inline constexpr std::array<RdpVariant, 4> RdpVariant::All{RdpVariant::Rdp10_2, RdpVariant::Rdp6_2,
                                                           RdpVariant::Rdp4_2, RdpVariant::Rdp2_2};

} // namespace kavel
