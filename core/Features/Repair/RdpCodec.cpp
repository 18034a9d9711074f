// Encoding walks the shards block by block (a block being the same byte range of every segment), so
// the P and Q blocks it XORs into stay in cache while each source block is read from memory once.
//
// Recovery of absent data shards sets up one equation per segment row: from P, segment i of P XOR
// segment i of each present shard equals the XOR of segment i of the absent shards; from Q, the same
// with Q's bit matrix. The unknowns (segment k of the f-th absent shard is unknown k + w * f) are
// then solved by Gauss-Jordan elimination over GF(2), each row operation XORing whole segments.
// Absent parity is encoded afresh from the completed data.

#include "core/Features/Repair/RdpCodec.h"

#include <algorithm>
#include <cstring>

#include "core/Common/Errors.h"

namespace kavel {

namespace {

// Bytes per block of a segment processed at once by Encode: P and Q blocks (2 * w blocks) and one
// source block fit the second-level cache.
constexpr std::size_t kEncodeBlock = 32 * 1024;

void XorBytes(std::uint8_t* destination, const std::uint8_t* source, std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        std::uint64_t d[4];
        std::uint64_t s[4];
        std::memcpy(d, destination + i, sizeof d);
        std::memcpy(s, source + i, sizeof s);
        d[0] ^= s[0];
        d[1] ^= s[1];
        d[2] ^= s[2];
        d[3] ^= s[3];
        std::memcpy(destination + i, d, sizeof d);
    }
    for (; i + 8 <= count; i += 8) {
        std::uint64_t d;
        std::uint64_t s;
        std::memcpy(&d, destination + i, sizeof d);
        std::memcpy(&s, source + i, sizeof s);
        d ^= s;
        std::memcpy(destination + i, &d, sizeof d);
    }
    for (; i < count; ++i) destination[i] ^= source[i];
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
    if (dataShards.size() != static_cast<std::size_t>(m_variant.DataShardCount)) {
        throw ArgumentError(CountMessage(m_variant.DataShardCount, dataShards.size(), "data"), "dataShards");
    }
    ValidateLayout(layout);
    const auto shardSize = static_cast<std::size_t>(layout.ShardSize);
    for (const auto& shard : dataShards) {
        if (shard.size() > shardSize) throw ArgumentError("Data shard exceeds RDP layout shard size.", "dataShards");
    }
    std::vector<RdpShard> parity(2, RdpShard(shardSize, 0));
    std::uint8_t* p = parity[0].data();
    std::uint8_t* q = parity[1].data();
    const auto segment = static_cast<std::size_t>(layout.SegmentSize);
    const std::int32_t rows = layout.RowCount;
    for (std::size_t offset = 0; offset < segment; offset += kEncodeBlock) {
        const std::size_t blockLength = std::min(kEncodeBlock, segment - offset);
        for (std::size_t i = 0; i < dataShards.size(); ++i) {
            const auto& shard = dataShards[i];
            for (std::int32_t k = 0; k < rows; ++k) {
                const std::size_t start = static_cast<std::size_t>(k) * segment + offset;
                if (start >= shard.size()) break;
                const std::size_t length = std::min(blockLength, shard.size() - start);
                const std::uint8_t* source = shard.data() + start;
                XorBytes(p + start, source, length);
                const std::uint32_t targets = QMatrixRow(static_cast<std::int32_t>(i), k);
                for (std::int32_t j = 0; j < rows; ++j) {
                    if ((targets >> j) & 1u) XorBytes(q + static_cast<std::size_t>(j) * segment + offset, source, length);
                }
            }
        }
    }
    return parity;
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
    auto missingPosition = [&](std::size_t shard) -> std::int32_t {
        auto it = std::find(missing.begin(), missing.end(), static_cast<std::int32_t>(shard));
        return it == missing.end() ? -1 : static_cast<std::int32_t>(it - missing.begin());
    };
    auto segmentOf = [&](const RdpShard& shard, std::int32_t k) {
        return shard.data() + static_cast<std::size_t>(k) * segment;
    };

    std::vector<Equation> equations;
    if (p != nullptr) {
        for (std::int32_t i = 0; i < rows; ++i) {
            Equation equation;
            equation.Rhs.assign(segmentOf(*p, i), segmentOf(*p, i) + segment);
            for (std::size_t j = 0; j < data.size(); ++j) {
                const std::int32_t f = missingPosition(j);
                if (f < 0) {
                    XorBytes(equation.Rhs.data(), segmentOf(data[j], i), segment);
                } else {
                    equation.Mask |= std::uint64_t{1} << (i + rows * f);
                }
            }
            equations.push_back(std::move(equation));
        }
    }
    if (q != nullptr) {
        for (std::int32_t i = 0; i < rows; ++i) {
            Equation equation;
            equation.Rhs.assign(segmentOf(*q, i), segmentOf(*q, i) + segment);
            for (std::size_t j = 0; j < data.size(); ++j) {
                const std::int32_t f = missingPosition(j);
                for (std::int32_t k = 0; k < rows; ++k) {
                    if (((QMatrixRow(static_cast<std::int32_t>(j), k) >> i) & 1u) == 0) continue;
                    if (f < 0) {
                        XorBytes(equation.Rhs.data(), segmentOf(data[j], k), segment);
                    } else {
                        equation.Mask |= std::uint64_t{1} << (k + rows * f);
                    }
                }
            }
            equations.push_back(std::move(equation));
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
