/*
 * Checks a store that keeps chunks of bytes as zstd files named by their BLAKE3 hash, working in
 * real temporary folders and comparing with the zstd and b3sum programs. StoreChunk returns the id
 * and either places the file at once or, in batched mode, holds it pending until
 * SyncCreatedEntries moves it to its final name and flushes the folders. Loads and streamed reads
 * decode it under a length cap; a plain load also compares the hash with the id. Further tests
 * damage files, kill a writer, race threads and question a separate presence tester.
 */
#include "core/Features/Cas/ZstdCasChunkStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include <zstd.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/FileSystemCasChunkPresence.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// A view, not a copy: the text must outlive the span. The tests pass named strings or literals,
// which do.
std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string AsString(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string Upper(std::string text) {
    // The cast to unsigned char matters because toupper is undefined for negative char values.
    // b3sum prints lowercase hex while chunk ids are uppercase, hence the conversion.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Every *.zst file under root decodes to bytes whose hash is its name; returns how many there are.
int CheckEveryChunkFile(const std::string& root, ZstdCasChunkStore& store) {
    int count = 0;
    for (const auto& a : posix::ListDirectory(root)) {
        if (a.kind != posix::FileKind::Directory) continue;
        for (const auto& b : posix::ListDirectory(root + "/" + a.name)) {
            for (const auto& file : posix::ListDirectory(root + "/" + a.name + "/" + b.name)) {
                // Temporary names go on after .zst with .tmp_ and more, so this also passes over
                // files that were never completed.
                if (!file.name.ends_with(".zst")) continue;
                std::string id = file.name.substr(0, file.name.size() - 4);
                auto bytes = store.LoadChunk(id);
                // LoadChunk already compares the content with the id; hashing the result once more
                // keeps this check independent of that.
                EXPECT_EQ(ZstdCasChunkStore::ComputeChunkId(bytes), id);
                ++count;
            }
        }
    }
    return count;
}

TEST(ZstdCasChunkStoreTest, StoredChunkIsAZstdFrameNamedByItsBlake3) {
    test::TempDir dir;
    ZstdCasChunkStore store(dir / "cas", 4, ZstdCasChunkStore::Placement::Batched);
    // Random bytes hardly compress and the run of z compresses very well, so one chunk of 600000
    // bytes covers both.
    std::string data = test::RandomBytes(300000, 3) + std::string(300000, 'z');
    auto first = store.StoreChunk(Bytes(data));
    EXPECT_TRUE(first.Created);
    EXPECT_EQ(first.Ref.Offset, 0);
    EXPECT_EQ(first.Ref.Length, 600000);
    const std::string& id = first.Ref.ChunkId;
    std::string path = dir / ("cas/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id + ".zst");
    ASSERT_EQ(store.GetChunkPath(id), path);
    // Pending until flushed: not under its name yet, but readable and never stored twice.
    EXPECT_FALSE(test::Exists(path));
    EXPECT_EQ(AsString(store.LoadChunk(id)), data);
    EXPECT_FALSE(store.StoreChunk(Bytes(data)).Created);
    store.SyncCreatedEntries();
    ASSERT_TRUE(test::Exists(path));

    // Independent tools: zstd decodes the file to the original bytes, b3sum names it.
    auto decoded = test::RunProgram("/usr/bin/zstd", {"-d", "-c", "-q", path});
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    EXPECT_TRUE(decoded.out == data);
    test::WriteFile(dir / "raw.bin", data);
    auto b3 = test::RunProgram("/usr/bin/b3sum", {"--no-names", dir / "raw.bin"});
    ASSERT_EQ(b3.exitCode, 0);
    // b3sum prints 64 hex digits and a line break; taking 64 characters drops the break.
    EXPECT_EQ(id, Upper(b3.out.substr(0, 64)));

    // One frame that records the content size.
    std::string file = test::ReadFile(path);
    EXPECT_EQ(ZSTD_getFrameContentSize(file.data(), file.size()), data.size());
    // The first frame is as long as the file, so neither a second frame nor stray bytes follow it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(file.data(), file.size()), file.size());
    auto status = posix::Lstat(path);
    EXPECT_EQ(status->mode & 0777, 0644u);

    // A second store finds it and leaves the file alone.
    auto second = store.StoreChunk(Bytes(data));
    EXPECT_FALSE(second.Created);
    EXPECT_EQ(second.Ref, first.Ref);
    auto after = posix::Lstat(path);
    // Same inode and same write time: the file was neither replaced by a rename nor written again.
    EXPECT_EQ(after->inode, status->inode);
    EXPECT_EQ(after->lastWriteTicks, status->lastWriteTicks);

    EXPECT_EQ(AsString(store.LoadChunk(id)), data);
    auto hasher = Blake3HashCalculator().CreateIncrementalHasher();
    // The hasher receives the decoded bytes, not the compressed file, so its digest is the chunk
    // id again.
    store.AppendChunkToHasher(id, kUnknownChunkLengthCap, *hasher);
    EXPECT_EQ(hasher->FinalizeHexAndReset(), id);
}

TEST(ZstdCasChunkStoreTest, KnownIdAndEmptyChunk) {
    test::TempDir dir;
    // The root loses its trailing slashes, and a compression level of 0 is accepted while negative
    // ones are refused.
    ZstdCasChunkStore store(dir.Path() + "//", 0);
    EXPECT_EQ(store.RootDirectory(), dir.Path());
    auto abc = store.StoreChunk(Bytes("abc"));
    store.SyncCreatedEntries();
    EXPECT_EQ(abc.Ref.ChunkId, "6437B3AC38465133FFB63B75273A8DB548C558465D79DB03FD359C6CD5BD9D85");
    EXPECT_TRUE(test::Exists(dir / "64/37/6437B3AC38465133FFB63B75273A8DB548C558465D79DB03FD359C6CD5BD9D85.zst"));

    // An empty chunk gets an id and a file like other chunks, and the file is a valid frame that
    // decodes to nothing. An empty result from LoadChunk therefore does not mean a missing chunk;
    // that one throws.
    auto empty = store.StoreChunk({});
    EXPECT_TRUE(empty.Created);
    store.SyncCreatedEntries();
    EXPECT_EQ(empty.Ref.Length, 0);
    EXPECT_TRUE(store.LoadChunk(empty.Ref.ChunkId).empty());
    auto decoded = test::RunProgram("/usr/bin/zstd", {"-d", "-c", "-q", store.GetChunkPath(empty.Ref.ChunkId)});
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.out, "");
}

TEST(ZstdCasChunkStoreTest, ArgumentErrors) {
    EXPECT_THROW(ZstdCasChunkStore(" ", 4), ArgumentNullError);
    try {
        ZstdCasChunkStore("/tmp/x", -1);
        FAIL();
    } catch (const ArgumentOutOfRangeError& e) {
        EXPECT_STREQ(e.what(), "compressionLevel must be >= 0.");
    }
    test::TempDir dir;
    ZstdCasChunkStore store(dir.Path(), 4);
    // Empty and blank ids are argument errors for loading and for repair alike, so a caller never
    // sees them reported as a missing chunk.
    for (const std::string& bad : {std::string(), std::string("  ")}) {
        try {
            store.LoadChunk(bad);
            FAIL();
        } catch (const ArgumentError& e) {
            EXPECT_STREQ(e.what(), "Chunk id must not be null or whitespace.");
        }
        EXPECT_THROW(store.RepairChunk(bad, Bytes("a")), ArgumentError);
    }
    // An id is a file name, never a path out of the store.
    EXPECT_THROW(store.LoadChunk("../../etc/passwd"), ArgumentError);

    struct Case { const char* given; const char* trimmed; };
    // A lone slash has to stay, or the root folder would turn into an empty string. A backslash is
    // an ordinary character in a POSIX name and is not trimmed.
    for (Case c : {Case{"/a/b//", "/a/b"}, Case{"/", "/"}, Case{"a/", "a"}, Case{"a\\", "a\\"}}) {
        EXPECT_EQ(ZstdCasChunkStore::TrimRoot(c.given), c.trimmed);
    }
}

TEST(ZstdCasChunkStoreTest, RepairReplacesADamagedFileOnlyWithMatchingBytes) {
    test::TempDir dir;
    ZstdCasChunkStore store(dir.Path(), 4);
    std::string data = test::RandomBytes(5000, 11);
    std::string id = store.StoreChunk(Bytes(data)).Ref.ChunkId;
    store.SyncCreatedEntries();
    std::string path = store.GetChunkPath(id);

    // Ids compare with exact case. The bytes hash to the uppercase id, so the lowercase form
    // counts as a mismatch although both spell the same hash.
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    try {
        store.RepairChunk(lower, Bytes(data));
        FAIL();
    } catch (const InvalidOperationError& e) {
        EXPECT_EQ(std::string(e.what()), "RepairChunkAsync: chunkId mismatch. expected=" + lower + ", computed=" + id);
    }

    test::WriteFile(path, "garbage");
    EXPECT_THROW(store.LoadChunk(id), IoError);
    // Repair takes the right bytes from the caller and replaces the file under its name, so the
    // old content need not be readable.
    store.RepairChunk(id, Bytes(data));
    EXPECT_EQ(AsString(store.LoadChunk(id)), data);
}

TEST(ZstdCasChunkStoreTest, DamagedChunkFilesGiveTheCorruptFileError) {
    test::TempDir dir;
    ZstdCasChunkStore store(dir.Path(), 4);
    std::string data = test::RandomBytes(100000, 5);
    std::string id = store.StoreChunk(Bytes(data)).Ref.ChunkId;
    store.SyncCreatedEntries();
    std::string path = store.GetChunkPath(id);
    const std::string good = test::ReadFile(path);

    struct Case { const char* name; std::string content; };
    // Each case breaks the rule that a file is exactly one complete frame. Three bytes are fewer
    // than the four of the zstd magic number, and the last case has a whole frame with three bytes
    // too many.
    std::vector<Case> cases = {
        {"empty file", ""},
        {"cut inside the header", good.substr(0, 3)},
        {"cut inside the frame", good.substr(0, good.size() / 2)},
        {"not zstd at all", "this is not a zstd frame at all"},
        {"trailing garbage", good + "xyz"},
    };
    for (const auto& c : cases) {
        test::WriteFile(path, c.content);
        try {
            store.LoadChunk(id);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const IoError& e) {
            // Only the start and the closing bracket are compared, since the reason between them
            // may differ with the kind of damage.
            std::string prefix = "Chunk file is corrupt: '" + path + "' (";
            EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).back(), ')');
        }
        auto hasher = Blake3HashCalculator().CreateIncrementalHasher();
        // Hashing and streaming must notice the same damage as a whole load, trailing bytes
        // included.
        EXPECT_THROW(store.AppendChunkToHasher(id, data.size(), *hasher), IoError) << c.name;
        EXPECT_THROW(store.ReadChunkTo(id, data.size(), [](auto) {}), IoError) << c.name;
    }
    // A well-formed id without a file is reported as missing, which a caller can tell from corrupt
    // content by the error type.
    EXPECT_THROW(store.LoadChunk(std::string(64, 'A')), FileNotFoundError);
}

