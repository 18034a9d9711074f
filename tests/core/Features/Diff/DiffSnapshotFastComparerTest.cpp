/*
 * Runs the fast comparer over pairs of snapshots stored in a test manifest database and checks its
 * counts, path lists, progress reports and error texts. Each test adds its trees children first,
 * since a folder entry refers to its child tree by name, then adds snapshots that point at a root,
 * and passes their sequence numbers to the comparer. The main test also sends the same two
 * snapshots through the general diff and expects the same classification. The others pin down when
 * no payload is read, which options are refused, and how wrong or unreadable payloads are
 * reported.
 */
#include "core/Features/Diff/DiffSnapshotFastComparer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/Common/Base/Errors.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ZstdTreeObjectStore.h"
#include "core/Features/Diff/DiffService.h"
#include "core/Features/Diff/DiffSnapshotLoader.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"
#include "tests/core/Features/Diff/TreeDiffTestUtil.h"

namespace kavel {
namespace {

using test::DirEntry;
using test::FileEntry;
using test::LinkEntry;
using test::ManifestFixture;

// Two snapshots built from nested trees, which are added children first and named by aliases
// (ManifestFixture::AddTree).
class FastDiffFixture {
public:
    // Adds a snapshot with status 1 (finalized) and returns its sequence number, which the
    // comparer takes as its handle. The three totals are taken as given, not worked out from the
    // tree, and equal roots are answered from them.
    std::int64_t Snapshot(const std::string& id, const std::string& root, std::int64_t files, std::int64_t dirs,
                          std::int64_t links, bool caseSensitive = true) {
        const std::int64_t seq = m_db.AddSnapshot("main", id, 1, root, caseSensitive);
        // The totals go in with a second statement, keyed by the sequence number that AddSnapshot
        // has just handed back.
        auto update = m_db.Db().Prepare("UPDATE snapshots SET file_count=?1, dir_count=?2, symlink_count=?3 WHERE seq=?4;");
        update.Bind(1, files).Bind(2, dirs).Bind(3, links).Bind(4, seq);
        update.Run();
        return seq;
    }
    // The case flag should match that of the snapshot which will use the tree; CaseRulesAndLimit
    // passes false to both.
    void Tree(const std::string& hash, const std::vector<test::Entry>& entries, bool caseSensitive = true) {
        m_db.AddTree(hash, entries, caseSensitive);
    }
    ManifestFixture& Db() { return m_db; }

