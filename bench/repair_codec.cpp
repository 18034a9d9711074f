// The parity codec against its peer, in one run: encoding a full rdp_10_2 group of ten 8 MiB data
// shards (P and Q) against a plain XOR of the same ten shards into one buffer; and recovering two
// absent data shards of that group.

#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "core/Features/Repair/RdpCodec.h"

namespace {

using kavel::RdpCodec;
using kavel::RdpLayout;
using kavel::RdpShard;
using kavel::RdpVariant;

constexpr std::size_t kShardBytes = 8u << 20;
constexpr std::size_t kShards = 10;

const std::vector<RdpShard>& Shards() {
    static const std::vector<RdpShard> shards = [] {
        std::mt19937_64 random(11);
        std::vector<RdpShard> result(kShards, RdpShard(kShardBytes));
        for (auto& shard : result) {
            for (std::size_t i = 0; i < kShardBytes; i += 8) {
                const std::uint64_t value = random();
                std::memcpy(shard.data() + i, &value, 8);
            }
        }
        return result;
    }();
    return shards;
}

// The peer: a word-wide XOR of every shard into one zeroed buffer of the same size (reused, as the
// encoder's output buffers are).
void BM_PlainXorTenShards(benchmark::State& state) {
    const auto& shards = Shards();
    RdpShard out(kShardBytes);
    for (auto _ : state) {
        std::memset(out.data(), 0, out.size());
        for (const auto& shard : shards) {
            for (std::size_t i = 0; i < kShardBytes; i += 32) {
                std::uint64_t d[4];
                std::uint64_t s[4];
                std::memcpy(d, out.data() + i, 32);
                std::memcpy(s, shard.data() + i, 32);
                for (int w = 0; w < 4; ++w) d[w] ^= s[w];
                std::memcpy(out.data() + i, d, 32);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShards * kShardBytes));
}
BENCHMARK(BM_PlainXorTenShards)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeRdp10_2(benchmark::State& state) {
    const auto& shards = Shards();
    const RdpCodec codec(RdpVariant::Rdp10_2);
    const RdpLayout layout = RdpLayout::Create(RdpVariant::Rdp10_2, kShardBytes);
    std::vector<std::span<const std::uint8_t>> spans(shards.begin(), shards.end());
    RdpShard p(kShardBytes);
    RdpShard q(kShardBytes);
    for (auto _ : state) {
        codec.EncodeInto(spans, layout, p, q);
        benchmark::DoNotOptimize(p.data());
        benchmark::DoNotOptimize(q.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShards * kShardBytes));
}
BENCHMARK(BM_EncodeRdp10_2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Data shards 0 and 5 absent, both parity shards present. Copying the inputs is not timed.
void BM_RecoverTwoDataShardsRdp10_2(benchmark::State& state) {
    const auto& shards = Shards();
    const RdpCodec codec(RdpVariant::Rdp10_2);
    const RdpLayout layout = RdpLayout::Create(RdpVariant::Rdp10_2, kShardBytes);
    const auto parity = codec.Encode(shards, layout);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::optional<RdpShard>> data(shards.begin(), shards.end());
        data[0].reset();
        data[5].reset();
        std::vector<std::optional<RdpShard>> parityIn(parity.begin(), parity.end());
        state.ResumeTiming();
        auto result = codec.Recover(std::move(data), std::move(parityIn), layout);
        benchmark::DoNotOptimize(result.DataShards.data());
        if (result.DataShards[0] != shards[0] || result.DataShards[5] != shards[5]) state.SkipWithError("mismatch");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShards * kShardBytes));
}
BENCHMARK(BM_RecoverTwoDataShardsRdp10_2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
