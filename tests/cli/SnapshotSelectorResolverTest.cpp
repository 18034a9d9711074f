/*
 * Checks how a typed snapshot selector is cleaned up and then matched against a list of snapshot
 * ids. The table test uses the form that reports failure in its result; the last test also covers
 * the form that returns the id or throws. The ids are passed in, so no workspace is needed, and
 * their order alone gives @N its meaning.
 */
#include <gtest/gtest.h>

#include "cli/SnapshotSelectorResolver.h"
#include "core/Common/Base/Errors.h"

namespace kavel::cli {
namespace {

TEST(SnapshotSelectorResolverTest, NormalizeRemovesOneQuotePairAndWhiteSpace) {
    EXPECT_EQ(SnapshotSelectorResolver::NormalizeSelector("'@0'"), "@0");
    EXPECT_EQ(SnapshotSelectorResolver::NormalizeSelector(" @0 "), "@0");
    // White space goes both outside and inside the quotes: the outer blanks, then the pair, then
    // the blanks around ab.
    EXPECT_EQ(SnapshotSelectorResolver::NormalizeSelector(" \" ab \" "), "ab");
    EXPECT_EQ(SnapshotSelectorResolver::NormalizeSelector("''"), "");
    EXPECT_EQ(SnapshotSelectorResolver::NormalizeSelector("\"'x'\""), "'x'");
    // Quotes that differ are no pair, and one character cannot be both ends of a pair, so both
    // inputs come back unchanged.
    EXPECT_EQ(SnapshotSelectorResolver::NormalizeSelector("'x\""), "'x\"");
    EXPECT_EQ(SnapshotSelectorResolver::NormalizeSelector("'"), "'");
}

TEST(SnapshotSelectorResolverTest, ResolvesOverOrderedIds) {
    // Newest first, so @N is an index: @1 is the February id. Three ids begin with 2026 and one
    // with 2025, for the ambiguous and the unique prefix.
    const std::vector<std::string> ids = {"20260301T101010000Z_c", "20260201T101010000Z_b", "20260101T101010000Z_a",
                                          "20250101T101010000Z_x"};
    struct Case {
        const char* selector;
        bool success;
        const char* result;  // id or error text
    };
    const Case cases[] = {
        {"@0", true, "20260301T101010000Z_c"},
        {" '@0' ", true, "20260301T101010000Z_c"},
        {"@+2", true, "20260101T101010000Z_a"},
        {"@ 1 ", true, "20260201T101010000Z_b"},
        {"@4", false, "Snapshot selector '@4' is out of range. Max is '@3'."},
        {"@", false, "Snapshot selector '@' is invalid. Use '@N' (e.g. @0, @1)."},
        {"@x", false, "Snapshot selector '@x' is invalid. Use '@N' (e.g. @0, @1)."},
        {"@-1", false, "Snapshot selector '@-1' is invalid. '@N' must be >= 0."},
        {"@99999999999", false, "Snapshot selector '@99999999999' is invalid. Use '@N' (e.g. @0, @1)."},
        {"20260201T101010000Z_B", true, "20260201T101010000Z_b"},  // full id, case ignored
        {"2025", true, "20250101T101010000Z_x"},
        {"2026", false, "Snapshot id prefix '2026' is ambiguous."},
        {"1999", false, "Snapshot '1999' was not found."},
        {"''", false, "Snapshot id prefix '' is ambiguous."},
    };
    for (const auto& c : cases) {
        const auto resolution = SnapshotSelectorResolver::TryResolveFromOrderedIds(c.selector, ids);
        EXPECT_EQ(resolution.success, c.success) << c.selector;
        // The result column holds an id or an error text, and the expected outcome picks which
        // field is compared.
        EXPECT_EQ(c.success ? resolution.id : resolution.error, c.result) << c.selector;
    }
}

TEST(SnapshotSelectorResolverTest, EdgeListsAndThrowingForm) {
    EXPECT_EQ(SnapshotSelectorResolver::TryResolveFromOrderedIds("@0", {}).error, "No snapshots found.");
    // An empty selector is a prefix of every id: one candidate is selected.
    EXPECT_EQ(SnapshotSelectorResolver::ResolveFromOrderedIds("''", {"only"}), "only");
    try {
        SnapshotSelectorResolver::ResolveFromOrderedIds("zz", {"a"});
        // Reached only when nothing was thrown.
        FAIL() << "expected an error";
    } catch (const InvalidOperationError& error) {
        EXPECT_STREQ(error.what(), "Snapshot 'zz' was not found.");
    }
}

} // namespace
} // namespace kavel::cli
