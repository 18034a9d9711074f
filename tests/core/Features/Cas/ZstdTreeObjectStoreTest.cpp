#include "core/Features/Cas/ZstdTreeObjectStore.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Features/Cas/ZstdCodec.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

const std::string kHash = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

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
        std::string hash = kHash.substr(0, 60) + std::to_string(1000 + c.size % 9000).substr(0, 4);
        std::string payload = Payload(c.size, static_cast<std::uint32_t>(c.size));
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
        EXPECT_EQ(AsString(memoryStore.LoadTree(hash)), payload);
        EXPECT_EQ(ReadThroughStream(memoryStore, hash, 70001), payload);
        EXPECT_EQ(ReadThroughStream(memoryStore, hash, 1 << 20), payload);

        // From a spool file: the same object, byte for byte.
        test::WriteFile(dir / "spool.bin", payload);
        auto fromSpool = spoolStore.StoreTreeFromFileDetailed(hash, dir / "spool.bin");
        EXPECT_TRUE(fromSpool.Created);
        EXPECT_TRUE(test::ReadFile(fromSpool.Path) == file);
        EXPECT_TRUE(test::Exists(dir / "spool.bin"));

        // Present objects are left alone.
        auto before = posix::Lstat(stored.Path);
        EXPECT_FALSE(memoryStore.StoreTreeDetailed(hash, Bytes("other")).Created);
        EXPECT_FALSE(spoolStore.StoreTreeFromFileDetailed(hash, dir / "spool.bin").Created);
        EXPECT_EQ(posix::Lstat(stored.Path)->inode, before->inode);
        EXPECT_EQ(AsString(memoryStore.LoadTree(hash)), payload);
    }
}

TEST(ZstdTreeObjectStoreTest, ArgumentErrorsAndMissingObjects) {
    test::TempDir dir;
    EXPECT_THROW(ZstdTreeObjectStore("", 4), ArgumentNullError);
    ZstdTreeObjectStore store(dir.Path() + "///", 4);
    EXPECT_EQ(store.RootDirectory(), dir.Path());
    EXPECT_THROW(store.StoreTreeDetailed(" ", Bytes("x")), ArgumentNullError);
    EXPECT_THROW(store.LoadTree(""), ArgumentNullError);
    EXPECT_THROW(store.StoreTreeFromFileDetailed(kHash, ""), ArgumentNullError);
    for (const char* bad : {"abc", "ab/../../x"}) {
        try {
            store.LoadTree(bad);
            ADD_FAILURE() << bad;
        } catch (const ArgumentError& e) {
            EXPECT_STREQ(e.what(), "Invalid tree hash. (Parameter 'treeHash')");
        }
    }
    EXPECT_THROW(store.LoadTree(kHash), FileNotFoundError);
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
            store.LoadTree(kHash);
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
    const std::string path = store.StoreTreeDetailed(kHash, Bytes(payload)).Path;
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
    const auto oversized = ZstdCodec::CompressFrame(Bytes(zeros), 4);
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
                if (viaStream) ReadThroughStream(store, kHash, 4096);
                else store.LoadTree(kHash);
                ADD_FAILURE() << "no error";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
            }
        }
    }

    // A container that ends inside a record header holds the records before it.
    test::WriteFile(path, container.substr(0, secondRecord + 3));
    EXPECT_EQ(AsString(store.LoadTree(kHash)), payload.substr(0, 1048576));
    EXPECT_EQ(ReadThroughStream(store, kHash, 1000), payload.substr(0, 1048576));
}

TEST(ZstdTreeObjectStoreTest, CreatedEntriesAreFlushedInOneBatch) {
    test::TempDir dir;
    std::string root = dir / "trees";
    ZstdTreeObjectStore store(root, 4);
    // Leftover of a crashed writer under a temporary name: never mistaken for the object.
    std::string path = store.GetPathOrThrow(kHash);
    test::WriteFile(path + ".tmp.0123456789abcdef0123456789abcdef", "partial");
    EXPECT_THROW(store.LoadTree(kHash), FileNotFoundError);
    store.SyncCreatedEntries();

    EXPECT_TRUE(store.StoreTreeDetailed(kHash, Bytes("payload")).Created);
    EXPECT_EQ(store.Writer().PendingFolders(), (std::set<std::string>{ObjectFileWriter::ParentOf(path)}));
    std::string second = "FFEE" + kHash.substr(4);
    store.StoreTreeDetailed(second, Bytes("payload 2"));
    EXPECT_EQ(store.Writer().PendingFolders(),
              (std::set<std::string>{root, root + "/FF", root + "/FF/EE", ObjectFileWriter::ParentOf(path)}));
    store.SyncCreatedEntries();
    EXPECT_TRUE(store.Writer().PendingFolders().empty());
    EXPECT_EQ(AsString(store.LoadTree(kHash)), "payload");
}

} // namespace
} // namespace kavel
