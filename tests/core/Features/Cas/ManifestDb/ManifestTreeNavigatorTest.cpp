// Tree navigator: path lookups and totals over stored trees.
#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestTreeNavigator.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"

namespace kavel::test {
namespace {

// Three small trees nested in each other: ROOT holds Sub, and Sub holds an empty folder.
// GoogleTest builds a new fixture for each test, so rows that one test adds do not reach another.
class ManifestTreeNavigatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_db.AddTree("EMPTY", {});
        m_db.AddTree("SUB", {FileEntry("one", "H1", 3), FileEntry("two", "H2", 5), DirEntry("empty", "EMPTY"),
                             LinkEntry("ln")});
        // The entry is named Sub but its tree is labelled SUB, so a lookup has to match the entry
        // name and not the label.
        m_db.AddTree("ROOT", {FileEntry("top.txt", "T", 10), DirEntry("Sub", "SUB")});
    }
    ManifestFixture m_db;
    // Declared after m_db because its initializer asks m_db for the path, and members are built in
    // declaration order.
    ManifestDbReader m_reader{m_db.DbPath()};
};

TEST_F(ManifestTreeNavigatorTest, ComputesTotalsUnderATree) {
    ManifestTreeNavigator navigator(&m_reader, true);
    EXPECT_EQ(navigator.ComputeStatsUnderTree(m_db.Id("SUB")), (TreeStats{2, 1, 1, 8}));
    // Totals go down through subfolders: 1 + 2 files, Sub and its empty folder as 2 directories, 1
    // link, and 10 + 3 + 5 = 18 bytes. The starting tree itself is not counted.
    EXPECT_EQ(navigator.ComputeStatsUnderTree(m_db.Id("ROOT")), (TreeStats{3, 2, 1, 18}));
    // A blank hash gives zero totals here, while TryGetEntry throws on an empty root hash.
    EXPECT_EQ(navigator.ComputeStatsUnderTree(" "), TreeStats{});
    const TreeStats a{1, 2, 3, 4};
    EXPECT_EQ(a.Add(TreeStats{5, 6, 7, 8}).Sub(TreeStats{5, 6, 7, 8}), a);
    EXPECT_EQ(a.Sub(a), TreeStats{});
}

TEST_F(ManifestTreeNavigatorTest, LooksEntriesUpByPath) {
    ManifestTreeNavigator sensitive(&m_reader, true);
    ManifestTreeNavigator insensitive(&m_reader, false);
    struct Case {
        const char* path;
        bool foundSensitive;
        bool foundInsensitive;
    };
    // A file cannot be walked through, and a trailing slash or an empty path names no entry. Only
    // "sub/one" differs between the two navigators.
    const Case cases[] = {
        {"top.txt", true, true},   {"Sub/one", true, true},        {"sub/one", false, true},
        {"top.txt/x", false, false}, {"Sub/", false, false},        {"", false, false},
        {"Sub/empty", true, true}, {"Sub/missing", false, false},
    };
    const std::string root = m_db.Id("ROOT");
    for (const auto& c : cases) {
        EXPECT_EQ(sensitive.TryGetEntry(root, c.path).has_value(), c.foundSensitive) << c.path;
        EXPECT_EQ(insensitive.TryGetEntry(root, c.path).has_value(), c.foundInsensitive) << c.path;
    }
    EXPECT_EQ(sensitive.TryGetEntry(root, "Sub/two")->I1, 5);
    // Directory lookup drops leading, doubled and trailing slashes, unlike the "Sub/" case above,
    // and an empty path means the root itself.
    EXPECT_EQ(sensitive.TryResolveDirectoryTreeHash(root, "/Sub//empty/"), std::optional<std::string>(m_db.Id("EMPTY")));
    EXPECT_EQ(sensitive.TryResolveDirectoryTreeHash(root, ""), std::optional<std::string>(root));
    EXPECT_THROW(sensitive.TryGetEntry("", "a"), ArgumentNullError);
}

TEST_F(ManifestTreeNavigatorTest, UndecodableAndMismatchingPayloadsAreReported) {
    const std::vector<std::uint8_t> bad = {'K', 'T', 'R', 'E', 'E', 1, 2, 9};
    const std::string badHash = Blake3HashCalculator::HashHex(bad);
    // Stored under its true hash, so the failure comes from decoding and not from a hash mismatch.
    m_db.AddTreePayload(badHash, bad);
    const std::string top = m_db.AddTree("TOP", {DirEntry("bad", badHash)});
    ManifestTreeNavigator navigator(&m_reader, true);
    try {
        navigator.ComputeStatsUnderTree(top);
        FAIL();
    } catch (const InvalidOperationError& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to decode tree payload. tree_hash='" + badHash + "'");
    }
    // A row that holds another tree's payload.
    m_db.AddTreePayload("OTHER", TreePayloadCodec::EncodePayload(std::vector<Entry>{FileEntry("x")}, true));
    // The payload in that row is well formed, so only a comparison with its key can expose it.
    const std::string other = m_db.AddTree("TOP2", {DirEntry("o", "OTHER")});
    try {
        navigator.TryGetEntry(other, "o/x");
        FAIL();
    } catch (const InvalidDataError& error) {
        EXPECT_STREQ(error.what(), "Tree payload does not match tree_hash='OTHER'.");
    }
}

} // namespace
} // namespace kavel::test
