/*
 * Exercises the on-disk side of repair in temporary workspaces: the folder layout, the store of
 * repair shards filed by hash, and the store that swaps a chunk's compressed file for a validated
 * one. A shard goes in through StoreShard, gets its final name at SyncCreatedEntries, and can
 * later be staged away, then restored or purged. A chunk replacement is validated first, then the
 * old file is backed up, and the returned record is what undoes it. Many errors are compared by
 * exact message, so rewording one in the stores breaks a test here.
 */
#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ZstdCodec.h"
#include "core/Features/Repair/CompressedCasObjectStore.h"
#include "core/Features/Repair/RawRepairShardStore.h"
#include "core/Features/Repair/RepairLayout.h"
#include "tests/core/Features/Repair/RepairTestSupport.h"

namespace kavel {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> Compress(const std::string& raw) {
    std::vector<std::uint8_t> frame;
    // The cast views the string's characters as bytes without copying them, so raw has to outlive
    // the call.
    ZstdCodec::CompressFrame(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()),
                             4, frame);
    return frame;
}

// Gives sorted relative paths, one per line with a trailing newline, so a folder without files
// gives "". Empty subfolders do not show up.
std::string FilesBelow(const std::string& folder) {
    return test::RunShell("find . -type f | sort", folder).out;
}

TEST(RepairLayoutTest, CreatesItsFoldersAndRefusesLinkedOnes) {
    test::TempDir root;
    RepairLayout::Ensure(root.Path());
    for (const auto& folder : {KavelPaths::GetRepairRoot(root.Path()), KavelPaths::GetRepairShardRoot(root.Path()),
                               KavelPaths::GetRepairTempRoot(root.Path()), KavelPaths::GetRepairRunTempRoot(root.Path())}) {
        // Lstat does not follow links, so a link to a folder would fail this check where a plain
        // stat would pass it.
        EXPECT_EQ(posix::Lstat(folder)->kind, posix::FileKind::Directory) << folder;
    }
    // On real folders the check must pass without throwing; the refusals below mean something only
    // against this baseline.
    RepairLayout::EnsureNoLinkedFolders(root.Path());

    // A repair folder or shard folder that is a link to elsewhere is refused, and nothing is
    // created through it.
    for (std::string linked : {".kavel/store/repair", ".kavel/store/repair/shards"}) {
        test::TempDir ws;
        test::TempDir elsewhere;
        // Makes just the parent, which leaves the last name free for the link. In the second round
        // repair is therefore a real folder and shards alone is the link.
        posix::MakeDirectories(PathText::GetDirectoryName(ws / linked));
        posix::CreateSymlink(elsewhere.Path(), ws / linked);
        const std::string expected = "The path '" + (ws / linked) +
                                     "' is a symbolic link or not the expected kind of entry; it is blocked for safety.";
        EXPECT_EQ(test::MessageOfCall([&] { RepairLayout::EnsureNoLinkedFolders(ws.Path()); }), expected);
        EXPECT_EQ(test::MessageOfCall([&] { RepairLayout::Ensure(ws.Path()); }), expected);
        // FilesBelow sees regular files only, so folders created through the link are searched for
        // separately; -mindepth 1 leaves out the target folder itself.
        EXPECT_EQ(FilesBelow(elsewhere.Path()) + test::RunShell("find . -mindepth 1 -type d", elsewhere.Path()).out, "");
    }
    EXPECT_EQ(test::MessageOfCall([] { RepairLayout::Ensure(" "); }),
              "Workspace root must not be null or empty.");
}

