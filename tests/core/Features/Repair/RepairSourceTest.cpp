/*
 * Checks how a snapshot becomes the source of a repair: a selector is resolved to a snapshot, its
 * files are reduced to unique chunks, the chunks are checked against the store, and the set is
 * hashed into a fingerprint. Resolver and enumerator run on a manifest made by real saves, with
 * the resolved snapshot passed on to the enumerator. The verifier and the fingerprint get chunk
 * lists built by hand, so lengths and damage are known exactly. The last test covers the text
 * shown for progress reports.
 */
#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Cas/ZstdCodec.h"
#include "core/Features/Repair/RepairProgress.h"
#include "core/Features/Repair/RepairSnapshotResolver.h"
#include "core/Features/Repair/RepairSourceChunkEnumerator.h"
#include "core/Features/Repair/RepairSourceCleanVerifier.h"
#include "core/Features/Repair/RepairSourceFingerprint.h"
#include "tests/core/Features/Repair/RepairTestSupport.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel {
namespace {

class RepairSourceTest : public test::WorkspaceFixture {
protected:
    // Reads the ids straight from the manifest, so the expected values do not come from the
    // resolver under test. Index N of the result matches selector "@N" while there is one space.
    std::vector<std::string> SnapshotIds() const {
        const std::string text = Sql("SELECT snapshot_id FROM snapshots WHERE status = 1 ORDER BY seq DESC;");
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            // The last line may have no newline; it then ends with the text. An empty text gives
            // no lines at all.
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
};

TEST_F(RepairSourceTest, ResolvesSelectorsInOneSpace) {
    test::WriteFile(m_ws / "a.txt", "one");
    SaveOk();
    test::WriteFile(m_ws / "a.txt", "two");
    SaveOk();
    const auto ids = SnapshotIds();  // newest first
    ASSERT_EQ(ids.size(), 2u);
    ManifestDbReader reader(Manifest());
    // Outer spaces and one pair of single or double quotes are dropped before the selector is
    // read. A snapshot id works in full or, as here, by its first 20 characters.
    for (std::string selector : std::vector<std::string>{"@0", "  '@0' ", "\"@0\"", ids[0], ids[0].substr(0, 20)}) {
        auto resolved = RepairSnapshotResolver::Resolve(reader, "main", selector);
        EXPECT_EQ(resolved.SnapshotId, ids[0]) << selector;
        EXPECT_EQ(resolved.Space, "main");
    }
    EXPECT_EQ(RepairSnapshotResolver::Resolve(reader, "main", "@1").SnapshotId, ids[1]);

    struct Case {
        std::string space;
        std::string selector;
        std::string message;
    };
    // "@-1" is read as a number and then refused for its range, so it has its own message.
    // "@99999999999" does not fit in 32 bits and gets the same message as the non-number "@x".
    const Case cases[] = {
        {"main", "@", "Invalid snapshot selector '@'. Use '@0' for latest, '@1' for previous, etc."},
        {"main", "@x", "Invalid snapshot selector '@x'. Use '@0' for latest, '@1' for previous, etc."},
        {"main", "@-1", "Invalid snapshot selector '@-1'. '@N' must be >= 0."},
        {"main", "@99999999999", "Invalid snapshot selector '@99999999999'. Use '@0' for latest, '@1' for previous, etc."},
        {" ", "@0", "Space must not be null or empty."},
        {"main", " ", "Selector must not be null or empty."},
        {"other", "@0", "No snapshots found for space 'other'."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::MessageOfCall([&] { RepairSnapshotResolver::Resolve(reader, c.space, c.selector); }), c.message);
    }
}

TEST_F(RepairSourceTest, EnumeratesUniqueChunksWithTheFirstFilesHint) {
    // Two files share one content, so four files give only two chunks; the empty file adds none.
    test::WriteFile(m_ws / "Docs/Report.PDF", "shared content");
    test::WriteFile(m_ws / "Docs/copy.txt", "shared content");
    test::WriteFile(m_ws / "top", "other content");
    test::WriteFile(m_ws / "empty.txt", "");
    SaveOk();
    ManifestDbReader reader(Manifest());
    auto snapshot = RepairSnapshotResolver::Resolve(reader, "main", "@0");
    std::vector<RepairProgress> reports;
    auto set = RepairSourceChunkEnumerator::Enumerate(reader, snapshot, [&](const RepairProgress& p) { reports.push_back(p); });

    // The file that first holds the shared content in the reader's walk gives the hint.
    std::string firstShared;
    // Remembers whether "top" comes before the shared content in the walk. The walk order is not
    // assumed, but the error message at the end of this test depends on it.
    bool topBeforeShared = false;
    for (const auto& file : reader.EnumerateFilesFromTree(snapshot.Seq)) {
        if (file.RelativePath == "top") topBeforeShared = firstShared.empty();
        if (file.RelativePath.starts_with("Docs/") && firstShared.empty()) firstShared = file.RelativePath;
    }
    const std::string sharedId = Blake3HashCalculator::HashHex(std::string_view("shared content"));
    const std::string otherId = Blake3HashCalculator::HashHex(std::string_view("other content"));
    // The hint of the shared chunk depends on which of its two files came first. The extension is
    // in lower case, and the compressed length stays 0 at this stage.
    std::vector<RepairSourceChunk> expected = {
        {sharedId, 14, firstShared, "Docs", firstShared.ends_with(".PDF") ? ".pdf" : ".txt", 0},
        {otherId, 13, "top", "", "", 0},
    };
    // The enumerator returns chunks in hash order, not in the order of the walk.
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.SourceChunkHash < b.SourceChunkHash; });
    EXPECT_EQ(set.Snapshot, snapshot);
    EXPECT_EQ(set.Chunks, expected);
    // Each unique chunk counts once: 14 + 13 = 27, not 41.
    EXPECT_EQ(set.SourceTotalBytes, 27);

