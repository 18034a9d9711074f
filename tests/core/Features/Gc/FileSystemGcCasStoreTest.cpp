// Tests of the chunk-store walk of garbage collection: every chunk file once, damaged files and
// leftover temporary files apart, links never followed, with one walker or several.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Features/Gc/FileSystemGcCasStore.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using test::TempDir;
using test::WriteFile;

std::vector<std::string> Sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

TEST(FileSystemGcCasStoreTest, WalkListsEveryChunkOnceAndFollowsNoLink) {
    TempDir workspace;
    TempDir outside;
    WriteFile(outside / "AA/AAAA0000.zst", "outside");
    WriteFile(outside / "BBBB0000.zst", "outside");
    const std::string cas = workspace / ".kavel/store/cas";
    std::vector<std::string> chunks;
    for (int i = 0; i < 600; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "%02X%02X%04d", i % 16, i % 7, i);
        chunks.push_back(id);
        WriteFile(cas + "/" + std::string(id, 2) + "/" + std::string(id + 2, 2) + "/" + id + ".zst", "12345");
    }
    WriteFile(cas + "/0A/0B/DEAD0001.zst.bad", "bad");
    // What a killed writer leaves: the chunk's name, ".tmp_" and 32 hexadecimal digits.
    const std::string leftover = cas + "/0A/0B/0A0B0002.zst.tmp_0123456789abcdef0123456789ABCDEF";
    WriteFile(leftover, "half");
    WriteFile(cas + "/0A/0B/0A0B0003.zst.tmp_0123", "not one: too few digits");
    WriteFile(cas + "/0A/0B/.zst.tmp_0123456789abcdef0123456789abcdef", "not one: no id");
    WriteFile(cas + "/0A/0B/notes.txt", "not a chunk");
    WriteFile(cas + "/0A/.zst", "no id");
    ASSERT_EQ(::symlink(outside.Path().c_str(), (cas + "/AA").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "BBBB0000.zst").c_str(), (cas + "/0A/BBBB0000.zst").c_str()), 0);

    for (const std::int32_t walkers : {1, 4}) {
        SCOPED_TRACE(walkers);
        std::vector<std::string> ids, damaged;
        std::vector<GcCasEntry> leftovers;
        bool sizesRight = true;
        FileSystemGcCasStore().EnumerateAll(
            workspace.Path(), walkers,
            [&](const GcCasEntry& entry) {
                ids.push_back(entry.ObjectId);
                sizesRight = sizesRight && entry.SizeBytes == 5 &&
                             entry.FilePath == cas + "/" + entry.ObjectId.substr(0, 2) + "/" +
                                                   entry.ObjectId.substr(2, 2) + "/" + entry.ObjectId + ".zst";
            },
            [&](const GcCasEntry& entry) { damaged.push_back(entry.ObjectId); },
            [&](const GcCasEntry& entry) { leftovers.push_back(entry); }, {});
        EXPECT_EQ(Sorted(ids), Sorted(chunks));
        EXPECT_TRUE(sizesRight);
        EXPECT_EQ(damaged, std::vector<std::string>{"DEAD0001"});
        EXPECT_EQ(leftovers, (std::vector<GcCasEntry>{{"", leftover, 4}}));
    }
}

TEST(FileSystemGcCasStoreTest, AFailingCallbackOrCancellationStopsEveryWalker) {
    TempDir workspace;
    for (int i = 0; i < 256; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%02X/%02X/%02X00.zst", i, i, i);
        WriteFile(workspace / (".kavel/store/cas/" + std::string(name)), "x");
    }
    for (const std::int32_t walkers : {1, 4}) {
        SCOPED_TRACE(walkers);
        int calls = 0;
        EXPECT_THROW(FileSystemGcCasStore().EnumerateAll(
                         workspace.Path(), walkers,
                         [&](const GcCasEntry&) {
                             if (++calls == 10) throw IoError("disk full");
                         },
                         {}, {}, {}),
                     IoError);
        EXPECT_LT(calls, 256);

        CancellationSource source;
        calls = 0;
        EXPECT_THROW(FileSystemGcCasStore().EnumerateAll(
                         workspace.Path(), walkers,
                         [&](const GcCasEntry&) {
                             if (++calls == 10) source.Cancel();
                         },
                         {}, {}, source.Token()),
                     OperationCanceledError);
        EXPECT_LT(calls, 256);
    }
}

} // namespace
} // namespace kavel