TEST(RawRepairShardStoreTest, StoresByHashOncePlacingInBatches) {
    test::TempDir root;
    RawRepairShardStore store(root.Path());
    const auto bytes = Bytes("parity bytes");
    const std::string hash = Blake3HashCalculator::HashHex(std::span<const std::uint8_t>(bytes));
    const std::string path = KavelPaths::GetRepairShardPath(root.Path(), hash);

    // The result carries the hash, the length and whether this call added the shard: "parity
    // bytes" is 12 bytes and new, hence {hash, 12, true}.
    auto first = store.StoreShard(bytes);
    EXPECT_EQ(first, (RepairShardStoreResult{hash, 12, true}));
    // The first four characters of the hash form two folder levels, so a hash starting ABCD lies
    // in AB/CD/ under its full name.
    EXPECT_EQ(path, root.Path() + "/.kavel/store/repair/shards/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" +
                        hash + ".rshard");
    // Pending: not yet under its name, but present, readable and measurable through the store.
    EXPECT_FALSE(test::Exists(path));
    EXPECT_TRUE(store.ShardExists(hash));
    EXPECT_EQ(store.LoadShard(hash), bytes);
    EXPECT_EQ(store.GetShardLength(hash), 12);
    // Storing the same bytes again reports false while the first copy is still pending, so
    // duplicates are caught before anything is placed.
    EXPECT_EQ(store.StoreShard(bytes), (RepairShardStoreResult{hash, 12, false}));
    EXPECT_EQ(store.ListShardHashes(), std::vector<std::string>{});  // temporary files are not listed

    // This call moves the pending shards to their final names; until then a listing leaves them
    // out.
    store.SyncCreatedEntries();
    EXPECT_EQ(test::ReadFile(path), "parity bytes");
    // The last argument is an inclusive limit in bytes: 12 lets the 12-byte shard through, 11
    // makes the load throw.
    EXPECT_EQ(store.LoadShard(hash, {}, 12), bytes);
    EXPECT_THROW(store.LoadShard(hash, {}, 11), IoError);  // longer than the caller can use: not read
    EXPECT_EQ(store.PendingShardCount(), 0u);
    // A fresh store has nothing pending, so the false here shows that it found the shard on disk.
    EXPECT_EQ(RawRepairShardStore(root.Path()).StoreShard(bytes), (RepairShardStoreResult{hash, 12, false}));
    EXPECT_EQ(store.ListShardHashes(), std::vector<std::string>{hash});

    // Never-placed shards are dropped with their store.
    {
        // The inner scope ends this store's life before the folder is listed, so its destructor
        // has already run.
        RawRepairShardStore dropped(root.Path());
        dropped.StoreShard(Bytes("never placed"));
    }
    // The listing covers temporary files too, so exactly one line proves that the dropped store
    // left nothing behind.
    EXPECT_EQ(FilesBelow(KavelPaths::GetRepairShardRoot(root.Path())),
              "./" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash + ".rshard\n");
}

TEST(RawRepairShardStoreTest, OnlyHashTextsBecomePaths) {
    test::TempDir root;
    RawRepairShardStore store(root.Path());
    const auto bytes = Bytes("x");
    const std::string hash = store.StoreShard(bytes).ShardHash;
    store.SyncCreatedEntries();
    const std::string shardRoot = KavelPaths::GetRepairShardRoot(root.Path());
    // Listed names that are not hashes (one resolving outside the folder) are skipped; a lower-case
    // hash is a hash.
    const std::string lower = std::string(64, 'a');
    test::WriteFile(shardRoot + "/aa/aa/" + lower + ".rshard", "l");
    test::WriteFile(shardRoot + "/../..ab.rshard", "outside");
    // Split into two-character folders, ..ab would give the folder ".." and lead out of the shard
    // root, so the name must not be taken for a hash.
    test::WriteFile(shardRoot + "/ab/..ab.rshard", "dots");
    test::WriteFile(shardRoot + "/ab/cd/short.rshard", "s");
    // The stem is a real hash, but the name does not end in .rshard; were it accepted, hash would
    // be listed twice.
    test::WriteFile(shardRoot + "/ab/cd/" + hash + ".rshard.tmp_0123", "t");
    auto listed = store.ListShardHashes();
    std::vector<std::string> expected = {hash, lower};
    // The listing comes back sorted and is compared in order, so the expected hashes are sorted as
    // well.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    // Covers wrong length, climbing paths, 63 characters, 64 characters that are not hexadecimal,
    // and 60 + 4 = 64 characters containing separators, which a length check alone would let
    // through.
    for (std::string bad : std::vector<std::string>{"..ab", "../../../../etc/passwd", std::string(63, 'A'), std::string(64, 'G'),
                            std::string(60, 'A') + "/../"}) {
        // For malformed text the query and the staging answer "not there", while the two reading
        // calls throw.
        EXPECT_FALSE(store.ShardExists(bad)) << bad;
        EXPECT_EQ(store.StageDeleteShard(bad, root / "staging"), std::nullopt) << bad;
        EXPECT_EQ(test::MessageOfCall([&] { store.LoadShard(bad); }), "Invalid repair shard hash.");
        EXPECT_EQ(test::MessageOfCall([&] { store.GetShardLength(bad); }), "Invalid repair shard hash.");
    }
    EXPECT_EQ(test::MessageOfCall([&] { store.LoadShard(" "); }),
              "Repair shard hash must not be null or whitespace.");
    // A well-formed hash without a file is a different failure from a malformed one: not found
    // rather than invalid.
    EXPECT_THROW(store.LoadShard(std::string(64, 'B')), FileNotFoundError);
    EXPECT_THROW(store.GetShardLength(std::string(64, 'B')), FileNotFoundError);
    // The refused staging calls above must not even have created the staging folder.
    EXPECT_FALSE(test::Exists(root / "staging"));
    // A workspace without a shard folder lists as empty and is not an error.
    EXPECT_EQ(RawRepairShardStore(root / "none").ListShardHashes(), std::vector<std::string>{});
}

