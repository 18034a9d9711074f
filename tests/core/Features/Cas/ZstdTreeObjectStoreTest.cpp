#include "core/Features/Cas/ZstdTreeObjectStore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ZstdCodec.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

const std::string kHash = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
// A cap no test payload reaches.
constexpr std::uint64_t kAnySize = 64 * 1024 * 1024;

std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string AsString(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Compressible but not trivial: random lines from a small alphabet.
std::string Payload(std::size_t size, std::uint32_t seed) {
    std::string text = test::RandomBytes(size, seed);
    for (char& c : text) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 8);
    return text;
}

std::string ReadThroughStream(ZstdTreeObjectStore& store, const std::string& hash, std::size_t step) {
    auto stream = store.OpenTreeReadStream(hash);
    std::string out;
    std::vector<std::uint8_t> buffer(step);
    for (;;) {
        std::size_t n = stream->Read(std::span<std::uint8_t>(buffer.data(), buffer.size()));
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
    return out;
}

std::uint32_t U32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

void PutU32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Raw lengths of the container's records, read independently of the store.
std::vector<std::uint32_t> RecordLengths(const std::string& file) {
    std::vector<std::uint32_t> lengths;
    std::size_t at = 13;
    while (at + 8 <= file.size()) {
        lengths.push_back(U32(file, at));
        at += 8 + U32(file, at + 4);
    }
    EXPECT_EQ(at, file.size());
    return lengths;
}

TEST(ZstdTreeObjectStoreTest, FrameOrContainerByPayloadSize) {
    struct Case { std::size_t size; std::vector<std::uint32_t> records; };  // no records: one plain frame
    const std::vector<Case> cases = {
        {1000, {}},
        {2097151, {}},
        {2097152, {1048576, 1048576}},
        {2621440, {1048576, 1048576, 524288}},
    };
    test::TempDir dir;
    ZstdTreeObjectStore memoryStore(dir / "memory", 4);
    ZstdTreeObjectStore spoolStore(dir / "spool", 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string payload = Payload(c.size, static_cast<std::uint32_t>(c.size));
        std::string hash = Blake3HashCalculator::HashHex(payload);
        auto stored = memoryStore.StoreTreeDetailed(hash, Bytes(payload));
        EXPECT_TRUE(stored.Created);
        EXPECT_EQ(stored.Path, dir / ("memory/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash + ".ktree.zst"));
        std::string file = test::ReadFile(stored.Path);

        if (c.records.empty()) {
            EXPECT_NE(file.substr(0, 8), "KTREECH1");
            auto check = test::RunProgram("/usr/bin/zstd", {"-t", "-q", stored.Path});
            EXPECT_EQ(check.exitCode, 0) << check.err;
        } else {
            ASSERT_EQ(file.substr(0, 8), "KTREECH1");
            EXPECT_EQ(file[8], '\x01');
            EXPECT_EQ(U32(file, 9), 1048576u);
            EXPECT_EQ(RecordLengths(file), c.records);
        }
        EXPECT_EQ(AsString(memoryStore.LoadTree(hash, payload.size())), payload);
        EXPECT_EQ(ReadThroughStream(memoryStore, hash, 70001), payload);
        EXPECT_EQ(ReadThroughStream(memoryStore, hash, 1 << 20), payload);

        // From a spool file: the same object, byte for byte.
        test::WriteFile(dir / "spool.bin", payload);
        auto fromSpool = spoolStore.StoreTreeFromFileDetailed(hash, dir / "spool.bin");
        EXPECT_TRUE(fromSpool.Created);
        EXPECT_TRUE(test::ReadFile(fromSpool.Path) == file);
        EXPECT_TRUE(test::Exists(dir / "spool.bin"));

        // Present intact objects are left alone.
        auto before = posix::Lstat(stored.Path);
        auto again = memoryStore.StoreTreeDetailed(hash, Bytes(payload));
        EXPECT_FALSE(again.Created || again.Replaced);
        again = spoolStore.StoreTreeFromFileDetailed(hash, dir / "spool.bin");
        EXPECT_FALSE(again.Created || again.Replaced);
        EXPECT_EQ(posix::Lstat(stored.Path)->inode, before->inode);
        EXPECT_EQ(AsString(memoryStore.LoadTree(hash, payload.size())), payload);
    }
}

TEST(ZstdTreeObjectStoreTest, ArgumentErrorsAndMissingObjects) {
    test::TempDir dir;
    EXPECT_THROW(ZstdTreeObjectStore("", 4), ArgumentNullError);
    ZstdTreeObjectStore store(dir.Path() + "///", 4);
    EXPECT_EQ(store.RootDirectory(), dir.Path());
    EXPECT_THROW(store.StoreTreeDetailed(" ", Bytes("x")), ArgumentNullError);
    EXPECT_THROW(store.LoadTree("", kAnySize), ArgumentNullError);
    EXPECT_THROW(store.StoreTreeFromFileDetailed(kHash, ""), ArgumentNullError);
    for (const char* bad : {"abc", "ab/../../x"}) {
        try {
            store.LoadTree(bad, kAnySize);
            ADD_FAILURE() << bad;
        } catch (const ArgumentError& e) {
            EXPECT_STREQ(e.what(), "Invalid tree hash.");
        }
    }
    EXPECT_THROW(store.LoadTree(kHash, kAnySize), FileNotFoundError);
    EXPECT_THROW(store.OpenTreeReadStream(kHash), FileNotFoundError);
    EXPECT_THROW(store.StoreTreeFromFileDetailed(kHash, dir / "no-spool"), FileNotFoundError);
    EXPECT_FALSE(test::Exists(store.GetPathOrThrow(kHash)));
}

// Links in the store, at either fan-out level or at the object's name: reads meet a damaged object,
// writes refuse before anything is written, and the link's target is never touched.
TEST(ZstdTreeObjectStoreTest, LinksBelowTheRootAreNeverFollowed) {
    const std::string other = "AB" + kHash.substr(2, 60) + "00";
    for (const std::string& link : std::vector<std::string>{"AB", "AB/CD", "AB/CD/" + kHash + ".ktree.zst"}) {
        SCOPED_TRACE(link);
        test::TempDir dir;
        test::TempDir outside;
        ZstdTreeObjectStore store(dir.Path(), 4);
        store.StoreTreeDetailed(kHash, Bytes("payload"));
        ASSERT_EQ(test::RunShell("mv " + dir / link + " " + outside / "target && ln -s " + outside / "target" + " " +
                                 dir / link).exitCode, 0);
        const std::string blocked = "The path '" + dir / link +
                                    "' is a symbolic link or not the expected kind of entry; it is blocked for safety.";
        try {
            store.LoadTree(kHash, kAnySize);
            ADD_FAILURE() << "read through the link";
        } catch (const IoError& e) {
            EXPECT_EQ(std::string(e.what()), "The path '" + store.GetPathOrThrow(kHash) + "' is not a regular file.");
        }
        EXPECT_THROW(store.OpenTreeReadStream(kHash), IoError);
        try {
            store.StoreTreeDetailed(link.size() > 5 ? kHash : other, Bytes("other"));
            ADD_FAILURE() << "wrote through the link";
        } catch (const IoError& e) {
            EXPECT_EQ(std::string(e.what()), blocked);
        }
        EXPECT_EQ(test::RunShell("find " + outside.Path() + " -type f | wc -l").out, "1\n");
    }
}

// Damaged objects: the container's own checks, and zstd failures reported against the file.
TEST(ZstdTreeObjectStoreTest, DamagedObjects) {
    test::TempDir dir;
    ZstdTreeObjectStore store(dir.Path(), 4);
    const std::string payload = Payload(2621440, 5);
    const std::string hash = Blake3HashCalculator::HashHex(payload);
    const std::string path = store.StoreTreeDetailed(hash, Bytes(payload)).Path;
    const std::string container = test::ReadFile(path);
    const std::size_t secondRecord = 13 + 8 + U32(container, 17);
    const std::string small = Payload(5000, 6);
    std::string smallFrame;
    {
        ZstdTreeObjectStore other(dir / "other", 4);
        smallFrame = test::ReadFile(other.StoreTreeDetailed(kHash, Bytes(small)).Path);
    }

    // A valid frame of more than a plain object holds (a larger payload is always a container).
    const std::string zeros(ZstdTreeObjectStore::kContainerThreshold, '\0');
    std::vector<std::uint8_t> oversized;
    ZstdCodec::CompressFrame(Bytes(zeros), 4, oversized);
    const std::string oversizedFrame(reinterpret_cast<const char*>(oversized.data()), oversized.size());

    auto withByte = [&](std::size_t at, char value) { std::string s = container; s[at] = value; return s; };
    auto withU32 = [&](std::size_t at, std::uint32_t value) { std::string s = container; PutU32(s, at, value); return s; };
    const std::string corruptPrefix = "Tree object file is corrupt: '" + path + "' (";

    struct Case { const char* name; std::string content; std::string message; };
    const std::vector<Case> failing = {
        {"version 2", withByte(8, '\x02'), "Unknown chunked KTREE container version."},
        {"no version", container.substr(0, 8), "Unknown chunked KTREE container version."},
        {"header cut", container.substr(0, 11), "Truncated chunked KTREE container header."},
        {"piece size 0", withU32(9, 0), "Invalid rawChunkSize in chunked KTREE container."},
        {"piece size too big", withU32(9, 8388609), "Invalid rawChunkSize in chunked KTREE container."},
        {"raw length above piece size", withU32(13, 1048577), "Invalid rawLen in chunked KTREE container."},
        {"raw length 0", withU32(13, 0), "Invalid rawLen in chunked KTREE container."},
        {"compressed length 0", withU32(17, 0), "Invalid compLen in chunked KTREE container."},
        {"compressed length too big", withU32(17, 67108865), "Invalid compLen in chunked KTREE container."},
        {"record body cut", container.substr(0, secondRecord - 10), "Unable to read beyond the end of the stream."},
        {"piece frame damaged", withU32(21, 0x12345678), corruptPrefix},
        {"plain frame cut", smallFrame.substr(0, smallFrame.size() - 7), corruptPrefix},
        {"short non-zstd file", "abc", corruptPrefix},
        {"empty file", "", corruptPrefix},
        {"plain frame then garbage", smallFrame + "garbage!", corruptPrefix},
        {"plain frame above the plain bound", oversizedFrame, corruptPrefix},
        {"frame declaring 650 MB", std::string("\x28\xb5\x2f\xfd\xa0\x80\x36\xbe\x26\x31\x00\x00" "abcdef", 18),
         corruptPrefix},
        {"frame header declaring 2 GiB", "\x28\xb5\x2f\xfd\xa0\xff\xff\xff\x7f", corruptPrefix},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(c.name);
        test::WriteFile(path, c.content);
        for (int viaStream = 0; viaStream < 2; ++viaStream) {
            try {
                if (viaStream) ReadThroughStream(store, hash, 4096);
                else store.LoadTree(hash, kAnySize);
                ADD_FAILURE() << "no error";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
                // Every error names the object file (and so the tree).
                EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            }
        }
    }

    // A container that ends inside a record header holds the records before it: a stream hands
    // them out, and the read that meets the end finds that they are not the tree (and so does every
    // read after it); a whole load finds the same.
    test::WriteFile(path, container.substr(0, secondRecord + 3));
    const std::string mismatch = corruptPrefix + "content does not match the tree hash)";
    auto stream = store.OpenTreeReadStream(hash);
    std::vector<std::uint8_t> buffer(1000);
    std::string handedOut;
    try {
        for (;;) {
            const std::size_t n = stream->Read(std::span<std::uint8_t>(buffer.data(), buffer.size()));
            handedOut.append(reinterpret_cast<const char*>(buffer.data()), n);
            if (n == 0) break;
        }
        ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), mismatch);
    }
    EXPECT_EQ(handedOut, payload.substr(0, 1048576));
    EXPECT_THROW(stream->Read(std::span<std::uint8_t>(buffer.data(), buffer.size())), IoError);
    EXPECT_EQ(stream->Read(std::span<std::uint8_t>()), 0u);
    try {
        store.LoadTree(hash, kAnySize);
        ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), mismatch);
    }
}