    DiffResult Fast(std::int64_t left, std::int64_t right, DiffOptions options = {}) {
        return DiffSnapshotFastComparer::DiffSnapshotsFast(m_db.DbPath(), left, right, options, {}, {});
    }
    // The general tree diff over the same two snapshots.
    DiffResult General(std::int64_t left, std::int64_t right, bool caseSensitive = true, DiffOptions options = {}) {
        // Both sides are loaded with the same case flag, and the same options go to the loader and
        // to the diff, so a limit or prefix applies throughout.
        return DiffService().Diff(DiffSnapshotLoader::LoadAsDiffFiles(m_db.DbPath(), left, caseSensitive, options, {}),
                                  DiffSnapshotLoader::LoadAsDiffFiles(m_db.DbPath(), right, caseSensitive, options, {}),
                                  options, {}, {});
    }

private:
    ManifestFixture m_db;
};

// Every expected vector in these tests follows this order: right only, left only, changed,
// unchanged. So {3, 3, 5, 3} means three added, three removed, five changed and three equal.
std::vector<std::int32_t> Counts(const DiffResult& r) {
    return {r.RightOnlyCount, r.LeftOnlyCount, r.ChangedCount, r.UnchangedCount};
}

TEST(DiffSnapshotFastComparerTest, ClassifiesAndAgreesWithTheGeneralDiff) {
    FastDiffFixture f;
    // left:  a.txt, keep/ (x, deep/ (y)), gone/ (g), d/ (inner), link, swap
    // right: a.txt (changed), keep/ (x, deep/ (y changed)), n/ (1, 2), d (a file now), link (kind differs), swap (a link)
    f.Tree("DEEP1", {FileEntry("y", "Y1")});
    f.Tree("DEEP2", {FileEntry("y", "Y2")});
    f.Tree("KEEP1", {DirEntry("deep", "DEEP1"), FileEntry("x", "X")});
    // The hash of x is "X" in KEEP1 and "x " here, yet keep/x is expected to be unchanged: letter
    // case and the trailing space must not count as a difference. The folder hashes do differ, so
    // the comparer has to go down into keep.
    f.Tree("KEEP2", {DirEntry("deep", "DEEP2"), FileEntry("x", "x ")});
    f.Tree("GONE", {FileEntry("g", "G")});
    f.Tree("DIR", {FileEntry("inner", "I")});
    f.Tree("NEW", {FileEntry("1", "1"), FileEntry("2", "2")});
    f.Tree("L", {FileEntry("a.txt", "A1"), DirEntry("d", "DIR"), DirEntry("gone", "GONE"), DirEntry("keep", "KEEP1"),
                 test::Entry::Symlink("link", "file", "t"), FileEntry("swap", "S")});
    // The link keeps its target "t" and changes its kind from file to unknown, which is enough to
    // make it changed. The entry swap has "S" on both sides but turns from a file into a link, so
    // equal text must not hide a change of type.
    f.Tree("R", {FileEntry("a.txt", "A2"), FileEntry("d", "D"), DirEntry("keep", "KEEP2"), DirEntry("n", "NEW"),
                 test::Entry::Symlink("link", "unknown", "t"), LinkEntry("swap", "S")});
    const auto left = f.Snapshot("s1", "L", 6, 4, 1);
    const auto right = f.Snapshot("s2", "R", 7, 2, 2);
    const DiffResult fast = f.Fast(left, right);
    // A folder found on one side is listed itself, followed by everything below it.
    EXPECT_EQ(fast.RightOnlyPaths().ToVector(), (std::vector<std::string>{"n", "n/1", "n/2"}));
    // The path d is on both sides and so counts as changed, but its old child has no partner
    // because d is now a file. That leaves d/inner as left only without d itself.
    EXPECT_EQ(fast.LeftOnlyPaths().ToVector(), (std::vector<std::string>{"d/inner", "gone", "gone/g"}));
    // The entry keep/deep/y comes last although keep sorts before link: a pair of folders is
    // entered after the other entries of their parent have been compared.
    EXPECT_EQ(fast.ChangedPaths().ToVector(), (std::vector<std::string>{"a.txt", "d", "link", "swap", "keep/deep/y"}));
    // The counts balance on each side: 3 left only + 5 changed + 3 unchanged = 11 left entries,
    // and 3 right only + 5 + 3 = 11 right entries. A folder whose child changed still counts as
    // unchanged, as keep and keep/deep show.
    EXPECT_EQ(Counts(fast), (std::vector<std::int32_t>{3, 3, 5, 3}));  // unchanged: keep, keep/x, keep/deep

    // The general diff classifies every path alike, in its own order.
    DiffOptions all;
    // The general diff must return full lists for the comparison below. The fast one refuses a
    // limit of -1 when lists are wanted, so it ran with the default options.
    all.ListLimit = -1;
    const DiffResult general = f.General(left, right, true, all);
    EXPECT_EQ(Counts(general), Counts(fast));
    const auto sorted = [](const IPathSink& paths) {
        std::vector<std::string> items = paths.ToVector();
        std::sort(items.begin(), items.end());
        return items;
    };
    EXPECT_EQ(sorted(general.RightOnlyPaths()), sorted(fast.RightOnlyPaths()));
    EXPECT_EQ(sorted(general.LeftOnlyPaths()), sorted(fast.LeftOnlyPaths()));
    EXPECT_EQ(sorted(general.ChangedPaths()), sorted(fast.ChangedPaths()));
}

// No tree named MISSING is ever added, so any attempt to read the root would throw. Equal root
// hashes must be answered from the stored totals alone: 10 files + 3 folders + 2 links = 15
// unchanged.
TEST(DiffSnapshotFastComparerTest, IdenticalRootsReadNoPayload) {
    FastDiffFixture f;
    const auto a = f.Snapshot("s1", "MISSING", 10, 3, 2);
    const auto b = f.Snapshot("s2", "MISSING", 10, 3, 2);
    std::vector<DiffProgress> progress;
    const DiffResult result = DiffSnapshotFastComparer::DiffSnapshotsFast(
        f.Db().DbPath(), a, b, std::nullopt, [&](const DiffProgress& p) { progress.push_back(p); }, {});
    EXPECT_EQ(Counts(result), (std::vector<std::int32_t>{0, 0, 0, 15}));
    // With nothing to walk, the closing Done report is the only one, and it already carries the
    // full total.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].Phase, DiffProgressPhase::Done);
    EXPECT_EQ(progress[0].Unchanged, 15);
}

TEST(DiffSnapshotFastComparerTest, RefusalsAndSnapshotErrors) {
    FastDiffFixture f;
    f.Tree("A", {FileEntry("x", "1")});
    // The tree NOPE is never added, so a comparison that really starts walking B fails there. This
    // shows which calls got past the option checks.
    f.Tree("B", {DirEntry("sub", "NOPE")});
    const auto a = f.Snapshot("s1", "A", 1, 0, 0);
    const auto b = f.Snapshot("s2", "B", 0, 1, 0);
    const auto pending = f.Db().AddSnapshot("main", "s3", 0, std::string("A"));
    const auto ci = f.Snapshot("s4", "A", 1, 0, 0, false);
    // Turns a call into its error text, or "no error", so that each refusal can be checked in one
    // line.
    auto message = [&](std::int64_t left, std::int64_t right, DiffOptions options) {
        try {
            f.Fast(left, right, options);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    DiffOptions prefix;
    prefix.PathPrefix = "src";
    // Detail is set as well, and the expected message names the prefix, which fixes the order of
    // the checks. In the same way the next options combine detail with -1 and expect detail to be
    // named.
    prefix.Detail = true;
    DiffOptions detail;
    detail.Detail = true;
    detail.ListLimit = -1;
    DiffOptions unlimited;
    unlimited.ListLimit = -1;
    // A limit of -1 is accepted once no lists are asked for. The call then gets as far as the
    // trees and fails on NOPE instead of being refused.
    DiffOptions countsOnly = unlimited;
    countsOnly.IncludeLists = false;
    DiffOptions ignoreCase;
    ignoreCase.PathComparison = DiffPathComparison::OrdinalIgnoreCase;
    const std::string pipeline = " Use the normal diff pipeline.";
    EXPECT_EQ(message(a, b, prefix), "Fast snapshot diff does not support --prefix." + pipeline);
    EXPECT_EQ(message(a, b, detail), "Fast snapshot diff does not support --detail." + pipeline);
    EXPECT_EQ(message(a, b, unlimited), "Fast snapshot diff does not support --limit -1." + pipeline);
    EXPECT_EQ(message(a, ci, ignoreCase),
              "Fast snapshot diff does not support ignore-case comparison on case-sensitive snapshots." + pipeline);
    EXPECT_EQ(message(0, a, {}), "Specified argument was out of the range of valid values.");
    EXPECT_EQ(message(a, 99, {}), "Snapshot seq=99 not found.");
    EXPECT_EQ(message(pending, a, {}), "Left snapshot is not finalized (status=0).");
    EXPECT_EQ(message(a, b, countsOnly), "Tree payload not found for tree_hash='NOPE'.");
    // Auto with one case-sensitive snapshot compares case-sensitively.
    EXPECT_EQ(f.Fast(a, ci).UnchangedCount, 1);

    // An external payload (empty row) needs the tree store next to the database.
    f.Db().AddTreePayload("EXTERNAL1", {});
    // Nothing was stored for EXTERNAL1 in the tree store, so going into sub must fail with an
    // error that shows the name of the object file.
    f.Tree("C", {DirEntry("sub", "EXTERNAL1")});
    const auto c = f.Snapshot("s5", "C", 0, 1, 0);
    EXPECT_NE(message(a, c, {}).find("EXTERNAL1.ktree.zst"), std::string::npos) << message(a, c, {});
}

// A payload is compared only once it has been checked against its tree hash: a row read from the
// database at once, a tree object as it streams.
TEST(DiffSnapshotFastComparerTest, PayloadsThatAreNotTheirTreesAreRefused) {
    FastDiffFixture f;
    const std::vector<test::Entry> one = {FileEntry("x", "1")};
    const std::vector<test::Entry> two = {FileEntry("x", "1"), FileEntry("y", "2")};
    f.Tree("A", one);
    const auto a = f.Snapshot("s1", "A", 1, 0, 0);
    // A row that holds another tree's payload.
    f.Db().AddTreePayload("WRONG_ROW", TreePayloadCodec::EncodePayload(two, true));
    // The left tree has no sub, so the wrong payload belongs to a folder that exists on the right
    // only. The hash check must therefore cover folders that are merely listed, not just those
    // compared with a partner.
    f.Tree("B", {DirEntry("sub", "WRONG_ROW")});
    const auto b = f.Snapshot("s2", "B", 2, 1, 0);
    // A tree object that holds another tree's payload.
    ZstdTreeObjectStore(f.Db().TreeStoreRoot(), 4).StoreTreeDetailed("WRONG_OBJECT", TreePayloadCodec::EncodePayload(two, true));
    // The empty row sends the comparer to the tree store, where the object stored above holds the
    // wrong content.
    f.Db().AddTreePayload("WRONG_OBJECT", {}, 2);
    f.Tree("C", {DirEntry("sub", "WRONG_OBJECT")});
    const auto c = f.Snapshot("s3", "C", 2, 1, 0);
    auto message = [&](std::int64_t left, std::int64_t right) {
        try {
            f.Fast(left, right);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(a, b), "Tree payload does not match tree_hash='WRONG_ROW'.");
    EXPECT_EQ(message(a, c), "Tree object file is corrupt: '" +
                                 ZstdTreeObjectStore(f.Db().TreeStoreRoot(), 4).GetPathOrThrow("WRONG_OBJECT") +
                                 "' (content does not match the tree hash)");
}

// Payloads that cannot be read, each named by its own hash (so that it passes the hash check): the
// error names the tree, and the object file of one kept in the tree store.
TEST(DiffSnapshotFastComparerTest, UnreadablePayloadsAreNamed) {
    FastDiffFixture f;
    // These bytes stop inside the five letters KTREE that open the other payload below, so
    // decoding fails in the header.
    const std::vector<std::uint8_t> cut = {'K', 'T', 'R'};
    const std::string cutHash = Blake3HashCalculator::HashHex(cut);
    f.Db().AddTreePayload(cutHash, cut, 0);
    // A header of one entry of kind 9, kept in the tree store.
    const std::vector<std::uint8_t> odd = {'K', 'T', 'R', 'E', 'E', 1, 1, 9};
    const std::string oddHash = Blake3HashCalculator::HashHex(odd);
    ZstdTreeObjectStore store(f.Db().TreeStoreRoot(), 4);
    store.StoreTreeDetailed(oddHash, odd);
    f.Db().AddTreePayload(oddHash, {}, 1);
    f.Tree("A", {FileEntry("x", "1")});
    f.Tree("ODD_PARENT", {DirEntry("sub", oddHash)});
    // Both parents have a folder named sub with different hashes, so the comparer opens the two
    // children as a pair and can say which side failed.
    f.Tree("A_PARENT", {DirEntry("sub", "A")});
    const auto a = f.Snapshot("s1", "A", 1, 0, 0);
    const auto bad = f.Snapshot("s2", cutHash, 0, 0, 0);
    const auto oddParent = f.Snapshot("s3", "ODD_PARENT", 0, 1, 0);
    const auto aParent = f.Snapshot("s4", "A_PARENT", 1, 1, 0);
    // Not case-sensitive: a case-sensitive comparison sorts each side's entries itself.
    const auto aUnsorted = f.Snapshot("s5", "A", 1, 0, 0, false);
    const auto badUnsorted = f.Snapshot("s6", cutHash, 0, 0, 0, false);
    // Catches InvalidDataError and nothing else: an error of another type escapes and fails the
    // test.
    auto message = [&](std::int64_t left, std::int64_t right, DiffOptions options = {}) {
        try {
            f.Fast(left, right, options);
        } catch (const InvalidDataError& error) {
            return std::string(error.what());
        }
        return std::string("no invalid data");
    };
    const std::string cutName = " (tree_hash='" + cutHash + "')";
    EXPECT_EQ(message(bad, a), "Invalid KTREE payload (left)." + cutName);
    EXPECT_EQ(message(a, bad), "Invalid KTREE payload (right)." + cutName);
    DiffOptions ordinal;
    // Ordinal asks for a case-sensitive comparison of snapshots that are not stored that way,
    // which takes the sorting path. The error expected from it names the tree but no side.
    ordinal.PathComparison = DiffPathComparison::Ordinal;
    EXPECT_EQ(message(aUnsorted, badUnsorted, ordinal), "Invalid KTREE payload." + cutName);
    // This payload came from the tree store, so the message adds the object file; the cut payload
    // came from a database row and has a hash alone.
    EXPECT_EQ(message(oddParent, aParent), "Invalid KTREE payload (left). (tree_hash='" + oddHash + "', file='" +
                                               store.GetPathOrThrow(oddHash) + "')");
}

TEST(DiffSnapshotFastComparerTest, CaseRulesAndLimit) {
    FastDiffFixture f;
    f.Tree("L", {FileEntry("README", "1"), FileEntry("b", "2")}, false);
    f.Tree("R", {FileEntry("b", "2"), FileEntry("readme", "1"), FileEntry("x", "3"), FileEntry("y", "4")}, false);
    const auto left = f.Snapshot("s1", "L", 2, 0, 0, false);
    const auto right = f.Snapshot("s2", "R", 4, 0, 0, false);
    for (const auto comparison : {DiffPathComparison::OrdinalIgnoreCase, DiffPathComparison::Ordinal}) {
        DiffOptions options;
        options.PathComparison = comparison;
        const DiffResult result = f.Fast(left, right, options);
        // README and readme stay separate under both comparisons, and b is the one match. Right
        // only are readme, x and y (3), left only is README (1), nothing is changed and b is
        // unchanged (1).
        EXPECT_EQ(Counts(result), (std::vector<std::int32_t>{3, 1, 0, 1})) << ToString(comparison);
        EXPECT_EQ(result.LeftOnlyPaths().ToVector(), std::vector<std::string>{"README"});
    }
    DiffOptions two;
    two.ListLimit = 2;
    two.PathComparison = DiffPathComparison::OrdinalIgnoreCase;
    const DiffResult limited = f.Fast(left, right, two);
    // The limit of 2 is shared by the lists, not applied to each: four paths have no partner, and
    // two are kept in total. The counts are still complete, so RightOnlyCount stays 3.
    EXPECT_TRUE(limited.Truncated);
    EXPECT_EQ(limited.RightOnlyCount, 3);
    EXPECT_EQ(limited.RightOnlyPaths().Count() + limited.LeftOnlyPaths().Count(), 2u);
}

} // namespace
} // namespace kavel