// A valid frame under a chunk's name is still wrong when it holds other bytes or declares more bytes
// than the chunk has: both are corrupt chunks, and the cap is applied before anything is allocated.
TEST(ZstdCasChunkStoreTest, LoadsAreCappedAndCheckedAgainstTheId) {
    test::TempDir dir;
    ZstdCasChunkStore store(dir.Path(), 4);
    std::string data = test::RandomBytes(4000, 9);
    // The file can be overwritten below without a sync first: with no placement argument the store
    // puts each chunk in place at once.
    std::string id = store.StoreChunk(Bytes(data)).Ref.ChunkId;
    const std::string path = store.GetChunkPath(id);
    auto frameOf = [](const std::string& raw) {
        // ZSTD_compress gets a buffer for the worst case, and the string is then cut to the size
        // really written.
        std::string frame(ZSTD_compressBound(raw.size()), '\0');
        frame.resize(ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), 3));
        return frame;
    };

    // Other bytes of the same length: only the id check notices.
    std::string other = data;
    // Flipping one bit keeps the length at 4000 but changes the hash. With LengthCap the load
    // hands out the altered bytes, so whoever chooses it has to verify the content elsewhere; the
    // default load compares with the id and throws.
    other[17] ^= 0x01;
    test::WriteFile(path, frameOf(other));
    EXPECT_EQ(AsString(store.LoadChunk(id, data.size(), ChunkCheck::LengthCap)), other);
    try {
        store.LoadChunk(id);
        ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), "Chunk file is corrupt: '" + path + "' (content does not match the chunk id)");
    }

    // One byte more than expected: corrupt, with both lengths at hand.
    test::WriteFile(path, frameOf(data + "x"));
    // The frame holds 4001 bytes against an expected 4000, and the error carries both numbers.
    try {
        store.LoadChunk(id, data.size(), ChunkCheck::LengthCap);
        ADD_FAILURE() << "no error";
    } catch (const ChunkLengthExceededError& e) {
        EXPECT_EQ(e.ActualLength(), data.size() + 1);
        EXPECT_EQ(e.ExpectedLength(), data.size());
    }
    EXPECT_THROW(store.ReadChunkTo(id, data.size(), [](auto) {}), ChunkLengthExceededError);

    // A tiny frame that declares 1 GiB: refused from its header.
    std::string header = frameOf(std::string(1, 'a'));
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    std::string big(ZSTD_compressBound(1 << 16), '\0');
    // The pledged size goes into the frame header as 1073741824, though only 65536 zeros are fed
    // in. Flushing gets the header out without the promised bytes; ending the frame this early
    // would make zstd report a size error.
    ZSTD_CCtx_setPledgedSrcSize(cctx, 1ull << 30);
    ZSTD_outBuffer out{big.data(), big.size(), 0};
    std::string zeros(1 << 16, '\0');
    ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
    ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_flush);
    ZSTD_freeCCtx(cctx);
    big.resize(out.pos);
    test::WriteFile(path, big);
    // No length is passed here, so the refusal shows that a load without one still has a cap, and
    // that it lies below 1 GiB.
    EXPECT_THROW(store.LoadChunk(id), ChunkLengthExceededError);
    std::size_t handed = 0;
    EXPECT_THROW(store.ReadChunkTo(id, data.size(), [&](auto piece) { handed += piece.size(); }),
                 ChunkLengthExceededError);
    EXPECT_EQ(handed, 0u);  // refused from the header, before decoding

    // A file far larger than any frame of the expected length is not read at all.
    test::WriteFile(path, std::string(100000, 'q'));
    EXPECT_THROW(store.LoadChunk(id, 10, ChunkCheck::LengthCap), IoError);
}

