// Encoding walks the shards block by block (a block being the same byte range of every segment), so
// the P and Q blocks it XORs into stay in cache while each source block is read from memory once;
// Q is accumulated in Horner form, so each data byte is XORed into Q once, plus one XOR of a
// segment per shard for the multiplication by x.
//
// Recovery of absent data shards sets up one equation per segment row: from P, segment i of P XOR
// segment i of each present shard equals the XOR of segment i of the absent shards; from Q, the same
// with Q's bit matrix. The unknowns (segment k of the f-th absent shard is unknown k + w * f) are
// then solved by Gauss-Jordan elimination over GF(2), each row operation XORing whole segments.
// Absent parity is encoded afresh from the completed data.

#include "core/Features/Repair/RdpCodec.h"

#include <algorithm>
#include <cstring>

#include "core/Common/Base/Errors.h"

namespace kavel {

namespace {

// Bytes per block of a segment processed at once by Encode: the P blocks and the Q accumulator
// (2 * w blocks) stay in the first- or second-level cache while the data streams past.
constexpr std::size_t kEncodeBlock = 16 * 1024;

// Sixteen bytes as two words, for word-wide XOR the compiler keeps in vector registers.
typedef std::uint64_t Words __attribute__((vector_size(16)));

inline Words Load(const std::uint8_t* at) noexcept {
    Words words;
    std::memcpy(&words, at, sizeof words);
    return words;
}

inline void Store(std::uint8_t* at, Words words) noexcept { std::memcpy(at, &words, sizeof words); }

// destinations[d][i] ^= source[i] for each destination, reading the source once.
template <std::size_t N>
void XorIntoEach(std::uint8_t* const (&destinations)[N], const std::uint8_t* source, std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        for (std::size_t at = i; at < i + 64; at += 16) {
            const Words words = Load(source + at);
            for (std::uint8_t* destination : destinations) Store(destination + at, Load(destination + at) ^ words);
        }
    }
    for (; i < count; ++i) {
        for (std::uint8_t* destination : destinations) destination[i] ^= source[i];
    }
}

void XorBytes(std::uint8_t* destination, const std::uint8_t* source, std::size_t count) noexcept {
    std::uint8_t* const destinations[] = {destination};
    XorIntoEach(destinations, source, count);
}

void XorBytes2(std::uint8_t* first, std::uint8_t* second, const std::uint8_t* source, std::size_t count) noexcept {
    std::uint8_t* const destinations[] = {first, second};
    XorIntoEach(destinations, source, count);
}

std::string CountMessage(std::int32_t expected, std::size_t got, const char* what) {
    return "Expected " + std::to_string(expected) + " " + what + " shards, got " + std::to_string(got) + ".";
}

} // namespace

RdpCodec::RdpCodec(const RdpVariant& variant) : m_variant(variant), m_polynomial(0) {
    if (variant.ParityShardCount != 2) {
        throw ArgumentError("RDP repair codec requires exactly two parity shards.", "variant");
    }
    const std::int32_t bits = variant.SegmentCount;
    const std::int64_t fieldElements = bits >= 0 && bits < 62 ? (std::int64_t{1} << bits) - 1 : INT64_MAX;
    if (variant.DataShardCount > fieldElements) {
        throw ArgumentError("RDP variant has more data shards than its XOR matrix field can address.", "variant");
    }
    m_polynomial = PrimitivePolynomial(bits);

    m_coefficients.reserve(static_cast<std::size_t>(variant.DataShardCount));
    std::uint32_t coefficient = 1;
    for (std::int32_t i = 0; i < variant.DataShardCount; ++i) {
        m_coefficients.push_back(coefficient);
        coefficient = GfMultiply(coefficient, 2, bits, m_polynomial);
    }
    for (std::int32_t i = 0; i < variant.DataShardCount; ++i) {
        for (std::int32_t k = 0; k < bits; ++k) {
            m_qMatrix.push_back(GfMultiply(m_coefficients[static_cast<std::size_t>(i)], 1u << k, bits, m_polynomial));
        }
    }
}

std::uint32_t RdpCodec::PrimitivePolynomial(std::int32_t bits) {
    switch (bits) {
        case 2: return 0x7;
        case 3: return 0xB;
        case 4: return 0x13;
        default: throw ArgumentOutOfRangeError("bits", "Unsupported XOR-matrix field size.");
    }
}

