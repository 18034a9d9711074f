// Tests of the garbage collection spill files: the bucket rule, the two-stage shard writers, the
// binary bucket records, the duplicate-free loader and the removal of the run folder.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_set>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Features/Gc/GcBinaryBucketReader.h"
#include "core/Features/Gc/GcBufferedFiles.h"
#include "core/Features/Gc/GcFileWriter.h"
#include "core/Features/Gc/GcReachableIds.h"
#include "core/Features/Gc/GcShardWriter.h"
#include "core/Features/Gc/GcSpillFormat.h"
#include "core/Features/Gc/GcSpillRun.h"
#include "tests/support/AllocationsFailFrom.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(GcSpillFilesTest, BucketRule) {
    struct Case {
        const char* id;
        std::int32_t prefix;
        std::int32_t bucket;
    };
    const Case cases[] = {{"ABC123", 3, 0xABC}, {"abc123", 3, 0xABC}, {"F", 1, 0xF}, {"0009", 4, 9}, {"7FFF", 2, 0x7F}};
    for (const auto& c : cases) EXPECT_EQ(GcBucketIndex(c.id, c.prefix), c.bucket) << c.id;
    // Not hexadecimal: FNV-1a of the code units, masked, and stable.
    const std::int32_t odd = GcBucketIndex("zz-not-hex", 2);
    EXPECT_GE(odd, 0);
    EXPECT_LT(odd, 256);
    EXPECT_EQ(GcBucketIndex("zz-not-hex", 2), odd);
    std::uint32_t hash = 2166136261u;
    for (char c : std::string("zz-not-hex")) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    EXPECT_EQ(odd, static_cast<std::int32_t>(hash & 0xFF));
    EXPECT_EQ(GcFormatBucket(0xA, 3), "00A");
    EXPECT_EQ(GcFormatBucket(0xABCD, 4), "ABCD");
}

TEST(GcSpillFilesTest, ReachableShardsBecomeBucketFilesAndALostShardFailsTheFlush) {
    TempDir dir;
    {
        GcShardWriter writer(GcSpillFolder::Open(dir.Path()), GcShardWriter::Kind::Reachable, 3);
        for (const char* id : {"00AAA", "00FBB", "00ACC", "FFF11"}) writer.WriteReachable(GcBucketIndex(id, 3), id);
        writer.FlushToBucketFiles({});
    }
    EXPECT_EQ(ReadFile(dir / "reachable_00A.txt"), "00AAA\n00ACC\n");
    EXPECT_EQ(ReadFile(dir / "reachable_00F.txt"), "00FBB\n");
    EXPECT_EQ(ReadFile(dir / "reachable_FFF.txt"), "FFF11\n");
    EXPECT_FALSE(test::Exists(dir / "_shards"));

    // A shard that does not come back whole must never be skipped: enough records that the shard
    // was written out before it went.
    TempDir lost;
    GcShardWriter writer(GcSpillFolder::Open(lost.Path()), GcShardWriter::Kind::Reachable, 2);
    for (int i = 0; i < 20000; ++i) writer.WriteReachable(0x12, "12345");
    writer.WriteReachable(0x34, "34567");
    ASSERT_TRUE(test::Exists(lost / "_shards/reachable_shard_12.bin"));
    test::RemoveTree(lost / "_shards/reachable_shard_12.bin");
    EXPECT_THROW(writer.FlushToBucketFiles({}), InvalidDataError);
}

