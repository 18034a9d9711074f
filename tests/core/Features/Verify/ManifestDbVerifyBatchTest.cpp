/*
 * Checks the batch validator and the chunk presence workers against small hand-made databases. The
 * fixture writes contents and content_chunks rows straight into a fresh SQLite file, turns file
 * references into batches, and runs them either on the test's own thread or through a pipeline of
 * validators with connections of their own. Findings gather in a RefCheckState, while chunk ids
 * leave through a ChunkIdChannel that must be closed before it can be read to its end. The last
 * tests feed such a channel to presence workers and watch counts, progress and failure.
 */
#include "core/Features/Verify/ManifestDbVerifyBatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <unordered_set>

#include "core/Common/Base/Errors.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// One content_chunks row, with the fields in column order. Ord and Len are plain signed numbers,
// so a case can store a negative ord or a zero length.
struct ChunkRow {
    std::string Hash;
    int Ord;
    std::string ChunkId;
    int Len;
};
// A file as a snapshot would refer to it. Bytes is the file's own claim, kept apart from
// contents.bytes so that the two can disagree.
struct FileRef {
    std::string Hash;
    std::int64_t Bytes;
    std::string Rel;
};

// Gives the text of a std::exception thrown by the call. The fallback text keeps a call that did
// not throw from passing as one with an empty message; other thrown types go through to the test.
template <typename F>
std::string MessageOf(F&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

class ManifestDbVerifyBatchTest : public ::testing::Test {
protected:
    // A fresh database file on each call (the validators open their own connections to it).
    void SetUp() override {
        // The counter gives each call its own file, manifest1.db, then manifest2.db, so rows from
        // an earlier call cannot collide with new ones on the primary keys.
        m_path = m_dir / ("manifest" + std::to_string(++m_opened) + ".db");
        m_db = SqliteConnection::Open(m_path, SqliteOpenMode::ReadWriteCreate);
        // The tables carry no foreign key and no check on ord or chunk_len. That lets the tests
        // store chunk rows without a contents row, blank ids and bad lengths; only a repeated pair
        // of hash and ord is refused.
        m_db.Execute(
            "CREATE TABLE contents (content_hash TEXT PRIMARY KEY, bytes INTEGER NOT NULL, first_seen_seq INTEGER);"
            "CREATE TABLE content_chunks (content_hash TEXT NOT NULL, ord INTEGER NOT NULL, chunk_id TEXT NOT NULL,"
            " chunk_len INTEGER NOT NULL, PRIMARY KEY(content_hash, ord));");
    }
    void Content(const std::string& hash, std::int64_t bytes) {
        auto insert = m_db.Prepare("INSERT INTO contents VALUES(?1, ?2, 1);");
        insert.Bind(1, hash).Bind(2, bytes);
        insert.Run();
    }
    void Chunk(const ChunkRow& row) {
        auto insert = m_db.Prepare("INSERT INTO content_chunks VALUES(?1, ?2, ?3, ?4);");
        insert.Bind(1, row.Hash).Bind(2, row.Ord).Bind(3, row.ChunkId).Bind(4, row.Len);
        insert.Run();
    }
    // Validates one batch of files and gives the ids written to the channel.
    std::vector<std::string> Validate(const std::vector<FileRef>& files, RefCheckState& state) {
        auto in = ManifestDbVerifyBatch::CreateInClause(m_db);
        VerifyBatch batch;
        for (const auto& f : files) ManifestDbVerifyBatch::AddToBatch(batch, f.Hash, f.Bytes, f.Rel, state);
        // Nothing takes ids out until validation has ended, so the channel needs room for all ids
        // of the batch. A test with more than 1000 would wait here without end.
        ChunkIdChannel channel(1000);
        ManifestDbVerifyBatch::ValidateBatch(in, batch, channel, state, {});
        // Closing comes before reading: Pop hands out what is still queued and then gives nothing,
        // which ends the loop below.
        channel.Close();
        std::vector<std::string> ids;
        while (auto id = channel.Pop()) ids.push_back(*id);
        return ids;
    }

    // Validates each list of files as one batch, handing the batches to `validators` validators.
    std::vector<std::string> ValidateAll(const std::vector<std::vector<FileRef>>& batches, int validators,
                                         RefCheckState& state, VerifyBatchValidators::ConnectionFactory open = {}) {
        // Validators work on threads of their own, so the default factory opens a separate
        // read-only connection to the same file instead of sharing m_db.
        if (!open) open = [this] { return SqliteConnection::Open(m_path, SqliteOpenMode::ReadOnly); };
        ChunkIdChannel channel(1000);
        {
            // The inner block ends the pipeline before the channel is closed, so no validator is
            // left to push into a closed channel.
            VerifyBatchValidators pipeline(open, validators, channel, {});
            for (const auto& files : batches) {
                VerifyBatch batch;
                // Batches are filled on the calling thread in list order, because AddToBatch also
                // writes to the shared state.
                for (const auto& f : files) ManifestDbVerifyBatch::AddToBatch(batch, f.Hash, f.Bytes, f.Rel, state);
                pipeline.Submit(std::move(batch), state);
            }
            // Drain brings in the results still outstanding after the last Submit. If it or Submit
            // throws, the error leaves from here and the ids are never collected.
            pipeline.Drain(state);
        }
        channel.Close();
        std::vector<std::string> ids;
        while (auto id = channel.Pop()) ids.push_back(*id);
        return ids;
    }

    test::TempDir m_dir;
    int m_opened = 0;
    std::string m_path;
    SqliteConnection m_db;
};

// Each case looks at one category only; the same rows may raise findings in others without failing
// the case.
TEST_F(ManifestDbVerifyBatchTest, FindingsPerCategoryWithTheirSamples) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::int64_t>> contents;
        std::vector<ChunkRow> chunks;
        std::vector<FileRef> files;
        RefCheckState::Category category;
        // Counts contents or files with a finding, not bad rows: ords -1 and 5 under one hash give
        // 1.
        std::int64_t count;
        std::vector<std::string> samples;
        std::vector<std::string> queued;
    };
    // In the length mismatch case the chunks add up to 1+1+1=3, which agrees with the file, so
    // only contents.bytes=4 stands out. In the gap case the ords are 1 and 2; the first should be
    // 0, and the report stops at that first difference. Bad rows still queue their chunk ids,
    // except for a blank id.
    const std::vector<Case> cases = {
        {"clean", {{"H", 30}}, {{"H", 0, "C0", 10}, {"H", 1, "C1", 20}}, {{"H", 30, "a"}},
         RefCheckState::MissingContents, 0, {}, {"C0", "C1"}},
        {"content length mismatch", {{"H", 4}}, {{"H", 0, "C0", 1}, {"H", 1, "C1", 1}, {"H", 2, "C2", 1}},
         {{"H", 3, "a"}}, RefCheckState::ContentBytesMismatch, 1, {"a bytes=3 contents.bytes=4 hash=H"},
         {"C0", "C1", "C2"}},
        {"ord gap", {{"H", 2}}, {{"H", 1, "C1", 1}, {"H", 2, "C2", 1}}, {{"H", 2, "a"}},
         RefCheckState::BadChunkOrd, 1, {"H ord expected=0 got=1"}, {"C1", "C2"}},
        {"negative ord, two bad rows count once", {{"H", 2}}, {{"H", -1, "C1", 1}, {"H", 5, "C2", 1}},
         {{"H", 2, "a"}}, RefCheckState::BadChunkOrd, 1, {"H ord=-1 (negative)"}, {"C1", "C2"}},
        {"zero-length file with chunk rows", {{"H", 0}}, {{"H", 0, "C0", 5}}, {{"H", 0, "z"}},
         RefCheckState::InvalidChunkRow, 1, {"bytes=0 but has chunk rows: z hash=H"}, {"C0"}},
        {"zero chunk_len still tested", {{"H", 5}}, {{"H", 0, "C0", 5}, {"H", 1, "C1", 0}}, {{"H", 5, "a"}},
         RefCheckState::InvalidChunkRow, 1, {"H ord=1 chunk_len=0"}, {"C0", "C1"}},
        {"blank chunk id not queued", {{"H", 5}}, {{"H", 0, "", 5}}, {{"H", 5, "a"}},
         RefCheckState::InvalidChunkRow, 1, {"H ord=0 chunk_id is empty"}, {}},
        {"sum mismatch", {{"H", 5}}, {{"H", 0, "C0", 6}}, {{"H", 5, "a"}},
         RefCheckState::ChunkLenSumMismatch, 1, {"a sum=6 expected=5 hash=H"}, {"C0"}},
        {"missing contents row, sum against the file", {}, {{"H", 0, "C0", 7}}, {{"H", 5, "a"}},
         RefCheckState::ChunkLenSumMismatch, 1, {"a sum=7 expected=5 hash=H"}, {"C0"}},
        {"missing contents row", {}, {{"H", 0, "C0", 5}}, {{"H", 5, "a"}},
         RefCheckState::MissingContents, 1, {"a -> H"}, {"C0"}},
        {"non-empty file without chunk rows", {}, {}, {{"H", 5, "a"}}, RefCheckState::MissingChunkRows, 1,
         {"a bytes=5 hash=H"}, {}},
        {"empty file without chunk rows is fine", {{"H", 0}}, {}, {{"H", 0, "a"}}, RefCheckState::MissingChunkRows, 0,
         {}, {}},
        {"same chunk twice in one content tested once", {{"H", 2}}, {{"H", 0, "C", 1}, {"H", 1, "C", 1}},
         {{"H", 2, "a"}}, RefCheckState::BadChunkOrd, 0, {}, {"C"}},
        {"same chunk in two contents tested twice", {{"H", 1}, {"G", 1}}, {{"H", 0, "C", 1}, {"G", 0, "C", 1}},
         {{"H", 1, "a"}, {"G", 1, "b"}}, RefCheckState::MissingContents, 0, {}, {"C", "C"}},
        {"inconsistent lengths against the first file", {{"H", 1}}, {{"H", 0, "C", 1}},
         {{"H", 1, "a"}, {"H", 2, "b"}}, RefCheckState::InconsistentFileBytes, 1, {"H bytes=1 vs 2 (e.g. a / b)"},
         {"C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework calls SetUp once per test, not per case. Calling it again gives an empty
        // database, since most cases reuse the hash H.
        SetUp();
        for (const auto& [hash, bytes] : c.contents) Content(hash, bytes);
        for (const auto& row : c.chunks) Chunk(row);
        RefCheckState state;
        auto queued = Validate(c.files, state);
        EXPECT_EQ(state.Count(c.category), c.count);
        EXPECT_EQ(state.Samples(c.category), c.samples);
        // Multisets ignore the order of the ids but keep repeats, so C queued once and C queued
        // twice stay different results.
        std::multiset<std::string> got(queued.begin(), queued.end());
        EXPECT_EQ(got, std::multiset<std::string>(c.queued.begin(), c.queued.end()));
    }
}

TEST_F(ManifestDbVerifyBatchTest, BatchesValidatedSideBySideMergeAsIfOneAfterTheOther) {
    // Six batches of three contents each without a contents row: 18 findings, of which the first 10
    // samples must be those of the first batches, in order; every chunk id is queued once.
    std::vector<std::vector<FileRef>> batches;
    RefCheckState sequential;
    std::vector<std::string> sequentialIds;
    for (int b = 0; b < 6; ++b) {
        batches.emplace_back();
        for (int i = 0; i < 3; ++i) {
            const std::string hash = "H" + std::to_string(b) + std::to_string(i);
            // The chunk length equals the file's length of 4, which leaves the absent contents row
            // as the intended finding.
            Chunk({hash, 0, "C" + hash, 4});
            batches.back().push_back({hash, 4, "f" + hash});
        }
        const auto ids = Validate(batches.back(), sequential);
        sequentialIds.insert(sequentialIds.end(), ids.begin(), ids.end());
    }
    ASSERT_EQ(sequential.Count(RefCheckState::MissingContents), 18);
    // One validator, fewer validators than the six batches, and more validators than batches.
    for (int validators : {1, 3, 8}) {
        SCOPED_TRACE(validators);
        RefCheckState state;
        auto ids = ValidateAll(batches, validators, state);
        EXPECT_EQ(state.Count(RefCheckState::MissingContents), 18);
        // Compared in order: with ten samples kept, nine come from batches 0 to 2 and one from
        // batch 3, whichever validator finishes first.
        EXPECT_EQ(state.Samples(RefCheckState::MissingContents), sequential.Samples(RefCheckState::MissingContents));
        // Validators push ids as they go, so their order across batches is not fixed and both
        // lists are sorted first.
        std::sort(ids.begin(), ids.end());
        std::sort(sequentialIds.begin(), sequentialIds.end());
        EXPECT_EQ(ids, sequentialIds);
    }
}

TEST_F(ManifestDbVerifyBatchTest, AFailedBatchIsRaisedInItsTurnAndTheLaterOnesCountForNothing) {
    Chunk({"H", 0, "C", 4});
    const std::vector<std::vector<FileRef>> batches(4, std::vector<FileRef>{{"H", 4, "a"}});
    // The first connection cannot be opened: the first batch fails, the others would find the
    // missing contents row.
    int opened = 0;
    auto open = [&] {
        if (++opened == 1) throw IoError("database gone");
        return SqliteConnection::Open(m_path, SqliteOpenMode::ReadOnly);
    };
    RefCheckState state;
    // The message must survive the way from the validator to the caller unchanged.
    EXPECT_EQ(MessageOf([&] { ValidateAll(batches, 1, state, open); }), "database gone");
    EXPECT_EQ(state.Count(RefCheckState::MissingContents), 0);
}

TEST_F(ManifestDbVerifyBatchTest, SummariesInCategoryOrderWithCappedSamples) {
    RefCheckState state;
    // Added before the other category on purpose: the summary must follow category order, not the
    // order of adding.
    for (int i = 0; i < 12; ++i) state.Add(RefCheckState::EmptyContentHash, "f" + std::to_string(i) + " (bytes=1)");
    state.Add(RefCheckState::MissingContents, "a -> H");
    EXPECT_EQ(state.Count(RefCheckState::EmptyContentHash), 12);
    EXPECT_EQ(state.Samples(RefCheckState::EmptyContentHash).size(), 10u);
    std::vector<std::string> errors;
    state.EmitSummaryErrors(errors);
    // One headline and one sample for the missing row make 2; one headline and ten capped samples
    // for the empty hashes make 11.
    ASSERT_EQ(errors.size(), 13u);
    EXPECT_EQ(errors[0], "Missing contents rows referenced by files: 1.");
    EXPECT_EQ(errors[1], "missing_contents: a -> H");
    EXPECT_EQ(errors[2], "File entries with empty content_hash: 12.");
    EXPECT_EQ(errors[3], "empty_content_hash: f0 (bytes=1)");
}

TEST_F(ManifestDbVerifyBatchTest, WorkersCountMissingIdsAndReportEvery4096) {
    struct Presence final : ICasChunkPresence {
        bool Exists(std::string_view id) override { return id.front() != 'M'; }
    } presence;
    ChunkIdChannel channel(100);
    CasCheckState state;
    // Atomic because the sink is called from the worker threads.
    std::atomic<int> casReports{0};
    ManifestDbVerifyProgressSink sink = [&](const ManifestDbVerifyProgress& p) {
        EXPECT_EQ(p.Stage, "cas");
        EXPECT_EQ(p.Done % 4096, 0);
        ++casReports;
    };
    TaskPool pool(4);
    auto workers = ManifestDbVerifyBatch::StartCasWorkers(pool, channel, presence, state, sink, {}, 4);
    // Every 400th id from 0 to 4000 starts with M, which gives 11 missing ones. The 4116 ids far
    // exceed the channel's room for 100, so the loop relies on workers already taking ids.
    for (int i = 0; i < 4096 + 20; ++i) channel.Push((i % 400 == 0 ? "M" : "P") + std::to_string(i));
    channel.Close();
    // Waits for each worker and raises its error, so the totals below are final. 4096 is passed
    // once and 8192 is not reached, hence one report.
    for (auto& w : workers) w.get();
    EXPECT_EQ(state.Tested.load(), 4116);
    EXPECT_EQ(state.Missing.load(), 11);
    EXPECT_EQ(state.MissingChunksSamples().size(), 10u);
    EXPECT_EQ(casReports.load(), 1);
}

TEST_F(ManifestDbVerifyBatchTest, FailingWorkerClosesTheChannelSoTheWriterStops) {
    struct Presence final : ICasChunkPresence {
        bool Exists(std::string_view) override { throw IoError("disk gone"); }
    } presence;
    ChunkIdChannel channel(2);
    CasCheckState state;
    TaskPool pool(1);
    auto workers = ManifestDbVerifyBatch::StartCasWorkers(pool, channel, presence, state, {}, {}, 1);
    // The writer would wait for room forever if the failed worker left the channel open.
    EXPECT_THROW(
        {
            for (int i = 0; i < 100; ++i) channel.Push("P" + std::to_string(i));
        },
        IoError);
    // The writer having seen the error does not use it up; the worker's future still carries it.
    EXPECT_THROW(workers[0].get(), IoError);
}

} // namespace
} // namespace kavel