std::uint32_t RdpCodec::GfMultiply(std::uint32_t a, std::uint32_t b, std::int32_t bits, std::uint32_t polynomial) {
    const std::uint32_t mask = (1u << bits) - 1u;
    std::uint32_t result = 0;
    while (b != 0) {
        if ((b & 1u) != 0) result ^= a;
        b >>= 1;
        const bool high = (a & (1u << (bits - 1))) != 0;
        a <<= 1;
        if (high) a ^= polynomial;
        a &= mask;
    }
    return result & mask;
}

void RdpCodec::XorInto(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination) {
    if (destination.size() < source.size()) throw ArgumentError("Destination is shorter than source.", "destination");
    XorBytes(destination.data(), source.data(), source.size());
}

void RdpCodec::ValidateLayout(const RdpLayout& layout) const {
    if (layout.RowCount != m_variant.SegmentCount) {
        throw ArgumentError("RDP layout row count does not match variant.", "layout");
    }
    if (layout.SegmentSize <= 0 ||
        static_cast<std::int64_t>(layout.ShardSize) !=
            static_cast<std::int64_t>(layout.SegmentSize) * m_variant.SegmentCount) {
        throw ArgumentError("Invalid RDP layout.", "layout");
    }
}

std::vector<RdpShard> RdpCodec::Encode(const std::vector<RdpShard>& dataShards, const RdpLayout& layout) const {
    std::vector<std::span<const std::uint8_t>> spans(dataShards.begin(), dataShards.end());
    return Encode(std::span<const std::span<const std::uint8_t>>(spans), layout);
}

std::vector<RdpShard> RdpCodec::Encode(std::span<const std::span<const std::uint8_t>> dataShards,
                                       const RdpLayout& layout) const {
    ValidateEncodeInput(dataShards, layout);
    std::vector<RdpShard> parity(2, RdpShard(static_cast<std::size_t>(layout.ShardSize)));
    EncodeInto(dataShards, layout, parity[0], parity[1]);
    return parity;
}

void RdpCodec::ValidateEncodeInput(std::span<const std::span<const std::uint8_t>> dataShards,
                                   const RdpLayout& layout) const {
    if (dataShards.size() != static_cast<std::size_t>(m_variant.DataShardCount)) {
        throw ArgumentError(CountMessage(m_variant.DataShardCount, dataShards.size(), "data"), "dataShards");
    }
    ValidateLayout(layout);
    const auto shardSize = static_cast<std::size_t>(layout.ShardSize);
    for (const auto& shard : dataShards) {
        if (shard.size() > shardSize) throw ArgumentError("Data shard exceeds RDP layout shard size.", "dataShards");
    }
}

void RdpCodec::EncodeInto(std::span<const std::span<const std::uint8_t>> dataShards, const RdpLayout& layout,
                          std::span<std::uint8_t> p, std::span<std::uint8_t> q) const {
    ValidateEncodeInput(dataShards, layout);
    const auto shardSize = static_cast<std::size_t>(layout.ShardSize);
    if (p.size() != shardSize || q.size() != shardSize) {
        throw ArgumentError("Parity buffers must be of the RDP layout shard size.", "parity");
    }
    const auto segment = static_cast<std::size_t>(layout.SegmentSize);
    const auto rows = static_cast<std::size_t>(layout.RowCount);
    // The polynomial's terms below x^w: where the top segment feeds back when multiplying by x.
    const std::uint32_t feedback = m_polynomial & ((1u << rows) - 1u);

    // Both parities are built in cache-sized blocks and copied out once. Q is accumulated in Horner
    // form, Q = D0 + x(D1 + x(D2 + ...)), which equals the sum of c_i * D_i for c_i = x^i.
    // Multiplying the accumulator by x moves segment j to j + 1 (done by renaming buffers) and feeds
    // the top segment back into the segments of the polynomial's lower terms (one XOR each; the
    // constant term is the renamed top itself).
    const std::size_t blockSize = std::min(kEncodeBlock, segment);
    std::vector<std::uint8_t> scratch(2 * rows * blockSize);
    std::uint8_t* const pBlocks = scratch.data();
    std::vector<std::uint8_t*> accumulator(rows);  // logical segment of Q -> its block buffer
    for (std::size_t offset = 0; offset < segment; offset += blockSize) {
        const std::size_t blockLength = std::min(blockSize, segment - offset);
        std::memset(scratch.data(), 0, scratch.size());
        for (std::size_t j = 0; j < rows; ++j) accumulator[j] = scratch.data() + (rows + j) * blockSize;
        bool accumulated = false;
        for (std::size_t i = dataShards.size(); i-- > 0;) {
            if (accumulated) {
                std::uint8_t* top = accumulator[rows - 1];
                for (std::size_t j = rows - 1; j > 0; --j) accumulator[j] = accumulator[j - 1];
                accumulator[0] = top;
                for (std::size_t j = 1; j < rows; ++j) {
                    if ((feedback >> j) & 1u) XorBytes(accumulator[j], top, blockLength);
                }
            }
            const auto& shard = dataShards[i];
            for (std::size_t k = 0; k < rows; ++k) {
                const std::size_t start = k * segment + offset;
                if (start >= shard.size()) break;
                const std::size_t length = std::min(blockLength, shard.size() - start);
                XorBytes2(pBlocks + k * blockSize, accumulator[k], shard.data() + start, length);
                accumulated = true;
            }
        }
        for (std::size_t j = 0; j < rows; ++j) {
            std::memcpy(p.data() + j * segment + offset, pBlocks + j * blockSize, blockLength);
            std::memcpy(q.data() + j * segment + offset, accumulator[j], blockLength);
        }
    }
}