    ASSERT_GE(reports.size(), 5u);
    // The totals are still 0 in the first report because they are known only after the walk.
    EXPECT_EQ(reports.front(), (RepairProgress{RepairProgressStage::EnumeratingSourceChunks, 0, 0, 0, 0,
                                               "enumerating source files", false}));
    EXPECT_EQ(reports.back(), (RepairProgress{RepairProgressStage::EnumeratingSourceChunks, 2, 2, 27, 27,
                                              "source chunks enumerated", false}));

    // A chunk id listed with two lengths is damaged metadata; the length met first is named first.
    Sql("INSERT INTO content_chunks(content_hash, ord, chunk_id, chunk_len) SELECT content_hash, 1, '" + sharedId +
        "', 15 FROM content_chunks WHERE chunk_id = '" + otherId + "';");
    // The inserted row gives the content of "top" a second chunk with the shared id but length 15.
    // If "top" is walked first, 15 is met before 14 and the message reads "15 vs 14", otherwise
    // "14 vs 15".
    EXPECT_EQ(test::MessageOfCall([&] { RepairSourceChunkEnumerator::Enumerate(reader, snapshot, {}); }),
              "Manifest DB contains inconsistent chunk length for '" + sharedId +
                  (topBeforeShared ? "': 15 vs 14." : "': 14 vs 15."));
}