// Once a spill folder is open, its files are made, written, read and removed below it: its path
// swapped for a link to another folder afterwards (by another program) leads nothing there.
TEST(GcSpillFilesTest, FilesStayInTheOpenFolderWhereItsPathWasSwappedForALink) {
    TempDir dir;
    TempDir outside;
    WriteFile(outside / "keep.txt", "keep");
    std::filesystem::create_directory(dir / "run");
    const GcSpillFolder folder = GcSpillFolder::Open(dir / "run");
    std::filesystem::rename(dir / "run", dir / "run.aside");
    ASSERT_EQ(::symlink(outside.Path().c_str(), (dir / "run").c_str()), 0);

    {
        GcShardWriter writer(folder, GcShardWriter::Kind::Reachable, 3);
        for (const char* id : {"00AAA", "FFF11"}) writer.WriteReachable(GcBucketIndex(id, 3), id);
        writer.FlushToBucketFiles({});
    }
    GcFileWriter ids(folder, "ids.txt", GcFileWriter::Mode::Truncate, 64);
    ids.Write("D1\n", 3);
    ids.Close();
    std::unordered_set<std::string> set;
    GcLoadReachableIds(folder, "reachable_00A.txt", set, {});
    EXPECT_EQ(set, (std::unordered_set<std::string>{"00AAA"}));
    EXPECT_TRUE(folder.RemoveFile("reachable_FFF.txt"));

    EXPECT_EQ(ReadFile(dir / "run.aside/reachable_00A.txt"), "00AAA\n");
    EXPECT_EQ(ReadFile(dir / "run.aside/ids.txt"), "D1\n");
    EXPECT_FALSE(test::Exists(dir / "run.aside/reachable_FFF.txt"));
    EXPECT_FALSE(test::Exists(dir / "run.aside/_shards"));
    std::vector<std::string> outsideNames;
    for (const auto& entry : std::filesystem::directory_iterator(outside.Path())) {
        outsideNames.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(outsideNames, std::vector<std::string>{"keep.txt"});
    // A link at a subfolder's name is never entered, nor made into a folder.
    ASSERT_EQ(::symlink(outside.Path().c_str(), (dir / "run.aside/cas").c_str()), 0);
    EXPECT_THROW(folder.Child("cas", GcSpillFolder::Create::IfMissing), IoError);
}

// Descriptors this process has open.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Under a tight open-files limit the writer keeps only a few shard and bucket files open at once
// and still writes every record to its bucket, in order.
TEST(GcSpillFilesTest, FewOpenFilesStillWriteEveryRecordToItsBucket) {
    struct Case {
        std::int32_t prefix;
        std::size_t maxOpen;
    };
    for (const Case c : {Case{2, 2}, Case{3, 3}, Case{4, 2}}) {
        TempDir dir;
        const std::int32_t buckets = 1 << (4 * c.prefix);
        std::vector<std::string> expected(static_cast<std::size_t>(buckets));
        const std::size_t before = OpenDescriptors();
        std::size_t most = 0;
        {
            GcShardWriter writer(GcSpillFolder::Open(dir.Path()), GcShardWriter::Kind::Reachable, c.prefix, c.maxOpen);
            const std::size_t folders = OpenDescriptors() - before;  // the folder and its "_shards"
            EXPECT_EQ(folders, 2u);
            // Every bucket gets records, in rounds, and long ids fill the buffers again and again.
            for (int round = 0; round < 17; ++round) {
                for (std::int32_t bucket = 0; bucket < buckets; bucket += bucket < 300 ? 1 : 37) {
                    const std::string id = GcFormatBucket(bucket, c.prefix) + std::string(4000, static_cast<char>('A' + round));
                    writer.WriteReachable(bucket, id);
                    expected[static_cast<std::size_t>(bucket)] += id + "\n";
                    most = std::max(most, OpenDescriptors() - before - folders);
                }
            }
            writer.FlushToBucketFiles({});
        }
        EXPECT_GT(most, 0u) << "prefix " << c.prefix;  // shards were written out while records came
        EXPECT_LE(most, c.maxOpen) << "prefix " << c.prefix;
        EXPECT_EQ(OpenDescriptors(), before);
        for (std::int32_t bucket = 0; bucket < buckets; ++bucket) {
            const std::string path = dir / ("reachable_" + GcFormatBucket(bucket, c.prefix) + ".txt");
            if (expected[static_cast<std::size_t>(bucket)].empty()) {
                EXPECT_FALSE(test::Exists(path)) << path;
            } else {
                ASSERT_EQ(ReadFile(path), expected[static_cast<std::size_t>(bucket)]) << path;
            }
        }
    }
}

// A writer's share of open files follows the limit: all it asks for under a high one, a few under
// a limit that leaves little room, and never none.
TEST(GcSpillFilesTest, TheShareOfOpenFilesFollowsTheLimit) {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        rlim_t soft;
        std::size_t least, most;
    };
    const std::size_t open = OpenDescriptors();
    const Case cases[] = {
        {open + 100000, 256, 256},
        {open + 40, 2, 2},
        {open + 2000, 100, 256},
    };
    for (const Case& c : cases) {
        if (c.soft > saved.rlim_max) continue;
        struct rlimit lowered = saved;
        lowered.rlim_cur = c.soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const std::size_t share = GcOpenFilesShare(256);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_GE(share, c.least) << c.soft;
        EXPECT_LE(share, c.most) << c.soft;
    }
}