RdpRecoverResult RdpCodec::Recover(std::vector<std::optional<RdpShard>> dataShards,
                                   std::vector<std::optional<RdpShard>> parityShards, const RdpLayout& layout) const {
    if (dataShards.size() != static_cast<std::size_t>(m_variant.DataShardCount)) {
        throw ArgumentError(CountMessage(m_variant.DataShardCount, dataShards.size(), "data"), "dataShards");
    }
    if (parityShards.size() != static_cast<std::size_t>(m_variant.ParityShardCount)) {
        throw ArgumentError(CountMessage(m_variant.ParityShardCount, parityShards.size(), "parity"), "parityShards");
    }
    ValidateLayout(layout);
    const auto shardSize = static_cast<std::size_t>(layout.ShardSize);
    std::vector<std::int32_t> missingData;
    for (std::size_t i = 0; i < dataShards.size(); ++i) {
        if (!dataShards[i]) {
            missingData.push_back(static_cast<std::int32_t>(i));
        } else if (dataShards[i]->size() != shardSize) {
            throw ArgumentError("All supplied data shards must be padded to the RDP layout shard size.", "dataShards");
        }
    }
    std::vector<std::int32_t> missingParity;
    for (std::size_t i = 0; i < parityShards.size(); ++i) {
        if (!parityShards[i]) {
            missingParity.push_back(static_cast<std::int32_t>(i));
        } else if (parityShards[i]->size() != shardSize) {
            throw ArgumentError("All supplied parity shards must be padded to the RDP layout shard size.",
                                "parityShards");
        }
    }
    if (missingData.size() + missingParity.size() > static_cast<std::size_t>(m_variant.ParityShardCount)) {
        throw InvalidOperationError("RDP group has more missing shards than repair parity can recover.");
    }

    RdpRecoverResult result;
    result.MissingDataShardCount = static_cast<std::int32_t>(missingData.size());
    result.MissingParityShardCount = static_cast<std::int32_t>(missingParity.size());
    result.DataShards.reserve(dataShards.size());
    for (auto& shard : dataShards) result.DataShards.push_back(shard ? std::move(*shard) : RdpShard(shardSize, 0));
    result.ParityShards.reserve(parityShards.size());
    for (auto& shard : parityShards) result.ParityShards.push_back(shard ? std::move(*shard) : RdpShard(shardSize, 0));

    if (!missingData.empty()) {
        const bool hasP = parityShards[0].has_value();
        const bool hasQ = parityShards[1].has_value();
        RecoverMissingData(result.DataShards, missingData, hasP ? &result.ParityShards[0] : nullptr,
                           hasQ ? &result.ParityShards[1] : nullptr, layout);
    }
    if (!missingParity.empty()) {
        auto parity = Encode(result.DataShards, layout);
        for (std::int32_t index : missingParity) {
            result.ParityShards[static_cast<std::size_t>(index)] = std::move(parity[static_cast<std::size_t>(index)]);
        }
    }
    return result;
}