// Another encoder may split a payload into several frames: a plain object of two frames, and a
// container whose record holds two frames, read like the objects written here.
TEST(ZstdTreeObjectStoreTest, ObjectsInSeveralFramesAreRead) {
    test::TempDir dir;
    ZstdTreeObjectStore store(dir.Path(), 4);
    auto frame = [](const std::string& bytes) {
        std::vector<std::uint8_t> compressed;
        ZstdCodec::CompressFrame(Bytes(bytes), 4, compressed);
        return std::string(reinterpret_cast<const char*>(compressed.data()), compressed.size());
    };
    const std::string plain = Payload(300000, 14);
    const std::string container = Payload(2621440, 15);
    for (const std::string* payload : {&plain, &container}) {
        const std::string hash = Blake3HashCalculator::HashHex(*payload);
        const std::string path = store.StoreTreeDetailed(hash, Bytes(*payload)).Path;
        if (payload == &plain) {
            test::WriteFile(path, frame(plain.substr(0, 100000)) + frame(plain.substr(100000)));
        } else {
            // The first record's piece in two frames.
            std::string file = test::ReadFile(path);
            const std::size_t second = 13 + 8 + U32(file, 17);
            const std::string piece = frame(container.substr(0, 500000)) + frame(container.substr(500000, 548576));
            std::string record(8, '\0');
            PutU32(record, 0, 1048576);
            PutU32(record, 4, static_cast<std::uint32_t>(piece.size()));
            test::WriteFile(path, file.substr(0, 13) + record + piece + file.substr(second));
        }
        EXPECT_EQ(AsString(store.LoadTree(hash, payload->size())), *payload);
        EXPECT_EQ(ReadThroughStream(store, hash, 4096), *payload);
    }
}

