/*
 * Checks the two stores that keep diff data in temporary files: an index of right-side entries
 * that records which were matched, and a list of strings that is written first and read
 * afterwards. Both create a file that only its owner can read or write, and both must remove it
 * when disposed or destroyed, which the private temporary folder shows by being empty at the end.
 */
#include "core/Features/Diff/DiskBackedStringList.h"
#include "core/Features/Diff/SqliteRightIndex.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "tests/core/Features/Diff/TreeDiffTestUtil.h"

namespace kavel {
namespace {

DiffRightEntry EntryOf(const std::string& hash) {
    DiffRightEntry entry;
    entry.Hash = hash;
    entry.Size = 3;
    return entry;
}

// Paths come back in the order of their sequence numbers, not by name.
std::vector<std::string> Unmatched(SqliteRightIndex& index) {
    std::vector<std::string> paths;
    index.ForEachUnmatchedPath({}, [&](const std::string& path) { paths.push_back(path); });
    return paths;
}

// Both ignore-case layouts (collation and folded key) answer alike; the ordinal one keeps case apart.
TEST(SqliteRightIndexTest, StoresMatchesOnceAndListsUnmatchedBySequence) {
    test::PrivateTempFolder temp;
    for (const bool collation : {true, false}) {
        auto index = SqliteRightIndex::CreateTemp(true, collation);
        EXPECT_EQ(index->UsesFoldedKey(), !collation);
        const auto status = posix::Lstat(index->Path());
        ASSERT_TRUE(status);
        EXPECT_EQ(status->mode & 0777, 0600u);
        index->BeginBulkLoad();
        index->AddOrUpdate("zeta", EntryOf("Z"), 0);
        index->AddOrUpdate("Readme.md", EntryOf("1"), 1);
        index->AddOrUpdate("README.MD", EntryOf("2"), 7);  // same key: values replaced, path and seq kept
        index->AddOrUpdate("alpha", EntryOf("A"), 2);
        index->EndBulkLoad();
        index->BeginCompare();
        // Finds the row added as Readme.md with the values of the later README.MD, hence hash "2".
        // The lookup also marks the row, so the next one for the same key returns nothing.
        const auto found = index->TryGetAndMarkMatched("readme.MD");
        ASSERT_TRUE(found) << collation;
        EXPECT_EQ(found->Hash, "2");
        EXPECT_FALSE(index->TryGetAndMarkMatched("README.md"));
        // The sequence numbers are 0 for zeta and 2 for alpha, so zeta comes first.
        EXPECT_EQ(Unmatched(*index), (std::vector<std::string>{"zeta", "alpha"}));
        index->EndCompare(true);
        index->Dispose();
        index->Dispose();
    }
    auto ordinal = SqliteRightIndex::CreateTemp(false);
    ordinal->AddOrUpdate("A", EntryOf("1"), 0);
    ordinal->BeginCompare();
    EXPECT_FALSE(ordinal->TryGetAndMarkMatched("a"));
    EXPECT_TRUE(ordinal->TryGetAndMarkMatched("A"));
    ordinal.reset();  // destroyed inside an open compare: rolled back and deleted
    EXPECT_TRUE(temp.Names().empty());
}

TEST(DiskBackedStringListTest, ReadsBackEveryItemAndDeletesItsFile) {
    test::PrivateTempFolder temp;
    auto list = DiskBackedStringList::CreateTemp();
    const std::string path = list->Path();
    EXPECT_EQ(posix::Lstat(path)->mode & 0777, 0600u);
    list->AddItem("");
    const std::string unicode = "\xC3\x9C" "ber/\xE6\x97\xA5\xE6\x9C\xAC.txt";
    list->AddItem(unicode);
    // Starts at 2 because two items are already stored, so that "itemN" sits at index N.
    for (int i = 2; i < 3000; ++i) list->AddItem("item" + std::to_string(i));
    EXPECT_EQ(list->Count(), 3000u);
    EXPECT_EQ(list->At(0), "");
    EXPECT_EQ(list->At(1), unicode);
    EXPECT_EQ(list->At(10), "item10");
    EXPECT_EQ(list->At(2500), "item2500");
    EXPECT_EQ(list->At(1024), "item1024");
    const auto all = list->ToVector();
    ASSERT_EQ(all.size(), 3000u);
    EXPECT_EQ(all[2999], "item2999");
    EXPECT_EQ(list->ToVector(), all);
    // Each item takes 4 bytes plus its text: the empty string takes 4, and "item10" takes 4 + 6 =
    // 10.
    EXPECT_EQ(posix::Lstat(path)->size, 4u + 4u + unicode.size() + [&] {
        std::uint64_t bytes = 0;
        for (std::size_t i = 2; i < all.size(); ++i) bytes += 4 + all[i].size();
        return bytes;
    }());
    // Reading has closed the list for writing.
    EXPECT_THROW(list->AddItem("late"), ObjectDisposedError);
    // The first value wraps round to the largest size_t; the second is one past the last index,
    // 2999.
    for (const std::size_t bad : {static_cast<std::size_t>(-1), std::size_t{3000}}) {
        try {
            list->At(bad);
            ADD_FAILURE() << bad;
        } catch (const ArgumentOutOfRangeError& error) {
            EXPECT_EQ(error.ParamName(), "index");
        }
    }
    list->Dispose();
    EXPECT_FALSE(posix::Lstat(path));
    list.reset();
    EXPECT_TRUE(temp.Names().empty());
}

} // namespace
} // namespace kavel
