#pragma once
// The two-parity erasure code of the repair layer. A group holds DataShardCount data shards and two
// parity shards, P (shard 0, the XOR of the data shards) and Q (shard 1, the XOR of the data shards
// weighted by distinct non-zero elements c_i = x^i of GF(2^w)); any two absent shards are rebuilt
// from the others. Each shard is cut into w segments, and multiplying by a field element is done as a
// w-by-w bit matrix saying which source segment is XORed into which destination segment, so all
// work is word-wide XOR of byte ranges. Stored parity depends on every detail here (segment order,
// polynomials, coefficients); none of it may change.
//
// Pure computation on memory. A codec is immutable after construction and may serve any number of
// threads at once; every call allocates its own buffers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Features/Repair/RdpLayout.h"
#include "core/Features/Repair/RdpVariant.h"

namespace kavel {

using RdpShard = std::vector<std::uint8_t>;

struct RdpRecoverResult {
    std::vector<RdpShard> DataShards;    // every data shard, ShardSize bytes, the absent ones rebuilt
    std::vector<RdpShard> ParityShards;  // P and Q, ShardSize bytes, the absent ones rebuilt
    std::int32_t MissingDataShardCount = 0;
    std::int32_t MissingParityShardCount = 0;
    bool operator==(const RdpRecoverResult&) const = default;
};

class RdpCodec {
public:
    // One linear equation over GF(2) whose unknowns are segments: bit v of Mask set means unknown v
    // takes part, and Rhs is the XOR of the unknowns it names.
    struct Equation {
        std::uint64_t Mask = 0;
        std::vector<std::uint8_t> Rhs;
        bool operator==(const Equation&) const = default;
    };

    // Errors, in this order (ArgumentError naming variant unless said otherwise):
    // ParityShardCount != 2 -> "RDP repair codec requires exactly two parity shards.";
    // DataShardCount > 2^w - 1 -> "RDP variant has more data shards than its XOR matrix field can
    // address."; w not 2, 3 or 4 -> ArgumentOutOfRangeError "Unsupported XOR-matrix field size."
    // naming bits.
    explicit RdpCodec(const RdpVariant& variant);

    const RdpVariant& Variant() const noexcept { return m_variant; }

    // P and Q, ShardSize bytes each. dataShards holds DataShardCount spans, each at most ShardSize
    // bytes (shorter ones count as padded with zeros; an empty one is a virtual zero member).
    // Errors: a wrong count -> ArgumentError "Expected <n> data shards, got <m>." naming dataShards;
    // the layout check (see ValidateLayout); a shard longer than ShardSize -> ArgumentError "Data
    // shard exceeds RDP layout shard size." naming dataShards.
    std::vector<RdpShard> Encode(std::span<const std::span<const std::uint8_t>> dataShards,
                                 const RdpLayout& layout) const;
    std::vector<RdpShard> Encode(const std::vector<RdpShard>& dataShards, const RdpLayout& layout) const;
    // As Encode, writing P and Q into buffers of ShardSize bytes each (whatever they held), so a
    // caller encoding many groups reuses two buffers. Other sizes: ArgumentError "Parity buffers
    // must be of the RDP layout shard size." naming parity.
    void EncodeInto(std::span<const std::span<const std::uint8_t>> dataShards, const RdpLayout& layout,
                    std::span<std::uint8_t> p, std::span<std::uint8_t> q) const;

    // Rebuilds the absent (nullopt) shards. Present shards must be exactly ShardSize bytes; the
    // result holds them unchanged (the buffers given are taken over, so callers may move them in).
    // Errors: wrong counts ("Expected <n> data shards, got <m>." naming dataShards, "Expected 2
    // parity shards, got <m>." naming parityShards); the layout check; a present shard of another
    // length -> ArgumentError "All supplied data shards must be padded to the RDP layout shard size."
    // (dataShards) or "All supplied parity shards must be padded to the RDP layout shard size."
    // (parityShards); more than two absent -> InvalidOperationError "RDP group has more missing
    // shards than repair parity can recover.".
    RdpRecoverResult Recover(std::vector<std::optional<RdpShard>> dataShards,
                             std::vector<std::optional<RdpShard>> parityShards, const RdpLayout& layout) const;

    // The product of a and b in GF(2^bits) modulo polynomial (shift and add).
    static std::uint32_t GfMultiply(std::uint32_t a, std::uint32_t b, std::int32_t bits, std::uint32_t polynomial);
    // The primitive polynomial of GF(2^bits), x^bits included: 0x7, 0xB, 0x13.
    static std::uint32_t PrimitivePolynomial(std::int32_t bits);

    // Gauss-Jordan elimination over GF(2) with segments as values; returns the value of each of
    // variableCount unknowns. Errors: 64 or more unknowns -> InvalidOperationError "Too many unknown
    // RDP blocks for the current bit-mask solver."; an unknown without a single-variable pivot row ->
    // "RDP recovery equations are underdetermined."; a right-hand side of another length than
    // segmentLength -> "Invalid RDP equation segment length.".
    static std::vector<std::vector<std::uint8_t>> SolveBinarySystem(std::vector<Equation> equations,
                                                                    std::int32_t variableCount,
                                                                    std::int32_t segmentLength);

    // destination[i] ^= source[i] for every i < source.size(); destination must be at least as long.
    static void XorInto(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination);

private:
    // Row count must equal w ("RDP layout row count does not match variant."), SegmentSize > 0 and
    // ShardSize == SegmentSize * w ("Invalid RDP layout."); ArgumentError naming layout.
    void ValidateLayout(const RdpLayout& layout) const;
    // The count, the layout, then each shard's length (see Encode).
    void ValidateEncodeInput(std::span<const std::span<const std::uint8_t>> dataShards, const RdpLayout& layout) const;
    // Bit j set: source segment k of data shard i enters destination segment j of Q, that is bit j
    // of c_i * x^k. Indexed [i * w + k].
    std::uint32_t QMatrixRow(std::int32_t shard, std::int32_t sourceSegment) const {
        return m_qMatrix[static_cast<std::size_t>(shard * m_variant.SegmentCount + sourceSegment)];
    }
    void RecoverMissingData(std::vector<RdpShard>& data, const std::vector<std::int32_t>& missing,
                            const RdpShard* p, const RdpShard* q, const RdpLayout& layout) const;

    RdpVariant m_variant;
    std::uint32_t m_polynomial;
    std::vector<std::uint32_t> m_coefficients;  // c_i = x^i
    std::vector<std::uint32_t> m_qMatrix;
};

} // namespace kavel