TEST(RepairSourceChunkEnumeratorTest, BuildsFileHints) {
    using Hint = RepairSourceChunkEnumerator::FileHint;
    struct Case {
        std::string path;
        Hint hint;
    };
    // Backslashes become slashes, and a trailing space stays in the path but not in the extension.
    // The folder is only the first path segment, empty after a leading slash. A dot in a folder
    // name gives no extension, nor does a final dot, while ".bashrc" counts as an extension as a
    // whole.
    const Case cases[] = {
        {"Docs\\Report.PDF ", {"Docs/Report.PDF ", "Docs", ".pdf"}},
        {"readme", {"readme", "", ""}},
        {"a/b.dir/file", {"a/b.dir/file", "a", ""}},
        {"/lead/x.TXT", {"/lead/x.TXT", "", ".txt"}},
        {"name.", {"name.", "", ""}},
        {".bashrc", {".bashrc", "", ".bashrc"}},
        {"", {"", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(RepairSourceChunkEnumerator::BuildFileHint(c.path), c.hint) << c.path;
}

TEST(RepairSourceCleanVerifierTest, CountsMissingAndCorruptedChunks) {
    test::TempDir dir;
    const std::string casRoot = dir / "cas";
    test::RepairTestChunkStore store(casRoot);
    const std::string good = store.Put("good chunk");
    std::string lower = store.Put("lower case id");
    // The id is put in lower case to show that the lookup and the hash comparison ignore case. The
    // cast is needed because tolower is undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string swapped = store.Put("swapped!!");
    // Both texts have 9 bytes, so the length check passes and only the hash reveals the change.
    store.Overwrite(swapped, "other....");
    const std::string longer = store.Put("longer");
    // Seven bytes instead of six: this one is reported by its length, without an actual hash.
    store.Overwrite(longer, "longer+");
    const std::string garbage = store.Put("garbage");
    test::WriteFile(store.PathOf(garbage), "not a frame");
    const std::string gone = store.Put("gone");
    posix::RemoveFile(store.PathOf(gone));
    const std::string otherHash = Blake3HashCalculator::HashHex(std::string_view("other...."));

    // The expected lengths add up to 51, the byte total in the result and the reports. Missing and
    // damaged chunks are included in it.
    std::vector<RepairSourceChunk> chunks = {
        {good, 10, "", "", "", 0},    {lower, 13, "", "", "", 0},   {swapped, 9, "", "", "", 0},
        {longer, 6, "", "", "", 0},   {garbage, 7, "", "", "", 0},  {gone, 4, "", "", "", 0},
        {std::string(64, 'A'), 1, "", "", "", 0},  // no folder
        {"../../escape", 1, "", "", "", 0},
    };
    std::vector<RepairProgress> reports;
    std::mutex reportsMutex;
    RepairSourceCleanVerifier verifier(casRoot);
    // One worker keeps the samples in input order, which the exact comparisons below rely on.
    auto result = verifier.Verify(chunks, 1, [&](const RepairProgress& p) {
        std::lock_guard lock(reportsMutex);
        reports.push_back(p);
    });
    EXPECT_EQ(result.CheckedChunks, 8);
    EXPECT_EQ(result.CheckedBytes, 51);
    // Missing are the removed file, the id with no folder and the id that is not a hash. Corrupted
    // are the swapped, the longer and the undecodable chunk, which leaves two good ones.
    EXPECT_EQ(result.MissingChunks, 3);
    EXPECT_EQ(result.CorruptedChunks, 3);
    EXPECT_FALSE(result.IsClean());
    EXPECT_EQ(result.MissingSamples, (std::vector<std::string>{gone, std::string(64, 'A'), "../../escape"}));
    // The sample text tells the kind of damage: another hash, another length, or just the id when
    // the file cannot be decoded.
    EXPECT_EQ(result.CorruptedSamples, (std::vector<std::string>{swapped + " (actual " + otherHash + ")",
                                                                 longer + " (length 7 != 6)", garbage}));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], (RepairProgress{RepairProgressStage::CheckingSourceChunks, 0, 8, 0, 51, "checking source chunks", false}));
    EXPECT_EQ(reports[1], (RepairProgress{RepairProgressStage::CheckingSourceChunks, 8, 8, 51, 51, "checking source chunks", false}));
    EXPECT_EQ(reports[2], (RepairProgress{RepairProgressStage::CheckingSourceChunks, 8, 8, 51, 51, "source chunks checked", false}));

    // Many workers give the same counts; samples stop at 20.
    std::vector<RepairSourceChunk> many;
    // None of these 25 ids was stored, so all are missing. The good chunk added after them must
    // not change the counts.
    for (int i = 0; i < 25; ++i) many.push_back({Blake3HashCalculator::HashHex(std::to_string(i)), 1, "", "", "", 0});
    many.push_back({good, 10, "", "", "", 0});
    auto serial = verifier.Verify(many, 1, {});
    EXPECT_EQ(serial.MissingChunks, 25);
    ASSERT_EQ(serial.MissingSamples.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(serial.MissingSamples[i], many[i].SourceChunkHash);
    // With eight workers the order of finds is not fixed, so only the number of samples is
    // checked, not which ones they are.
    auto parallel = verifier.Verify(many, 8, {});
    EXPECT_EQ(parallel.MissingChunks, 25);
    EXPECT_EQ(parallel.CorruptedChunks, 0);
    EXPECT_EQ(parallel.MissingSamples.size(), 20u);

    auto empty = verifier.Verify({}, 4, {});
    EXPECT_TRUE(empty.IsClean());
    EXPECT_EQ(empty.CheckedChunks, 0);

    CancellationSource cancel;
    cancel.Cancel();
    // A canceled token makes the call throw instead of returning counts for part of the list.
    EXPECT_THROW(verifier.Verify(many, 4, {}, cancel.Token()), OperationCanceledError);
    EXPECT_EQ(test::MessageOfCall([] { RepairSourceCleanVerifier(" "); }), "CAS root must not be null or empty.");
}

TEST(RepairSourceFingerprintTest, HashesSpaceSnapshotAndSortedChunks) {
    RepairSourceChunkSet set;
    set.Snapshot = {7, "main", "20260101"};
    // The chunks are given in the wrong order on purpose; the expected text lists AA before BB.
    set.Chunks = {{"BB", 2, "x", "", "", 99}, {"AA", 1, "y", "", "", 5}};
    // The exact text is pinned because a change in order, spelling or line ends would give another
    // hash for the same source.
    const std::string text =
        "kavel-repair-source-fingerprint-v1\nspace=main\nsource_snapshot_id=20260101\nsource_chunk_count=2\nAA 1\nBB 2\n";
    const std::string fingerprint = RepairSourceFingerprint::Compute(set);
    EXPECT_EQ(fingerprint, Blake3HashCalculator::HashHex(std::string_view(text)));

    auto changed = set;
    changed.Snapshot.Seq = 8;
    changed.Chunks[0].PrimaryPathHint = "other";
    changed.Chunks[0].CompressedLength = 1;
    EXPECT_EQ(RepairSourceFingerprint::Compute(changed), fingerprint);  // seq, hints and sizes do not count
    // The earlier edits are still in place and did not matter, so the length going from 2 to 3 is
    // what changes the hash.
    changed.Chunks[0].SourceChunkLength = 3;
    EXPECT_NE(RepairSourceFingerprint::Compute(changed), fingerprint);
    // Starts again from the original, so that the space is the only difference.
    changed = set;
    changed.Snapshot.Space = "work";
    EXPECT_NE(RepairSourceFingerprint::Compute(changed), fingerprint);

    RepairSourceChunkSet empty;
    empty.Snapshot = {1, "main", "x"};
    // A set without chunks still has a fingerprint: the header lines with a count of 0 and no
    // chunk lines.
    EXPECT_EQ(RepairSourceFingerprint::Compute(empty),
              Blake3HashCalculator::HashHex(std::string_view(
                  "kavel-repair-source-fingerprint-v1\nspace=main\nsource_snapshot_id=x\nsource_chunk_count=0\n")));
}

TEST(RepairProgressTest, ShowsTheMessageOrTheStageText) {
    struct Case {
        RepairProgressStage stage;
        std::optional<std::string> message;
        std::string shown;
    };
    // A missing or blank message falls back to the text of the stage, and other messages are
    // trimmed. The casts make stage values outside the named ones, which must give "repair" and
    // not fail.
    const Case cases[] = {
        {RepairProgressStage::CreatingRepairSet, std::nullopt, "creating RepairSet"},
        {RepairProgressStage::CheckingRepairCasChunks, "  ", "checking repair CAS chunks"},
        {RepairProgressStage::Planning, " matching reusable RDP groups ", "matching reusable RDP groups"},
        {RepairProgressStage::Completed, std::nullopt, "completed"},
        {static_cast<RepairProgressStage>(15), std::nullopt, "repair"},
        {static_cast<RepairProgressStage>(-1), std::nullopt, "repair"},
    };
    for (const auto& c : cases) {
        RepairProgress progress{c.stage, 0, 0, 0, 0, c.message, false};
        EXPECT_EQ(progress.DisplayText(), c.shown);
    }
}

} // namespace
} // namespace kavel