void RdpCodec::RecoverMissingData(std::vector<RdpShard>& data, const std::vector<std::int32_t>& missing,
                                  const RdpShard* p, const RdpShard* q, const RdpLayout& layout) const {
    const std::int32_t rows = layout.RowCount;
    const auto segment = static_cast<std::size_t>(layout.SegmentSize);
    auto segmentOf = [&](const RdpShard& shard, std::int32_t k) {
        return shard.data() + static_cast<std::size_t>(k) * segment;
    };
    // The parities of the present shards alone (the absent ones are all zeros here): XORed with the
    // supplied parity they leave exactly the absent shards' part, the right-hand sides below.
    std::vector<std::span<const std::uint8_t>> spans(data.begin(), data.end());
    RdpShard partialP(static_cast<std::size_t>(layout.ShardSize));
    RdpShard partialQ(static_cast<std::size_t>(layout.ShardSize));
    EncodeInto(spans, layout, partialP, partialQ);

    std::vector<Equation> equations;
    auto addRow = [&](const RdpShard& parity, const RdpShard& partial, std::int32_t i, std::uint64_t mask) {
        Equation equation;
        equation.Mask = mask;
        equation.Rhs.assign(segmentOf(parity, i), segmentOf(parity, i) + segment);
        XorBytes(equation.Rhs.data(), segmentOf(partial, i), segment);
        equations.push_back(std::move(equation));
    };
    const auto width = static_cast<std::int32_t>(rows);
    if (p != nullptr) {
        // Row i of P: segment i of every absent shard.
        for (std::int32_t i = 0; i < rows; ++i) {
            std::uint64_t mask = 0;
            for (std::size_t f = 0; f < missing.size(); ++f) mask |= std::uint64_t{1} << (i + width * static_cast<std::int32_t>(f));
            addRow(*p, partialP, i, mask);
        }
    }
    if (q != nullptr) {
        // Row i of Q: segment k of absent shard j wherever bit i of c_j * x^k is set.
        for (std::int32_t i = 0; i < rows; ++i) {
            std::uint64_t mask = 0;
            for (std::size_t f = 0; f < missing.size(); ++f) {
                for (std::int32_t k = 0; k < rows; ++k) {
                    if ((QMatrixRow(missing[f], k) >> i) & 1u) mask |= std::uint64_t{1} << (k + width * static_cast<std::int32_t>(f));
                }
            }
            addRow(*q, partialQ, i, mask);
        }
    }

    const auto variableCount = static_cast<std::int32_t>(missing.size()) * rows;
    auto solution = SolveBinarySystem(std::move(equations), variableCount, layout.SegmentSize);
    for (std::size_t f = 0; f < missing.size(); ++f) {
        auto& shard = data[static_cast<std::size_t>(missing[f])];
        for (std::int32_t k = 0; k < rows; ++k) {
            const auto& value = solution[static_cast<std::size_t>(k + rows * static_cast<std::int32_t>(f))];
            std::memcpy(shard.data() + static_cast<std::size_t>(k) * segment, value.data(), segment);
        }
    }
}

std::vector<std::vector<std::uint8_t>> RdpCodec::SolveBinarySystem(std::vector<Equation> equations,
                                                                   std::int32_t variableCount,
                                                                   std::int32_t segmentLength) {
    if (variableCount <= 0) return {};
    if (variableCount >= 64) {
        throw InvalidOperationError("Too many unknown RDP blocks for the current bit-mask solver.");
    }
    std::vector<Equation> rows;
    rows.reserve(equations.size());
    for (auto& equation : equations) {
        if (equation.Mask != 0) rows.push_back(std::move(equation));
    }

    std::vector<std::int64_t> pivotOf(static_cast<std::size_t>(variableCount), -1);
    std::size_t r = 0;
    for (std::int32_t v = 0; v < variableCount && r < rows.size(); ++v) {
        const std::uint64_t bit = std::uint64_t{1} << v;
        std::size_t found = r;
        while (found < rows.size() && (rows[found].Mask & bit) == 0) ++found;
        if (found == rows.size()) continue;
        std::swap(rows[found], rows[r]);
        for (std::size_t other = 0; other < rows.size(); ++other) {
            if (other == r || (rows[other].Mask & bit) == 0) continue;
            rows[other].Mask ^= rows[r].Mask;
            const std::size_t length = std::min(rows[other].Rhs.size(), rows[r].Rhs.size());
            XorBytes(rows[other].Rhs.data(), rows[r].Rhs.data(), length);
        }
        pivotOf[static_cast<std::size_t>(v)] = static_cast<std::int64_t>(r);
        ++r;
    }

    std::vector<std::vector<std::uint8_t>> solution;
    solution.reserve(static_cast<std::size_t>(variableCount));
    for (std::int32_t v = 0; v < variableCount; ++v) {
        const std::int64_t pivot = pivotOf[static_cast<std::size_t>(v)];
        if (pivot < 0 || rows[static_cast<std::size_t>(pivot)].Mask != (std::uint64_t{1} << v)) {
            throw InvalidOperationError("RDP recovery equations are underdetermined.");
        }
        if (rows[static_cast<std::size_t>(pivot)].Rhs.size() != static_cast<std::size_t>(segmentLength)) {
            throw InvalidOperationError("Invalid RDP equation segment length.");
        }
        solution.push_back(std::move(rows[static_cast<std::size_t>(pivot)].Rhs));
    }
    return solution;
}

} // namespace kavel
