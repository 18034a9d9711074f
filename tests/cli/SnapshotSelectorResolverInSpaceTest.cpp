// Selector resolution inside one space of a workspace, over snapshot folder names (no manifest.db)
// and over the rows of manifest.db, whose key index may disagree with its table.
#include <gtest/gtest.h>

#include "cli/SnapshotSelectorResolver.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "tests/support/IndexDamage.h"
#include "tests/support/TestSupport.h"

namespace kavel::cli {
namespace {

// Thirteen folders stand in main: s10 to s21 and t1. The expected answers order them by name,
// greatest first, so t1 is index 0, s21 is 1 and s20 is 2, although t1 is the shortest name.
TEST(SnapshotSelectorResolverInSpaceTest, ResolvesOverFolderNamesNewestFirst) {
    test::TempDir root;
    for (int i = 0; i < 12; ++i) posix::MakeDirectories(root / (".kavel/snapshots/main/s" + std::to_string(10 + i)));
    posix::MakeDirectories(root / ".kavel/snapshots/main/t1");
    posix::MakeDirectories(root / ".kavel/snapshots/empty");
    const std::string r = root.Path();

    // Blanks and single quotes around a selector are dropped before it is read, "@+2" counts like
    // "@2", and ids match in either letter case.
    EXPECT_EQ(SnapshotSelectorResolver::ResolveInSpace(r, "main", " '@0' "), "t1");
    EXPECT_EQ(SnapshotSelectorResolver::ResolveInSpace(r, "main", "@+2"), "s20");
    EXPECT_EQ(SnapshotSelectorResolver::ResolveInSpace(r, "main", "S15"), "s15");

    struct Case {
        const char* space;
        const char* selector;
        std::string message;
    };
    // The selector "s" fits twelve folders, so the message names the first five and ends in "...",
    // while "s2" fits just two and gets no dots. With 13 snapshots the last valid index is 12, so
    // "@13" is the first one refused. A space with an empty folder and a space without a folder
    // give different errors.
    const Case cases[] = {
        {"main", "s", "Snapshot selector 's' is ambiguous. Matches: s21, s20, s19, s18, s17, ..."},
        {"main", "s2", "Snapshot selector 's2' is ambiguous. Matches: s21, s20"},
        {"main", "@13", "Snapshot index 13 is out of range. Only 13 snapshot(s) exist."},
        {"main", "@-1", "Invalid snapshot selector '@-1'. Expected @N (N >= 0)."},
        {"main", "@", "Invalid snapshot selector '@'. Expected @N (N >= 0)."},
        {"main", "x", "No snapshot id matches selector 'x'."},
        {"empty", "@0", "No snapshots found in space 'empty'."},
        {"gone", "@0", "No snapshots directory for space 'gone'. Expected at: " + (root / ".kavel/snapshots/gone")},
    };
    for (const auto& c : cases) {
        try {
            SnapshotSelectorResolver::ResolveInSpace(r, c.space, c.selector);
            // Reached only if the call returned, so a selector that resolves by mistake fails the
            // test too.
            ADD_FAILURE() << c.selector;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // The path .kavel/snapshots/.. does exist, so a check for a missing folder would not stop this
    // name; the error type shows that the name itself is refused.
    EXPECT_THROW(SnapshotSelectorResolver::ResolveInSpace(r, "..", "@0"), ArgumentError);
}

// Over manifest.db: "@N" counts the space's completed rows newest first, a full id (typed in any
// letter case) is found through the key, a prefix by the table; a key that gives one id another's
// row changes no answer (the pending snapshot's id, pointed at a completed row, is still no match).
TEST(SnapshotSelectorResolverInSpaceTest, ResolvesOverManifestRowsWhateverTheKeySays) {
    // n has to be a single digit to keep the ids equally long. It is the 18th character, so the
    // first 18 characters already tell two ids apart.
    const auto id = [](int n) {
        return "20250101T00000000" + std::to_string(n) + "Z_0194be2b-b6db-7000-8000-00000000000" + std::to_string(n);
    };
    // longer is c with an "x" added, which makes c both a full id and a prefix of another one.
    const std::string a = id(1), other = id(2), c = id(3), pending = id(4), longer = id(3) + "x", d = id(6);
    struct Row {
        int seq;
        const char* space;
        std::string id;
        int status;
    };
    // Newest first, main's completed rows are seq 6, 5, 3 and 1: seq 4 has status 0 and seq 2
    // belongs to another space. So "@+2" skips the pending row and gives c, and "@4" is out of
    // range.
    const Row rows[] = {{1, "main", a, 1},      {2, "other", other, 1}, {3, "main", c, 1},
                        {4, "main", pending, 0}, {5, "main", longer, 1}, {6, "main", d, 1}};
    struct Case {
        std::string selector;
        std::string id;       // the answer, or
        std::string message;  // the error
    };
    const Case cases[] = {
        {"@0", d, ""},
        {"@1", longer, ""},
        {"@+2", c, ""},
        {"@3", a, ""},
        {"@4", "", "Snapshot index 4 is out of range. Only 4 snapshot(s) exist."},
        {a, a, ""},
        {TextUtil::ToLowerAscii(a), a, ""},
        {TextUtil::ToUpperAscii(a), a, ""},
        {" '" + d + "' ", d, ""},
        {a.substr(0, 18), a, ""},
        {c, "", "Snapshot selector '" + c + "' is ambiguous. Matches: " + longer + ", " + c},
        {pending, "", "No snapshot id matches selector '" + pending + "'."},
        {other, "", "No snapshot id matches selector '" + other + "'."},
        {"2025", "", "Snapshot selector '2025' is ambiguous. Matches: " + d + ", " + longer + ", " + c + ", " + a},
    };
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "the key swaps the rows of the pending and the newest snapshot" : "sound");
        // Each round gets its own workspace, so the damage can't reach the sound one. The folder
        // of main stays empty, so the ids can come only from the rows.
        test::TempDir root;
        posix::MakeDirectories(root / ".kavel/snapshots/main");
        const std::string path = KavelPaths::GetManifestDbPath(root.Path());
        {
            // The block ends db's life before the file is damaged or resolved against.
            auto db = ManifestDb::Open(path);
            for (const auto& row : rows) {
                auto insert = db.Connection().Prepare(
                    "INSERT INTO snapshots(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, "
                    "case_sensitive, created_utc_ticks, status) VALUES ($seq, $space, $id, 'cas:1', '', 0, 1, 5, "
                    "$status);");
                insert.Bind("$seq", row.seq).Bind("$space", row.space).Bind("$id", row.id).Bind("$status", row.status);
                insert.Run();
            }
        }
        if (damaged) {
            // The swap goes through the spare id 'moving', because two rows can't share an id
            // under the unique key even for a moment. The cases stay the same in this round, so
            // "@0" must still give d.
            test::DamageIndex(path, "sqlite_autoindex_snapshots_1",
                              "UPDATE snapshots SET snapshot_id = 'moving' WHERE seq = 4; UPDATE snapshots SET "
                              "snapshot_id = '" + pending + "' WHERE seq = 6; UPDATE snapshots SET snapshot_id = '" +
                                  d + "' WHERE seq = 4;");
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.selector);
            try {
                EXPECT_EQ(SnapshotSelectorResolver::ResolveInSpace(root.Path(), "main", c.selector), c.id);
                // Catches a case that expects an error but gets an empty id back, which the
                // comparison above would accept.
                EXPECT_TRUE(c.message.empty());
            } catch (const std::exception& error) {
                // An unexpected error fails here as well, since its text is compared with an empty
                // message.
                EXPECT_EQ(std::string(error.what()), c.message);
            }
        }
    }
}

} // namespace
} // namespace kavel::cli
