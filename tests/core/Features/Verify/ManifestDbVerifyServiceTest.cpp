/*
 * Runs the whole snapshot verification against a real database and chunk folder that start out
 * consistent, then breaks one thing at a time. Reset builds the trees, the snapshot row, the
 * contents, the chunk files and the matching totals; a test changes them by SQL or by removing a
 * file, and Verify returns the result while recording progress. Findings about the snapshot become
 * errors, tripwire differences become warnings, and bad arguments or a cancel are thrown.
 */
#include "core/Features/Verify/ManifestDbVerifyService.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "core/Common/Base/Errors.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"
#include "tests/support/CancelAtEachCheck.h"

namespace kavel {
namespace {

using test::DirEntry;
using test::FileEntry;
using test::LinkEntry;

// A snapshot: a (5 bytes, two chunks), d/b (3 bytes), d/e (empty) and the link l, with every chunk
// file present and the row's aggregates and tripwire matching.
class ManifestDbVerifyServiceTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    // Builds everything anew, so a test can call it between cases to undo the damage of the last
    // one. The order matters: trees come before the snapshot that points to them, and the contents
    // rows need the seq that AddSnapshot returns.
    void Reset() {
        m_fxOwner = std::make_unique<test::ManifestFixture>();
        test::ManifestFixture& fx = *m_fxOwner;
        SetTrees("HB");
        m_seq = fx.AddSnapshot("main", "S1", 1, std::string("T1"));
        fx.Db().Execute("INSERT INTO contents VALUES('HA', 5, " + std::to_string(m_seq) + "), ('HB', 3, " +
                          std::to_string(m_seq) + "), ('HE', 0, " + std::to_string(m_seq) + ");");
        // The chunk lengths add up to the contents row: 2+3=5 for HA and 3 for HB. HE is empty and
        // therefore has no chunk rows.
        fx.AddChunk("HA", 0, "CHUNKA0", 2);
        fx.AddChunk("HA", 1, "CHUNKA1", 3);
        fx.AddChunk("HB", 0, "CHUNKB0", 3);
        // One byte is enough although the rows say 2 or 3, since the verification asks only
        // whether the chunk file is present.
        for (const char* id : {"CHUNKA0", "CHUNKA1", "CHUNKB0"}) test::WriteFile(ChunkPath(id), "x");
        // The tripwire input is each hash followed by its length as eight bytes, lowest byte
        // first, in hash order. The explicit size of 8 is needed because a string built from the
        // bare literal would end at the first zero byte.
        std::string hashInput = "HA" + std::string("\x05\0\0\0\0\0\0\0", 8) + "HB" + std::string("\x03\0\0\0\0\0\0\0", 8) +
                                "HE" + std::string(8, '\0');
        // Files are a, d/b and d/e, the only folder counted is d and not the root, and the bytes
        // are 5+3+0=8.
        Sql("UPDATE snapshots SET file_count=3, dir_count=1, symlink_count=1, total_bytes=8, "
            "new_file_content_count=3, new_file_content_bytes=8, new_file_content_hash_alg='blake3', "
            "new_file_content_hash='" + Blake3HashCalculator::HashHex(hashInput) + "';");
    }
    // The trees, with d/b's content hash (the snapshot, once there, gets the new root).
    void SetTrees(const std::string& bHash) {
        // Old trees go first, so no row of the former set remains. On the first call there is no
        // snapshot yet and the update at the end touches no row.
        Sql("DELETE FROM trees;");
        m_fxOwner->AddTree("T2", {FileEntry("b", bHash, 3), FileEntry("e", "HE", 0)});
        const std::string root = m_fxOwner->AddTree("T1", {FileEntry("a", "HA", 5), DirEntry("d", "T2"), LinkEntry("l")});
        Sql("UPDATE snapshots SET root_tree_hash='" + root + "';");
    }
    std::string CasRoot() const { return KavelPaths::GetCasStoreRoot(m_fxOwner->Root()); }
    // The optional is taken without a check, so the id must be one for which a chunk path can be
    // formed.
    std::string ChunkPath(const std::string& id) const { return *KavelPaths::TryGetCasChunkPath(CasRoot(), id); }
    void Sql(const std::string& sql) { m_fxOwner->Db().Execute(sql); }

    ManifestDbVerifyRequest Request(std::int64_t seq = 0, std::string space = "main") {
        ManifestDbVerifyRequest request;
        request.ManifestDbPath = m_fxOwner->DbPath();
        request.CasRoot = CasRoot();
        request.Space = std::move(space);
        // Zero stands for the fixture's own snapshot. A test that wants an invalid seq has to set
        // the field afterwards.
        request.Seq = seq == 0 ? m_seq : seq;
        request.MaxDegreeOfParallelism = 3;
        // Points into the fixture, so requests of one test share the hasher and must not outlive
        // the test.
        request.NewFileContentHasher = &m_hasher;
        return request;
    }
    ManifestDbVerifyResult Verify(const ManifestDbVerifyRequest& request, const CancellationToken& token = {}) {
        return ManifestDbVerifyService::Verify(
            request,
            [this](const ManifestDbVerifyProgress& p) {
                // Progress can come from several worker threads. Reports also pile up over
                // repeated calls, so a test that compares the whole list verifies once.
                std::lock_guard lock(m_mutex);
                m_reports.push_back(p);
            },
            token);
    }