TEST(GcSpillFilesTest, CasRecordsRoundTripAndBadRecordsFail) {
    TempDir dir;
    {
        GcShardWriter writer(GcSpillFolder::Open(dir.Path()), GcShardWriter::Kind::Cas, 1);
        writer.WriteCas(0xA, "A1", 10, "/store/A1.zst");
        writer.WriteCas(0xA, "A2", 20, "");
        writer.FlushToBucketFiles({});
    }
    GcBinaryBucketReader reader(GcSpillFolder::Open(dir.Path()), "cas_A.bin");
    std::string_view id;
    std::int64_t size = 0;
    std::int32_t pathLength = 0;
    ASSERT_TRUE(reader.TryReadRecordHeader(id, size, pathLength));
    EXPECT_EQ(id, "A1");
    EXPECT_EQ(size, 10);
    EXPECT_EQ(reader.ReadPath(pathLength), "/store/A1.zst");
    ASSERT_TRUE(reader.TryReadRecordHeader(id, size, pathLength));
    EXPECT_EQ(id, "A2");
    EXPECT_EQ(pathLength, 0);
    EXPECT_FALSE(reader.TryReadRecordHeader(id, size, pathLength));

    auto le32 = [](std::int32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF);
        return s;
    };
    struct Case {
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {le32(0), "Invalid objectId length in GC temp file."},
        {le32(4097), "Invalid objectId length in GC temp file."},
        {le32(2) + "A", "Truncated GC temp file (objectId)."},
        {le32(1) + "A" + std::string(8, '\0') + le32(1000001), "Invalid filePath length in GC temp file."},
    };
    for (const auto& c : cases) {
        WriteFile(dir / "bad.bin", c.bytes);
        GcBinaryBucketReader bad(GcSpillFolder::Open(dir.Path()), "bad.bin");
        try {
            bad.TryReadRecordHeader(id, size, pathLength);
            ADD_FAILURE() << c.message;
        } catch (const InvalidDataError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(GcSpillFilesTest, LoaderIgnoresLineEndsBlanksAndRepeats) {
    TempDir dir;
    WriteFile(dir / "r.txt", "AA\r\n\n  BB  \nAA\nCC");
    std::unordered_set<std::string> set;
    GcLoadReachableIds(GcSpillFolder::Open(dir.Path()), "r.txt", set, {});
    EXPECT_EQ(set, (std::unordered_set<std::string>{"AA", "BB", "CC"}));
    GcLoadReachableIds(GcSpillFolder::Open(dir.Path()), "missing.txt", set, {});
    EXPECT_EQ(set.size(), 3u);
}

TEST(GcSpillFilesTest, RunFolderGoesWholeAndLinksInsideAreRemovedAsLinks) {
    TempDir workspace;
    TempDir outside;
    WriteFile(outside / "keep.txt", "keep");
    const std::string tmp = workspace / ".kavel/tmp";
    for (const bool discardFirst : {false, true}) {
        auto run = GcSpillRun::Create(workspace.Path(), 3, 4);
        const std::string folder = run->RunFolder().Path();
        std::vector<std::string> files;
        for (std::int32_t bucket = 0; bucket < 64; ++bucket) {
            files.push_back(run->ReachableFolder().PathOf(run->ReachableName(bucket)));
            files.push_back(run->CasFolder().PathOf(run->CasName(bucket)));
            files.push_back(run->GarbageFolder().PathOf(run->GarbageName(bucket)));
            files.push_back(run->ContentFolder().PathOf(run->ReachableName(bucket)));
        }
        files.push_back(run->RunFolder().PathOf(GcSpillRun::kDeletedIdsName));
        files.push_back(run->CasFolder().Path() + "/_shards/cas_shard_00.bin");  // a flush that failed
        for (const auto& file : files) WriteFile(file, "x");
        ASSERT_EQ(::symlink(outside.Path().c_str(), run->CasFolder().PathOf("link").c_str()), 0);
        ASSERT_EQ(::symlink((outside / "keep.txt").c_str(), run->GarbageFolder().PathOf("garbage_FFF.bin").c_str()), 0);
        // A spill folder swapped for a link to a folder outside is never entered.
        test::RemoveTree(run->TreeReachableFolder().Path());
        ASSERT_EQ(::symlink(outside.Path().c_str(), run->TreeReachableFolder().Path().c_str()), 0);
        if (discardFirst) {
            run->Discard(run->CasFolder(), run->CasName(7));
            run->Discard(run->GarbageFolder(), run->GarbageName(0xFFF));
            run->DiscardFilesOf(run->ReachableFolder());
            run->DiscardFilesOf(run->TreeReachableFolder());
        }
        run.reset();
        EXPECT_FALSE(test::Exists(folder)) << discardFirst;
        EXPECT_FALSE(test::Exists(tmp + "/gc")) << discardFirst;
        EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep") << discardFirst;
    }
}

// Its end never throws nor waits for ever, whichever allocation fails: the files stay behind
// where no memory was left to remove them.
TEST(GcSpillFilesTest, ARunEndsWhereMemoryRunsOutAtAnyStepOfItsEnd) {
    TempDir workspace;
    // Each allocation of the end in turn fails, and every one after it.
    for (long n = 1;; ++n) {
        auto run = GcSpillRun::Create(workspace.Path(), 3, 2);
        const std::string folder = run->RunFolder().Path();
        for (std::int32_t bucket = 0; bucket < 8; ++bucket) WriteFile(run->CasFolder().PathOf(run->CasName(bucket)), "x");
        bool failed = false;
        {
            test::AllocationsFailFrom fail(n);
            run.reset();
            failed = test::AllocationsFailFrom::Failed();
        }
        if (!failed) {
            EXPECT_FALSE(test::Exists(folder));
            break;
        }
        test::RemoveTree(folder);
        ASSERT_LT(n, 10000);
    }
}

} // namespace
} // namespace kavel