TEST(RawRepairShardStoreTest, StagedShardsAreRestoredOrPurged) {
    test::TempDir root;
    RawRepairShardStore store(root.Path());
    const auto bytes = Bytes("shard");
    const std::string hash = store.StoreShard(bytes).ShardHash;
    store.SyncCreatedEntries();
    const std::string path = KavelPaths::GetRepairShardPath(root.Path(), hash);
    const std::string staging = root / "rollback";

    auto staged = store.StageDeleteShard(hash, staging);
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->OriginalPath, path);
    // The staged file keeps the first two hash characters as a folder and gets an extra part
    // between hash and extension.
    EXPECT_TRUE(staged->StagedPath.starts_with(staging + "/" + hash.substr(0, 2) + "/" + hash + "."));
    EXPECT_TRUE(staged->StagedPath.ends_with(".rshard"));
    // The extra part is not predictable here, so only its length of 32 is checked; xx stands for
    // the two-character folder.
    EXPECT_EQ(staged->StagedPath.size(), (staging + "/xx/" + hash + "." + std::string(32, '0') + ".rshard").size());
    EXPECT_FALSE(test::Exists(path));
    EXPECT_FALSE(store.ShardExists(hash));
    EXPECT_EQ(store.StageDeleteShard(hash, staging), std::nullopt);  // nothing there any more

    store.RestoreStagedShard(*staged);
    EXPECT_EQ(test::ReadFile(path), "shard");
    EXPECT_FALSE(test::Exists(staged->StagedPath));
    store.RestoreStagedShard(*staged);  // the staged file is gone: nothing happens

    // Stored again meanwhile: the staged copy goes, the new file stays.
    staged = store.StageDeleteShard(hash, staging);
    store.StoreShard(bytes);
    store.SyncCreatedEntries();
    // Both files exist at this point. They are filed under the same hash, so dropping the staged
    // one loses no content.
    store.RestoreStagedShard(*staged);
    EXPECT_TRUE(test::Exists(path));
    EXPECT_FALSE(test::Exists(staged->StagedPath));

    staged = store.StageDeleteShard(hash, staging);
    // Purging completes the delete: neither the staged copy nor the original remains.
    store.PurgeStagedShard(*staged);
    EXPECT_FALSE(test::Exists(staged->StagedPath));
    EXPECT_FALSE(test::Exists(path));
    EXPECT_EQ(test::MessageOfCall([&] { store.StageDeleteShard(hash, ""); }),
              "Staging root must not be null or whitespace.");
}

TEST(CompressedCasObjectStoreTest, ValidatesCandidateObjects) {
    const std::string raw = "chunk content";
    const auto rawBytes = Bytes(raw);
    const std::string id = Blake3HashCalculator::HashHex(std::span<const std::uint8_t>(rawBytes));
    std::string lower = id;
    // Passing a negative char to tolower is undefined, hence the cast to unsigned char first.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto good = Compress(raw);
    const auto longer = Compress(raw + "!");
    struct Case {
        std::string chunkId;
        std::vector<std::uint8_t> compressed;
        std::int64_t expected;
        std::string message;
    };
    // The raw text is 13 bytes. The second row has both a wrong length and a wrong hash yet
    // reports the length, so that check comes first. The lower-case row shows that the id is
    // compared case-sensitively, although the shard listing accepts lower-case hashes.
    const Case cases[] = {
        {id, good, 13, "(no error)"},
        {id, longer, 13, "compressed CAS object raw length mismatch. expected=13, actual=14"},
        {id, good, 14, "compressed CAS object raw length mismatch. expected=14, actual=13"},
        {lower, good, 13, "compressed CAS object chunk id mismatch. expected=" + lower + ", computed=" + id},
        {id, good, -1, "Expected raw length must be >= 0."},
        {"", good, 13, "Chunk id must not be null or whitespace."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::MessageOfCall([&] { CompressedCasObjectStore::ValidateCompressedObject(c.chunkId, c.compressed, c.expected); }),
                  c.message);
    }
    // Bytes that cannot be decompressed raise IoError, whatever id and length were asked for.
    EXPECT_THROW(CompressedCasObjectStore::ValidateCompressedObject(id, Bytes("not a frame"), 13), IoError);
}

