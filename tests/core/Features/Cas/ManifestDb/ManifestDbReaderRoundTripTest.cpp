// The reader over a database written by the real writer: schema, resolution, tree walks over an
// inline and an external tree, and chunk lists.

#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include <gtest/gtest.h>

#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using Entry = TreePayloadCodec::TreeEntry;

// Gives the id a tree is recorded under. The reader compares a payload with its tree_hash when it
// reads it, so each AddTree call below has to pass this hash and no free label.
std::string HashOf(const std::vector<std::uint8_t>& payload) { return Blake3HashCalculator::HashHex(payload); }

// Runs one snapshot through the real writer and reads it back with the reader alone, so the two
// must agree on the schema, on where payloads are kept and on the order of rows. Trees are encoded
// from the bottom up, because a parent's payload holds the hash of its child.
TEST(ManifestDbReaderRoundTripTest, ReadsWhatTheWriterRecorded) {
    test::TempDir workspace;
    const std::string dbPath = workspace / ".kavel/store/manifests/manifest.db";
    const std::string snapshotId = "20260101T000000Z-aaaa";
    const std::string snapshotFolder = workspace / (".kavel/snapshots/main/" + snapshotId);
    test::WriteFile(snapshotFolder + "/note.md", "");

    // A folder whose payload is above 4 MiB goes to the tree object store.
    std::vector<Entry> bigEntries;
    const std::string contentHash(64, 'C');
    // 4 MiB over 46,000 entries is about 91 bytes an entry, most of it the 64-character hash.
    // Shorter names or hashes could bring the payload under the limit, and the assertion on its
    // size then stops the test before it checks the wrong storage path.
    for (int i = 0; i < 46000; ++i) bigEntries.push_back(Entry::File("file-" + std::to_string(i), contentHash, 10, 1));
    const auto bigPayload = TreePayloadCodec::EncodePayload(bigEntries, true);
    ASSERT_GT(bigPayload.size(), 4u * 1024 * 1024);
    const std::string bigHash = HashOf(bigPayload);
    const auto rootPayload = TreePayloadCodec::EncodePayload(
        std::vector<Entry>{Entry::Directory("big", bigHash), Entry::File("a\\b", contentHash, 10, 2)}, true);
    const std::string rootHash = HashOf(rootPayload);

    // Declared outside the block because the reader needs it later, while the writer and the
    // writing database go out of scope at the closing brace, before the reader opens the file.
    std::int64_t seq = 0;
    {
        auto db = ManifestDb::Open(dbPath);
        auto writer = db.BeginSnapshotWriter(workspace.Path(), "main", snapshotId, snapshotFolder, "cas:1",
                                             638000000000000000, false,
                                             Blake3HashCalculator().CreateIncrementalHasher());
        // The two chunks cover the content without a gap: 4 bytes at offset 0 and 6 at offset 4
        // make its 10 bytes.
        writer->AddContent(contentHash, 10, {ChunkRef{"K1", 0, 4}, ChunkRef{"K2", 4, 6}});
        writer->AddTree(bigHash, bigPayload);
        writer->AddTree(rootHash, rootPayload);
        writer->SetRootTreeHash(rootHash);
        // The figures follow from the trees: 46,000 files in big and one in the root make 46,001,
        // there is one folder and no symlink, and 46,001 files of 10 bytes make 460,010.
        writer->SetSnapshotStats(46001, 1, 0, 460010);
        writer->Complete();
        seq = writer->Seq();
    }

    ManifestDbReader reader(dbPath);
    auto connection = reader.OpenConnection();
    const auto schema = reader.EnsureSchema(connection);
    EXPECT_TRUE(schema.SnapshotsHasStatus && schema.SnapshotsHasRootTreeHash && schema.TreesHasPayload &&
                schema.ContentChunksHasChunkId && schema.ContentChunksHasChunkLen)
        << schema.ToString();
    EXPECT_FALSE(schema.FilesHasPathKey);
    // A length of 0 shows that the row exists but holds no payload, so the later reads of this
    // tree have to go through the object store.
    auto length = connection.Prepare("SELECT length(payload) FROM trees WHERE tree_hash = ?1;");
    length.Bind(1, bigHash);
    ASSERT_TRUE(length.Step());
    EXPECT_EQ(length.GetInt64(0), 0) << "the big tree is expected in the tree object store";

    EXPECT_EQ(reader.ResolveLatestSnapshot("main", 0), (ManifestSnapshotRef{seq, snapshotId}));
    // The lower case t keeps this from being an exact id or a byte-for-byte prefix. It is found
    // because prefixes are compared without regard to case.
    EXPECT_EQ(reader.ResolveSnapshotById("main", "20260101t").Seq, seq);
    const auto meta = reader.GetSnapshotTreeMeta(seq);
    EXPECT_EQ(meta.RootTreeHash, rootHash);
    EXPECT_TRUE(meta.CaseSensitive);
    EXPECT_FALSE(meta.IsWindows);

    std::size_t files = 0;
    std::vector<std::string> top;
    for (const auto& row : reader.EnumerateTreeEntries(meta.RootTreeHash, meta.CaseSensitive)) {
        // A path without '/' lies directly in the root. The name a\b counts as one, since the
        // backslash is a plain character in a case-sensitive tree. It comes before big although
        // the root was encoded from the opposite order.
        if (row.RelativePath.find('/') == std::string::npos) top.push_back(row.RelativePath);
        if (row.Kind == ManifestTreeEntryKind::File) ++files;
    }
    EXPECT_EQ(top, (std::vector<std::string>{"a\\b", "big"}));
    EXPECT_EQ(files, 46001u);
    EXPECT_EQ(reader.ReadTreePayload(bigHash), bigPayload);

    std::vector<std::string> reachable;
    for (const auto& hash : reader.EnumerateReachableTreeHashes(seq)) reachable.push_back(hash);
    EXPECT_EQ(reachable, (std::vector<std::string>{rootHash, bigHash}));

    auto chunks = reader.ReadContentChunkIdsByContentHashes({contentHash});
    EXPECT_EQ(chunks.at(contentHash), (std::vector<std::string>{"K1", "K2"}));
    std::vector<ManifestContentChunkRow> rows;
    for (const auto& row : reader.EnumerateContentChunks(contentHash)) rows.push_back(row);
    EXPECT_EQ(rows, (std::vector<ManifestContentChunkRow>{{0, "K1", 4}, {1, "K2", 6}}));
}

} // namespace
} // namespace kavel