// Files in an object's folder other than the object itself (leftovers of a replacement).
int FilesBeside(const std::string& objectPath) {
    return std::stoi(test::RunShell("find . -type f ! -name '*.ktree.zst' | wc -l", ObjectFileWriter::ParentOf(objectPath)).out);
}

// A stored object that does not hold the payload its name promises (damaged, cut, unreadable) is
// replaced when the payload is stored again, from memory or from a spool file: the damaged file is
// moved aside, never overwritten, and nothing is left beside the object. The result says Replaced,
// not Created: older snapshots name the object, so a failed run must not remove it as its own.
TEST(ZstdTreeObjectStoreTest, AnObjectThatDoesNotHoldItsPayloadIsReplaced) {
    struct Case {
        const char* name;
        std::size_t size;
        std::function<std::string(std::string)> damage;
    };
    const std::vector<Case> cases = {
        {"plain, one bit flipped", 5000, [](std::string f) { f[f.size() / 2] ^= 0x10; return f; }},
        {"plain, cut", 5000, [](std::string f) { return f.substr(0, f.size() - 5); }},
        {"container, one bit flipped", 2621440, [](std::string f) { f[f.size() / 2] ^= 0x01; return f; }},
        {"container, last record cut off", 2621440, [](std::string f) { return f.substr(0, f.size() - 1000); }},
        {"container, magic flipped", 2621440, [](std::string f) { f[0] ^= 0x20; return f; }},
        {"empty file", 5000, [](std::string) { return std::string(); }},
    };
    for (const auto& c : cases) {
        for (const bool fromSpool : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromSpool ? ", from a spool file" : ", from memory"));
            test::TempDir dir;
            const std::string payload = Payload(c.size, 11);
            const std::string hash = Blake3HashCalculator::HashHex(payload);
            test::WriteFile(dir / "spool.bin", payload);
            const std::string path = ZstdTreeObjectStore(dir / "trees", 4).StoreTreeDetailed(hash, Bytes(payload)).Path;
            const std::string good = test::ReadFile(path);
            test::WriteFile(path, c.damage(good));
            const auto damagedInode = posix::Lstat(path)->inode;

            // A payload that is not the one the name promises never replaces anything.
            ZstdTreeObjectStore run(dir / "trees", 4);
            EXPECT_THROW(run.StoreTreeDetailed(hash, Bytes(payload + "x")), InvalidOperationError);
            EXPECT_EQ(posix::Lstat(path)->inode, damagedInode);

            const auto stored = fromSpool ? run.StoreTreeFromFileDetailed(hash, dir / "spool.bin")
                                          : run.StoreTreeDetailed(hash, Bytes(payload));
            EXPECT_TRUE(stored.Replaced);
            EXPECT_FALSE(stored.Created);
            EXPECT_TRUE(test::ReadFile(path) == good);
            EXPECT_EQ(AsString(run.LoadTree(hash, payload.size())), payload);
            EXPECT_EQ(FilesBeside(path), 0);
            EXPECT_TRUE(test::Exists(dir / "spool.bin"));
        }
    }
}