// Streamed reads hand over the same bytes as a whole load, in pieces, and stop one byte past the cap
// of a frame that does not declare its size.
TEST(ZstdCasChunkStoreTest, StreamedReadsGiveTheChunkInPieces) {
    test::TempDir dir;
    ZstdCasChunkStore store(dir.Path(), 4);
    const std::string data = test::RandomBytes(1 << 20, 12);
    const std::string id = store.StoreChunk(Bytes(data)).Ref.ChunkId;
    store.SyncCreatedEntries();
    std::string streamed;
    std::size_t largestPiece = 0;
    const auto sink = [&](std::span<const std::uint8_t> piece) {
        streamed.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        largestPiece = std::max(largestPiece, piece.size());
    };
    EXPECT_EQ(store.ReadChunkTo(id, data.size(), sink), data.size());
    EXPECT_EQ(streamed, data);
    // Each piece is smaller than 524288 bytes, half of the chunk, so the data arrives in at least
    // three pieces and not as one buffer.
    EXPECT_LT(largestPiece, data.size() / 2);

    // A frame without a declared size (small enough to pass the file size check for a cap of 1000).
    const std::string text(1 << 20, 'z');
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // Leaves the content size out of the header, so a reader cannot refuse the frame up front and
    // has to count while decoding.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::string frame(ZSTD_compressBound(text.size()), '\0');
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_inBuffer in{text.data(), text.size(), 0};
    // With ZSTD_e_end the call returns 0 once the frame is complete and flushed; a positive value
    // means that output is still waiting.
    while (ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(cctx);
    frame.resize(out.pos);
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    test::WriteFile(store.GetChunkPath(id), frame);
    // The sink appends, so the bytes of the first read have to go before the next comparison.
    streamed.clear();
    // The file under this id now holds other content, and the streamed read still accepts it:
    // ReadChunkTo checks the frame and the length, not the hash.
    EXPECT_EQ(store.ReadChunkTo(id, text.size(), sink), text.size());
    EXPECT_EQ(streamed, text);
    try {
        store.ReadChunkTo(id, 1000, [](auto) {});
        ADD_FAILURE() << "no error";
    } catch (const ChunkLengthExceededError& e) {
        // Decoding stops at the first byte past the cap, so the error reports 1000 + 1 and not the
        // full 1048576, which the reader has not seen.
        EXPECT_EQ(e.ActualLength(), 1001u);
    }
}

TEST(ZstdCasChunkStoreTest, LeftoverTempFileIsNeverTakenForTheChunk) {
    test::TempDir dir;
    ZstdCasChunkStore store(dir.Path(), 4);
    std::string data = "chunk bytes";
    std::string id = ZstdCasChunkStore::ComputeChunkId(Bytes(data));
    std::string path = store.GetChunkPath(id);
    // What a crash between create and move leaves behind: a partial temporary file.
    std::string leftover = path + ".tmp_0123456789abcdef0123456789abcdef";
    test::WriteFile(leftover, "partial");

    FileSystemCasChunkPresence presence(dir.Path(), 0);
    EXPECT_FALSE(presence.Exists(id));
    EXPECT_THROW(store.LoadChunk(id), FileNotFoundError);
    // The leftover does not block storing either: Created is true, the chunk gets its own file,
    // and the partial one stays as it was.
    EXPECT_TRUE(store.StoreChunk(Bytes(data)).Created);
    store.SyncCreatedEntries();
    EXPECT_EQ(AsString(store.LoadChunk(id)), data);
    EXPECT_EQ(test::ReadFile(leftover), "partial");
}

// A process killed at an arbitrary moment while storing leaves only complete chunks under final names.
TEST(ZstdCasChunkStoreTest, KilledWriterLeavesOnlyCompleteChunks) {
    // Forked without exec, so the child writes into this test's folder.
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "fast");
    test::TempDir dir;
    using Placement = ZstdCasChunkStore::Placement;
    // Odd delays use Batched and even ones FlushEachChunk, so 3 and 17 kill the batched writer, 40
    // and 60 the other.
    for (int delayMs : {3, 17, 40, 60}) {
        EXPECT_EXIT(
            {
                ZstdCasChunkStore store(dir.Path(), 1, delayMs % 2 == 0 ? Placement::FlushEachChunk : Placement::Batched);
                std::atomic<bool> started{false};
                std::thread writer([&] {
                    for (std::uint32_t i = 0;; ++i) {
                        // The seed includes the delay, so each run makes its own chunks: seeds
                        // start at 301000 for a delay of 3 and at 1701000 for 17. Repeated data
                        // would be found in the store and not written again.
                        std::string data = test::RandomBytes(200000 + i * 131, 1000 + i + static_cast<std::uint32_t>(delayMs) * 100000);
                        store.StoreChunk(Bytes(data));
                        // After every second chunk the pending ones are placed, so the kill can
                        // fall into storing as well as into flushing and moving.
                        if (i % 2 == 1) {
                            store.SyncCreatedEntries();  // flush and place what is pending
                            started = true;
                        }
                    }
                });
                while (!started) std::this_thread::yield();  // at least two chunks placed
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                std::raise(SIGKILL);
            },
            ::testing::KilledBySignal(SIGKILL), "");
    }
    GTEST_FLAG_SET(death_test_style, savedStyle);
    ZstdCasChunkStore store(dir.Path(), 1);
    // SIGKILL runs no destructors, so temporary files may remain; the count skips them. Each of
    // the four runs places at least two chunks before the kill, which makes 8 or more files, well
    // above the bound of 3.
    EXPECT_GE(CheckEveryChunkFile(dir.Path(), store), 3);
}

