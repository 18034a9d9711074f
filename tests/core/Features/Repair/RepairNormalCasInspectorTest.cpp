/*
 * Stores small chunks in a temporary chunk store, spoils some on disk, and checks the verdict the
 * inspector gives on each. Verdicts come back in input order, one per listed chunk, so
 * expectations are compared by index. Text after the unreadable prefix comes from the decoder and
 * is matched by prefix only. A second test feeds the inspector an empty list and then 300 absent
 * chunks, to pin down its progress reports, cancellation and refusal of a blank root.
 */
#include "core/Features/Repair/RepairNormalCasInspector.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Cas/ZstdCodec.h"
#include "tests/core/Features/Repair/RepairTestSupport.h"

namespace kavel {
namespace {

// Only the id and the expected length are filled in; the inspector's verdicts here rest on these
// two.
RepairSourceChunk Chunk(std::string id, std::int32_t length) { return {std::move(id), length, "", "", "", 0}; }

TEST(RepairNormalCasInspectorTest, GivesEachChunkItsStateAndReason) {
    test::TempDir dir;
    const std::string casRoot = dir / "cas";
    test::RepairTestChunkStore store(casRoot);
    const std::string good = store.Put("12345");
    // The lower-case spelling of an id must still find the file and match its hash, so this chunk
    // is expected to be ok.
    const std::string lower = TextUtil::ToLowerAscii(store.Put("lower"));
    const std::string gone = store.Put("gone");
    posix::RemoveFile(store.PathOf(gone));
    const std::string longer = store.Put("NNNN");
    // This is a readable object of 5 bytes under the id of a 4-byte chunk. Its hash differs too,
    // yet the expected reason names the length, so length has to be compared before the hash.
    store.Overwrite(longer, "NNNNN");
    const std::string shorter = store.Put("SSSS");
    store.Overwrite(shorter, "SSS");
    const std::string swapped = store.Put("AAAA");
    // Same length as the original, so only the hash can reveal the swap.
    store.Overwrite(swapped, "BBBB");
    const std::string garbage = store.Put("GGGG");
    test::WriteFile(store.PathOf(garbage), "not a zstd frame");
    // A well-formed id that was never stored gets the same answer as a stored file that was
    // deleted.
    const std::string noFolder(64, 'C');

    struct Case {
        RepairSourceChunk chunk;
        std::string state;
        std::optional<std::string> reason;
    };
    const std::string unreadablePrefix = "normal CAS chunk unreadable: ";
    const std::vector<Case> cases = {
        {Chunk(good, 5), "ok", std::nullopt},
        {Chunk(lower, 5), "ok", std::nullopt},
        {Chunk(gone, 4), "missing", "normal CAS chunk missing"},
        {Chunk(noFolder, 4), "missing", "normal CAS chunk missing"},
        {Chunk("../../outside", 4), "missing", "normal CAS chunk missing"},
        {Chunk(longer, 4), "corrupted", "normal CAS chunk length mismatch: actual=5, expected=4"},
        {Chunk(shorter, 4), "corrupted", "normal CAS chunk length mismatch: actual=3, expected=4"},
        {Chunk(swapped, 4), "corrupted",
         "normal CAS chunk hash mismatch: actual=" + Blake3HashCalculator::HashHex(std::string_view("BBBB"))},
        {Chunk(good, 5), "ok", std::nullopt},  // listed twice: inspected twice
    };
    std::vector<RepairSourceChunk> input;
    for (const auto& c : cases) input.push_back(c.chunk);
    // Added last so that checks[i] and cases[i] stay aligned in the loop below.
    input.push_back(Chunk(garbage, 4));

    auto checks = RepairNormalCasInspector(casRoot).Inspect(input, {});
    ASSERT_EQ(checks.size(), input.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(checks[i], (RepairNormalCasChunkCheck{cases[i].chunk, cases[i].state, cases[i].reason})) << i;
        EXPECT_EQ(checks[i].IsDamaged(), cases[i].state != "ok");
    }
    EXPECT_EQ(checks.back().State, "corrupted");
    EXPECT_TRUE(checks.back().Reason->starts_with(unreadablePrefix)) << *checks.back().Reason;
    // The state is compared with exact case: "Missing" does not count as damage, "missing" does.
    EXPECT_FALSE((RepairNormalCasChunkCheck{Chunk(good, 5), "Missing", "x"}).IsDamaged());
}

TEST(RepairNormalCasInspectorTest, ReportsEvery256ChunksAndAtTheEnds) {
    test::TempDir dir;
    RepairNormalCasInspector inspector(dir / "cas");
    std::vector<RepairProgress> reports;
    auto sink = [&](const RepairProgress& p) { reports.push_back(p); };
    // An empty list still reports its start and its end.
    EXPECT_TRUE(inspector.Inspect({}, sink).empty());
    using S = RepairProgressStage;
    EXPECT_EQ(reports, (std::vector<RepairProgress>{{S::InspectingNormalCas, 0, 0, 0, 0, "inspecting normal CAS", false},
                                                    {S::InspectingNormalCas, 0, 0, 0, 0, "normal CAS inspected", false}}));

    reports.clear();
    std::vector<RepairSourceChunk> chunks;
    // None of these ids is stored, and each claims 2 bytes. Progress counts the claimed lengths of
    // missing chunks as well: 256 chunks make 512 bytes, 300 make 600.
    for (int i = 0; i < 300; ++i) chunks.push_back(Chunk(Blake3HashCalculator::HashHex(std::to_string(i)), 2));
    auto checks = inspector.Inspect(chunks, sink);
    EXPECT_EQ(checks.size(), 300u);
    EXPECT_EQ(reports, (std::vector<RepairProgress>{{S::InspectingNormalCas, 0, 300, 0, 600, "inspecting normal CAS", false},
                                                    {S::InspectingNormalCas, 256, 300, 512, 600, "inspecting normal CAS", false},
                                                    {S::InspectingNormalCas, 300, 300, 600, 600, "inspecting normal CAS", false},
                                                    {S::InspectingNormalCas, 300, 300, 600, 600, "normal CAS inspected", false}}));

    CancellationSource cancel;
    cancel.Cancel();
    // The token is cancelled before the call, so the inspection must throw rather than return a
    // partial list.
    EXPECT_THROW(inspector.Inspect(chunks, {}, cancel.Token()), OperationCanceledError);
    EXPECT_THROW(RepairNormalCasInspector(" "), ArgumentError);
}

} // namespace
} // namespace kavel