// The check of a present object runs once per store instance (one save or fuse): an intact object
// is not read again by the same instance; the next instance reads it anew.
TEST(ZstdTreeObjectStoreTest, APresentObjectIsCheckedOncePerInstance) {
    test::TempDir dir;
    const std::string payload = Payload(3000000, 12);
    const std::string hash = Blake3HashCalculator::HashHex(payload);
    ZstdTreeObjectStore run(dir.Path(), 4);
    const std::string path = ZstdTreeObjectStore(dir.Path(), 4).StoreTreeDetailed(hash, Bytes(payload)).Path;
    const auto inode = posix::Lstat(path)->inode;
    auto stored = run.StoreTreeDetailed(hash, Bytes(payload));
    EXPECT_FALSE(stored.Created || stored.Replaced);
    test::WriteFile(path + ".keep", test::ReadFile(path));
    test::RunShell("truncate -s 100 " + path);
    stored = run.StoreTreeDetailed(hash, Bytes(payload));
    EXPECT_FALSE(stored.Created || stored.Replaced);
    EXPECT_EQ(posix::Lstat(path)->inode, inode);
    stored = ZstdTreeObjectStore(dir.Path(), 4).StoreTreeDetailed(hash, Bytes(payload));
    EXPECT_TRUE(stored.Replaced);
    EXPECT_TRUE(test::ReadFile(path) == test::ReadFile(path + ".keep"));
}