    std::unique_ptr<test::ManifestFixture> m_fxOwner;
    std::int64_t m_seq = 0;
    Blake3HashCalculator::Blake3IncrementalHasher m_hasher;
    std::mutex m_mutex;
    std::vector<ManifestDbVerifyProgress> m_reports;
};

TEST_F(ManifestDbVerifyServiceTest, CleanSnapshotVerifiesWithEveryStageReported) {
    const auto result = Verify(Request());
    EXPECT_TRUE(result.IsOk()) << (result.Errors.empty() ? "" : result.Errors.front());
    EXPECT_EQ(result.SnapshotId, "S1");
    EXPECT_EQ(result.SnapshotStatus, 1);
    // The values come in equal pairs, 3, 1, 1 and 8, matching the file, folder, link and byte
    // totals that Reset stores.
    EXPECT_EQ(result.Counts, (ManifestDbVerifyCounts{3, 3, 1, 1, 1, 1, 8, 8}));
    EXPECT_EQ(result.Cas.CheckedChunks, 3);
    EXPECT_TRUE(result.Tripwire.HashWasChecked);
    EXPECT_TRUE(result.Tripwire.IsOk());
    EXPECT_TRUE(result.Warnings.empty());

    // The walk meets five entries: a, d, d/b, d/e and l. The refs report has 0 as its total, and
    // with only three chunks the cas stage reports just once, at its end.
    const std::vector<ManifestDbVerifyProgress> expected = {
        {"db", 0, 2, false},       {"db", 1, 2, false},   {"db", 2, 2, false}, {"snapshot", 0, 1, false},
        {"snapshot", 1, 1, false}, {"refs", 5, 0, false}, {"tree", 5, 5, false}, {"cas", 3, 3, true},
        {"done", 3, 3, true}};
    EXPECT_EQ(m_reports, expected);
}

TEST_F(ManifestDbVerifyServiceTest, RowAndWalkProblemsBecomeErrorsInOrder) {
    struct Case {
        const char* name;
        std::string sql;
        std::string space;
        std::vector<std::string> errors;
    };
    // Read before the loop and used after each Reset. The hashes stay good because every Reset
    // stores the same trees.
    const std::string t1 = m_fxOwner->Id("T1");
    const std::string t2 = m_fxOwner->Id("T2");
    // Without T2 the walk sees only a, so 1 file and 5 bytes stand against the stored 3 and 8, and
    // the aggregate error follows. The payload swapped into T2 has its own entry d leading to T2
    // again; refusing it by its hash keeps the walk from going round in a circle.
    const std::vector<Case> cases = {
        {"another space, not complete", "UPDATE snapshots SET status=0;", "other",
         {"Snapshot seq=1 belongs to space 'main', but requested space is 'other'.",
          "Snapshot status is not complete (status=0)."}},
        {"missing tree payload", "DELETE FROM trees WHERE tree_hash='" + t2 + "';", "main",
         {"Tree payload not found for tree_hash='" + t2 + "'.",
          "Snapshot aggregate counts do not match KTREE traversal results."}},
        {"tree row holding another tree's payload",
         "UPDATE trees SET payload = (SELECT payload FROM trees WHERE tree_hash='" + t1 + "') WHERE tree_hash='" + t2 +
             "';",
         "main",
         {"Tree payload does not match tree_hash='" + t2 + "'.",
          "Snapshot aggregate counts do not match KTREE traversal results."}},
        {"no root tree", "UPDATE snapshots SET root_tree_hash=NULL;", "main",
         {"Snapshot does not have root_tree_hash.", "Snapshot aggregate counts do not match KTREE traversal results."}},
        {"missing chunk file and wrong aggregate", "UPDATE snapshots SET dir_count=4;", "main",
         {"Snapshot aggregate counts do not match KTREE traversal results.", "Missing CAS chunks: 1."}},
        {"empty content hash", "", "main",
         {"File entries with empty content_hash: 1.", "empty_content_hash: d/b (bytes=3)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        if (!c.sql.empty()) Sql(c.sql);
        // Two cases need more than SQL and are picked by the start of their name, so renaming them
        // would drop their setup. CHUNKB0 is the only chunk of d/b, which gives exactly one
        // missing chunk.
        if (std::string(c.name).starts_with("missing chunk")) test::RemoveTree(ChunkPath("CHUNKB0"));
        if (std::string(c.name).starts_with("empty content")) SetTrees("");
        const auto result = Verify(Request(0, c.space));
        EXPECT_FALSE(result.IsOk());
        // The full list is compared, so an extra error or another order fails as well.
        EXPECT_EQ(result.Errors, c.errors);
    }
}

TEST_F(ManifestDbVerifyServiceTest, MissingRowGivesAnEarlyResult) {
    const auto result = Verify(Request(42));
    EXPECT_EQ(result.Errors, std::vector<std::string>{"Snapshot seq=42 not found in ManifestDB."});
    // Without a row there is no status to give, and -1 cannot be mistaken for the 0 of an
    // incomplete snapshot.
    EXPECT_EQ(result.SnapshotStatus, -1);
    EXPECT_EQ(result.Seq, 42);
    EXPECT_TRUE(result.SnapshotId.empty());
    EXPECT_FALSE(result.IsOk());
    ASSERT_FALSE(m_reports.empty());
    // The run stops at the row lookup: neither the walk nor the chunk stage reports anything.
    EXPECT_EQ(m_reports.back().Stage, "snapshot");
}

TEST_F(ManifestDbVerifyServiceTest, TripwireMismatchesAreWarningsOnly) {
    // Lowering the hash text changes at most its letter case, so the hash must still match while
    // the count is off by one.
    Sql("UPDATE snapshots SET new_file_content_count=4, new_file_content_hash=lower(new_file_content_hash);");
    auto result = Verify(Request());
    EXPECT_TRUE(result.IsOk());
    EXPECT_EQ(result.Warnings, std::vector<std::string>{
                                   "Tripwire mismatch (new_file_content_*): expected count/bytes=4/8, actual=3/8."});
    EXPECT_TRUE(result.Tripwire.HashMatch());

    // The count is put right again, which leaves the hash as the only difference and makes one
    // warning.
    Sql("UPDATE snapshots SET new_file_content_count=3, new_file_content_hash='00';");
    result = Verify(Request());
    EXPECT_TRUE(result.IsOk());
    ASSERT_EQ(result.Warnings.size(), 1u);
    EXPECT_TRUE(result.Warnings[0].starts_with("Tripwire hash mismatch: expected blake3:00, actual blake3:"));

    auto request = Request();
    // The row still holds the wrong hash 00, but without a hasher it is not compared and gives no
    // warning.
    request.NewFileContentHasher = nullptr;
    result = Verify(request);
    EXPECT_FALSE(result.Tripwire.HashWasChecked);
    EXPECT_TRUE(result.Warnings.empty());
}

TEST_F(ManifestDbVerifyServiceTest, ForeignKeyViolationsAreReportedWithSamples) {
    // Enforcement is switched off so that rows without a parent can be inserted. SQLite's
    // foreign_key_check finds them regardless of that setting, while the quick check passes
    // because it does not cover foreign keys.
    Sql("PRAGMA foreign_keys=OFF; CREATE TABLE extra (h TEXT REFERENCES contents(content_hash));"
        "INSERT INTO extra VALUES('X1'), ('X2');");
    const auto result = Verify(Request());
    EXPECT_FALSE(result.DbForeignKeyOk);
    EXPECT_TRUE(result.DbQuickCheckOk);
    // One headline and two samples are the least expected.
    ASSERT_GE(result.Errors.size(), 3u);
    EXPECT_EQ(result.Errors[0], "ManifestDB foreign_key_check failed: 2 row(s).");
    EXPECT_EQ(result.Errors[1], "foreign_key_check: extra rowid=1 parent=contents fkid=0");
}

TEST_F(ManifestDbVerifyServiceTest, InvalidRequestsAndCancellationThrow) {
    auto request = Request();
    // A blank path counts as no path at all.
    request.CasRoot = " ";
    EXPECT_THROW(Verify(request), ArgumentError);
    request = Request();
    request.Seq = -1;
    EXPECT_THROW(Verify(request), ArgumentOutOfRangeError);
    CancellationSource source;
    source.Cancel();
    EXPECT_THROW(Verify(Request(), source.Token()), OperationCanceledError);
    // The worker count is held within 1 to 64.
    EXPECT_EQ(ManifestDbVerifyService::ClampWorkers(0), 1);
    EXPECT_EQ(ManifestDbVerifyService::ClampWorkers(100), 64);
}

TEST_F(ManifestDbVerifyServiceTest, CancellationDuringTheWalkEndsWithTheCancellation) {
    CancellationSource source;
    auto request = Request();
    // Calls the service directly because the sink itself has to cancel. In a clean run the refs
    // report comes before those of tree, cas and done, so work is still ahead when the cancel
    // arrives.
    EXPECT_THROW(ManifestDbVerifyService::Verify(
                     request,
                     [&](const ManifestDbVerifyProgress& p) {
                         if (p.Stage == "refs") source.Cancel();
                     },
                     source.Token()),
                 OperationCanceledError);
}

// A cancel at each check of the verification in turn (the database checks, the row, the walk, the
// batches, the presence workers, the tripwire): it is raised, never turned into a result with
// errors; the run ends normally only when the cancel would come after its last check.
TEST_F(ManifestDbVerifyServiceTest, ACancelAtEachCheckIsRaised) {
    // The runs share one fixture without a Reset, so a cancelled run must leave the database and
    // chunk files fit for the next one.
    test::ExpectCancelRaisedAtEachCheck([this](const CancellationToken& token) {
        const auto result = Verify(Request(), token);
        EXPECT_TRUE(result.IsOk()) << ::testing::PrintToString(result.Errors);
    });
}

} // namespace
} // namespace kavel