TEST(ZstdCasChunkStoreTest, ConcurrentStoresOfOneChunkCreateItOnce) {
    test::TempDir dir;
    ZstdCasChunkStore store(dir.Path(), 4, ZstdCasChunkStore::Placement::Batched);
    ZstdCasChunkStore other(dir.Path(), 4, ZstdCasChunkStore::Placement::Batched);  // another writer of the folder
    std::string shared = test::RandomBytes(1 << 20, 8);
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    // Eight threads race for the same megabyte, and each also stores 20 chunks of its own. The
    // seed t * 1000 + i keeps those apart because i stays below 20.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            if (store.StoreChunk(Bytes(shared)).Created) ++created;
            for (std::uint32_t i = 0; i < 20; ++i) {
                std::string own = test::RandomBytes(4096, static_cast<std::uint32_t>(t) * 1000 + i);
                EXPECT_TRUE(store.StoreChunk(Bytes(own)).Created);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Whichever thread comes first creates the shared chunk; the other seven must get Created
    // false.
    EXPECT_EQ(created.load(), 1);
    EXPECT_TRUE(other.StoreChunk(Bytes(shared)).Created);  // it cannot see the first store's pending chunk
    store.SyncCreatedEntries();
    other.SyncCreatedEntries();  // its move finds the chunk in place and drops its own copy
    // One shared chunk plus 8 * 20 own ones make 161 files; the copy held by the second store must
    // not add another.
    EXPECT_EQ(CheckEveryChunkFile(dir.Path(), store), 1 + 8 * 20);
    auto leftovers = test::RunShell("find . -name '*.tmp_*' | wc -l", dir.Path());
    EXPECT_EQ(leftovers.out, "0\n");
}

TEST(ZstdCasChunkStoreTest, SyncCreatedEntriesPlacesPendingChunksAndFlushesTheirFolders) {
    test::TempDir dir;
    std::string root = dir / "store/cas";
    ZstdCasChunkStore store(root, 4, ZstdCasChunkStore::Placement::Batched);
    std::string id = store.StoreChunk(Bytes("abc")).Ref.ChunkId;
    std::string a = root + "/" + id.substr(0, 2);
    std::string b = a + "/" + id.substr(2, 2);
    // The folder set compared below leaves out b, the innermost folder: the chunk has no file
    // under its final name there yet.
    EXPECT_EQ(store.Writer().PendingObjectCount(), 1u);
    // Every folder created for the chunk, and the folder holding the topmost new one.
    EXPECT_EQ(store.Writer().PendingFolders(), (std::set<std::string>{dir.Path(), dir / "store", root, a}));
    store.SyncCreatedEntries();
    EXPECT_TRUE(test::Exists(store.GetChunkPath(id)));
    EXPECT_EQ(store.Writer().PendingObjectCount(), 0u);
    EXPECT_TRUE(store.Writer().PendingFolders().empty());

    store.StoreChunk(Bytes("abc"));  // already present: nothing new
    EXPECT_EQ(store.Writer().PendingObjectCount(), 0u);

    // A chunk that cannot be placed stays pending and the error surfaces.
    std::string other = store.StoreChunk(Bytes("abd")).Ref.ChunkId;
    // With the root gone, the pending chunk cannot be moved into place. It must stay counted as
    // pending, because forgetting it would let a later sync succeed without the chunk.
    test::RemoveTree(root);
    EXPECT_THROW(store.SyncCreatedEntries(), IoError);
    EXPECT_EQ(store.Writer().PendingObjectCount(), 1u);
}

TEST(ZstdCasChunkStoreTest, FlushEachChunkPlacesAtOnce) {
    test::TempDir dir;
    std::string root = dir / "cas";
    std::string id;
    {
        ZstdCasChunkStore store(root, 4);
        id = store.StoreChunk(Bytes("durable at once")).Ref.ChunkId;
        EXPECT_TRUE(test::Exists(store.GetChunkPath(id)));
        EXPECT_EQ(store.Writer().PendingObjectCount(), 0u);
        std::string b = root + "/" + id.substr(0, 2) + "/" + id.substr(2, 2);
        // The chunk is in place and no longer pending, but its folder is still noted for flushing,
        // which is left to SyncCreatedEntries.
        EXPECT_TRUE(store.Writer().PendingFolders().contains(b));
    }
    // A new store shares no memory with the first one, so this load has to come from the file.
    ZstdCasChunkStore again(root, 4);
    EXPECT_EQ(AsString(again.LoadChunk(id)), "durable at once");
}

// Chunks never flushed (a failed or cancelled run) leave nothing behind when the store goes away.
TEST(ZstdCasChunkStoreTest, UnplacedChunksAreDiscardedWithTheStore) {
    test::TempDir dir;
    std::string id;
    {
        ZstdCasChunkStore store(dir.Path(), 4, ZstdCasChunkStore::Placement::Batched);
        id = store.StoreChunk(Bytes("never completed")).Ref.ChunkId;
        auto hasher = Blake3HashCalculator().CreateIncrementalHasher();
        // The chunk is still pending here, yet readable through the store that holds it.
        store.AppendChunkToHasher(id, kUnknownChunkLengthCap, *hasher);
        EXPECT_EQ(hasher->FinalizeHexAndReset(), id);
    }
    // Counts files of any name, so a forgotten temporary file would show up; empty folders may
    // remain.
    auto files = test::RunShell("find . -type f | wc -l", dir.Path());
    EXPECT_EQ(files.out, "0\n");
    ZstdCasChunkStore store(dir.Path(), 4);
    EXPECT_THROW(store.LoadChunk(id), FileNotFoundError);
}

TEST(ZstdCasChunkStoreTest, PresenceRemembersOnlyChunksFound) {
    test::TempDir dir;
    ZstdCasChunkStore store(dir.Path(), 4);
    FileSystemCasChunkPresence presence(dir.Path() + "/", 65536);
    // A short or empty id is simply absent for the tester, whereas loading an empty id from the
    // store throws.
    EXPECT_FALSE(presence.Exists("ABC"));
    EXPECT_FALSE(presence.Exists(""));
    std::string id = ZstdCasChunkStore::ComputeChunkId(Bytes("later"));
    EXPECT_FALSE(presence.Exists(id));
    store.StoreChunk(Bytes("later"));
    store.SyncCreatedEntries();
    // The answer for this id was false a moment ago. It must not stick, or a chunk stored later
    // would stay invisible.
    EXPECT_TRUE(presence.Exists(id));
    // Once found, a chunk is taken as present without a new look at the disk, so the answer stays
    // true after the file is deleted. Code that removes chunks cannot rely on a tester that has
    // already seen them.
    posix::RemoveFile(store.GetChunkPath(id));
    EXPECT_TRUE(presence.Exists(id));  // remembered
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(presence.Exists(lower));
    EXPECT_THROW(FileSystemCasChunkPresence(" ", 1), ArgumentNullError);
}

// The store folder may appear only after the tester is made; a file where a fan-out folder belongs
// leaves its chunks missing rather than failing the test.
TEST(ZstdCasChunkStoreTest, PresenceOfAStoreMadeLaterAndOfABrokenFanOut) {
    test::TempDir dir;
    const std::string root = dir.Path() + "/cas";
    FileSystemCasChunkPresence early(root, 0);
    ZstdCasChunkStore store(root, 4);
    const std::string id = ZstdCasChunkStore::ComputeChunkId(Bytes("made later"));
    store.StoreChunk(Bytes("made later"));
    store.SyncCreatedEntries();
    EXPECT_TRUE(early.Exists(id));

    FileSystemCasChunkPresence presence(root, 0);
    EXPECT_TRUE(presence.Exists(id));
    // As long as a real id but starting with ABCD, so its file would lie under AB/CD. With a plain
    // file named AB, the lookup runs through something that is not a folder and must answer false.
    const std::string blocked = "ABCD" + id.substr(4);
    test::WriteFile(root + "/AB", "not a folder");
    EXPECT_FALSE(presence.Exists(blocked));
}

} // namespace
} // namespace kavel