// A whole load never holds more than the tree can: a damaged container whose records declare
// gigabytes of zeros stops one byte past the cap, and a plain object larger than any plain frame
// can be is refused before it is read.
TEST(ZstdTreeObjectStoreTest, AWholeLoadStopsAtTheMostItsTreeCanHold) {
    test::TempDir dir;
    ZstdTreeObjectStore store(dir.Path(), 4);
    const std::string payload = Payload(3000000, 13);
    const std::string hash = Blake3HashCalculator::HashHex(payload);
    const std::string path = store.StoreTreeDetailed(hash, Bytes(payload)).Path;
    EXPECT_EQ(AsString(store.LoadTree(hash, payload.size())), payload);
    const std::string tooLarge = "Tree object file is corrupt: '" + path + "' (Payload is larger than its tree can hold)";
    try {
        store.LoadTree(hash, payload.size() - 1);
        ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), tooLarge);
    }

    // 3,072 records of 8 MiB pieces of zeros: 24 GiB declared.
    std::vector<std::uint8_t> zeros;
    ZstdCodec::CompressFrame(Bytes(std::string(ZstdTreeObjectStore::kMaxPieceSize, '\0')), 19, zeros);
    std::string record(8, '\0');
    PutU32(record, 0, ZstdTreeObjectStore::kMaxPieceSize);
    PutU32(record, 4, static_cast<std::uint32_t>(zeros.size()));
    record.append(reinterpret_cast<const char*>(zeros.data()), zeros.size());
    std::string container = "KTREECH1\x01" + std::string(4, '\0');
    PutU32(container, 9, ZstdTreeObjectStore::kMaxPieceSize);
    for (int i = 0; i < 3072; ++i) container += record;
    test::WriteFile(path, container);
    try {
        store.LoadTree(hash, 20 * 1024 * 1024);
        ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), tooLarge);
    }

    // A sparse plain object of 600 MiB.
    test::RunShell("rm " + path + " && truncate -s 600M " + path);
    const std::string plainTooLarge =
        "Tree object file is corrupt: '" + path + "' (File is larger than a plain tree object can be)";
    for (int viaStream = 0; viaStream < 2; ++viaStream) {
        try {
            if (viaStream) store.OpenTreeReadStream(hash);
            else store.LoadTree(hash, kAnySize);
            ADD_FAILURE() << "no error";
        } catch (const IoError& e) {
            EXPECT_EQ(std::string(e.what()), plainTooLarge);
        }
    }
}

TEST(ZstdTreeObjectStoreTest, CreatedEntriesAreFlushedInOneBatch) {
    test::TempDir dir;
    std::string root = dir / "trees";
    ZstdTreeObjectStore store(root, 4);
    // Leftover of a crashed writer under a temporary name: never mistaken for the object.
    const std::string hash = Blake3HashCalculator::HashHex(std::string_view("payload"));
    std::string path = store.GetPathOrThrow(hash);
    test::WriteFile(path + ".tmp.0123456789abcdef0123456789abcdef", "partial");
    EXPECT_THROW(store.LoadTree(hash, kAnySize), FileNotFoundError);
    store.SyncCreatedEntries();

    EXPECT_TRUE(store.StoreTreeDetailed(hash, Bytes("payload")).Created);
    EXPECT_EQ(store.Writer().PendingFolders(), (std::set<std::string>{ObjectFileWriter::ParentOf(path)}));
    std::string second = "FFEE" + hash.substr(4);
    store.StoreTreeDetailed(second, Bytes("payload 2"));
    EXPECT_EQ(store.Writer().PendingFolders(),
              (std::set<std::string>{root, root + "/FF", root + "/FF/EE", ObjectFileWriter::ParentOf(path)}));
    store.SyncCreatedEntries();
    EXPECT_TRUE(store.Writer().PendingFolders().empty());
    EXPECT_EQ(AsString(store.LoadTree(hash, kAnySize)), "payload");
}

} // namespace
} // namespace kavel