TEST(CompressedCasObjectStoreTest, ReplacesWithBackupAndUndoes) {
    test::TempDir root;
    CompressedCasObjectStore store(root.Path());
    const std::string raw = "the chunk";
    const auto rawBytes = Bytes(raw);
    const std::string id = Blake3HashCalculator::HashHex(std::span<const std::uint8_t>(rawBytes));
    const std::string path = store.GetChunkPath(id);
    EXPECT_EQ(path, KavelPaths::TryGetCasChunkPath(KavelPaths::GetCasStoreRoot(root.Path()), id));
    const auto good = Compress(raw);
    const std::string backupRoot = root / "run/quarantine";

    // A damaged file is kept as the backup; the new bytes take its place.
    test::WriteFile(path, "garbage");
    // The length is that of the file as it stands, 7 for "garbage"; measuring does not check the
    // content.
    EXPECT_EQ(store.GetCompressedObjectLength(id), 7);
    // The 9 is the raw length of "the chunk", not the size of the compressed frame.
    auto backup = store.RepairCompressedObjectWithBackup(id, good, 9, backupRoot);
    EXPECT_EQ(backup, (RepairCompressedObjectBackup{id, path, backupRoot + "/" + id + ".zst", true}));
    EXPECT_EQ(store.LoadCompressedObject(id), good);
    // One byte less than the frame's size is already too small a limit, so the load is refused.
    EXPECT_THROW(store.LoadCompressedObject(id, {}, static_cast<std::int64_t>(good.size()) - 1), IoError);
    EXPECT_EQ(test::ReadFile(backup.BackupPath), "garbage");
    // Undoing moves the backup back into place, so a record with an existing object can be
    // restored once; the second call below finds no backup.
    store.RestoreCompressedObjectBackup(backup);
    EXPECT_EQ(test::ReadFile(path), "garbage");
    EXPECT_FALSE(test::Exists(backup.BackupPath));
    EXPECT_EQ(test::MessageOfCall([&] { store.RestoreCompressedObjectBackup(backup); }), "Normal CAS backup not found.");

    // A missing file: no backup; undoing removes the new file.
    posix::RemoveFile(path);
    backup = store.RepairCompressedObjectWithBackup(id, good, 9, backupRoot);
    // This flag tells the undo to delete the new file instead of looking for a backup. BackupPath
    // alone does not show whether a backup exists.
    EXPECT_FALSE(backup.HadExistingObject);
    EXPECT_FALSE(test::Exists(backup.BackupPath));
    EXPECT_EQ(store.LoadCompressedObject(id), good);
    store.RestoreCompressedObjectBackup(backup);
    EXPECT_FALSE(test::Exists(path));
    EXPECT_THROW(store.LoadCompressedObject(id), FileNotFoundError);
    EXPECT_THROW(store.GetCompressedObjectLength(id), FileNotFoundError);

    // Bytes that fail validation touch nothing.
    test::WriteFile(path, "garbage");
    // "other" is 5 bytes, so the length check passes and the hash mismatch causes the refusal.
    EXPECT_THROW(store.RepairCompressedObjectWithBackup(id, Compress("other"), 5, backupRoot), InvalidOperationError);
    EXPECT_EQ(test::ReadFile(path), "garbage");
    // The earlier backup was moved back, so any file here would come from the refused call.
    EXPECT_EQ(FilesBelow(root / "run"), "");
    EXPECT_EQ(test::MessageOfCall([&] { store.RepairCompressedObjectWithBackup(id, good, 9, " "); }),
              "Backup root must not be null or whitespace.");
}

TEST(CompressedCasObjectStoreTest, OnlyHashTextsBecomePaths) {
    test::TempDir root;
    CompressedCasObjectStore store(root.Path());
    for (std::string bad : std::vector<std::string>{"../../../../etc/passwd", "ABCD", std::string(64, 'Z'), std::string(62, 'A') + "/x"}) {
        EXPECT_EQ(test::MessageOfCall([&] { store.LoadCompressedObject(bad); }), "Invalid chunk id.");
        EXPECT_EQ(test::MessageOfCall([&] { store.GetCompressedObjectLength(bad); }), "Invalid chunk id.");
        // The content would not match these ids either; getting the id message shows that the id
        // is checked before the bytes.
        EXPECT_EQ(test::MessageOfCall([&] { store.RepairCompressedObjectWithBackup(bad, Compress("x"), 1, root / "b"); }),
                  "Invalid chunk id.");
    }
    EXPECT_EQ(test::MessageOfCall([&] { store.LoadCompressedObject(" "); }),
              "Chunk id must not be null or whitespace.");
}

} // namespace
} // namespace kavel
