/*
 * Drives the snapshot writer against a real SQLite database in a temporary directory and checks
 * what it leaves on disk. A test begins a writer through the fixture, queues contents and trees,
 * usually sets a root tree hash and calls Complete, then reads the result back over a second
 * connection that sees only committed rows. The root tree hash decides the outcome: with it the
 * snapshot is completed, without it the snapshot's rows are removed. Other tests make the writer
 * fail, through a duplicate id, a throwing hook or a held write lock, and check which error
 * reaches which call.
 */
#include "core/Features/Cas/ManifestDb/ManifestDbSnapshotWriter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/Common/Base/Errors.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbTripwire.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "core/Features/Cas/ZstdTreeObjectStore.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives a 64-character key made of one repeated character, so the byte order of two hashes is
// simply the order of their characters: Hash('1') sorts before Hash('A').
std::string Hash(char c) { return std::string(64, c); }

// A KTREE payload of exactly `size` bytes: one file entry whose name fills the rest.
Bytes PayloadOfSize(std::size_t size) {
    // After the five magic letters come the version byte, the entry count 1 and the first byte of
    // the single entry. TryReadTreeEntryCount reads that count, which is why the large payloads
    // below are expected to report one entry.
    Bytes payload = {'K', 'T', 'R', 'E', 'E', 1, 1, 1};
    // Here 8 + 4 + 1 + 1 + 16 = 30 bytes surround the name: header, name length, the length and
    // letter of "H", and two 64-bit integers. A size below 30 would wrap the unsigned subtraction
    // on the next line and ask for an enormous string.
    const std::size_t fixed = payload.size() + 4 /* name length varint */ + 1 + 1 + 16;
    std::string name(size - fixed, 'n');
    TreePayloadCodec::AppendVarint32(payload, static_cast<std::uint32_t>(name.size()));
    payload.insert(payload.end(), name.begin(), name.end());
    TreePayloadCodec::AppendString(payload, "H");
    TreePayloadCodec::AppendInt64LE(payload, 1);
    TreePayloadCodec::AppendInt64LE(payload, 2);
    // This changes nothing while the name length needs a four-byte varint, that is from 2,097,152
    // up to 268,435,455 bytes, which covers the 4 and 5 MiB payloads used here. A shorter name
    // would take a shorter varint and leave a gap that is filled with zeros.
    payload.resize(size, 0);  // the name varint took 4 bytes: pad to the exact size
    return payload;
}

// The tripwire computed independently: rows in byte order of the hash text.
std::string ExpectedTripwire(std::vector<std::pair<std::string, std::int64_t>> rows) {
    // Sorting makes the digest independent of the order in which a test lists its rows.
    // std::string compares characters as unsigned bytes, so this is plain byte order with no
    // locale involved.
    std::sort(rows.begin(), rows.end());
    std::string input;
    for (const auto& [hash, bytes] : rows) {
        input += hash;
        // Appends the size as eight bytes, lowest first, straight after the hash text and with no
        // separator. A size of 151 becomes 0x97 followed by seven zero bytes. The cast to unsigned
        // keeps the shift free of sign extension.
        for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>(static_cast<std::uint64_t>(bytes) >> (8 * i)));
    }
    return Blake3HashCalculator::HashHex(input);
}

class ManifestDbSnapshotWriterTest : public ::testing::Test {
protected:
    ManifestDbSnapshotWriterTest() : m_db(ManifestDb::Open(KavelPaths::GetManifestDbPath(Root()))) {}

    std::string Root() const { return m_dir.Path(); }
    std::string SnapshotFolder(const std::string& id) const { return KavelPaths::GetSnapshotIdPath(Root(), "main", id); }
    std::string TreeRoot() const { return KavelPaths::GetTreeStoreRoot(Root()); }

    // Fixes all arguments but the id and the options, so the literals here are the ones the row
    // checks expect later: version "cas:1", the tick value and branch folder "main". The writer
    // works on the fixture's m_db, which therefore has to outlive it.
    std::unique_ptr<ManifestDbSnapshotWriter> Begin(const std::string& id, ManifestDbSnapshotWriter::Options options = {}) {
        return m_db.BeginSnapshotWriter(Root(), "main", id, SnapshotFolder(id), "cas:1", 638000000000000000LL, false,
                                        Blake3HashCalculator().CreateIncrementalHasher(), std::move(options));
    }

    // A second connection, as a reader would have.
    SqliteConnection Inspect() {
        return SqliteConnection::Open(KavelPaths::GetManifestDbPath(Root()), SqliteOpenMode::ReadOnly);
    }
    // Opens a fresh connection per call, so the answer reflects what is committed at that moment
    // and not the writer's open transaction. A query without a row gives -1, which keeps a missing
    // row distinct from a real 0, for example a pending status.
    std::int64_t Count(const std::string& sql) {
        auto c = Inspect();
        return c.QueryInt64(sql).value_or(-1);
    }

    // Declared before m_db because the constructor already needs Root() to open the database.
    // Members are destroyed in reverse order, so the database closes before the directory object
    // goes away.
    test::TempDir m_dir;
    ManifestDb m_db;
};

// Walks one snapshot through the full path, with duplicates and repeated setters mixed in, then
// checks the stored rows, the reader's view and the recomputed tripwire against each other.
TEST_F(ManifestDbSnapshotWriterTest, CompletesTheSnapshotWithContentsTreesCountsAndTripwire) {
    // An earlier snapshot already owns content E.
    {
        auto first = Begin("s1");
        first->AddContent(Hash('E'), 7, {{"CHUNK-E", 0, 7}});
        first->SetRootTreeHash("ROOT1");
        first->Complete();
    }

    std::atomic<int> hookCalls{0};
    std::int64_t pendingAtHook = -1, contentsAtHook = -1;
    ManifestDbSnapshotWriter::Options options;
    // The hook looks at the database through Count, so it records what another connection can see
    // just before completion. The starting values of -1 show up in the checks if the hook never
    // runs.
    options.BeforeComplete = [&] {
        ++hookCalls;
        pendingAtHook = Count("SELECT status FROM snapshots WHERE snapshot_id='s2';");
        contentsAtHook = Count("SELECT COUNT(*) FROM contents;");
    };
    auto writer = Begin("s2", options);
    // Each entry holds an id, an offset and a length. The offsets continue without gaps, 0 + 100 =
    // 100 and 100 + 50 = 150, and the last chunk ends at 151, the size passed for content A.
    const std::vector<ChunkRef> chunks = {{"C0", 0, 100}, {"C1", 100, 50}, {"C2", 150, 1}};
    writer->AddContent(Hash('A'), 151, chunks);
    writer->AddContent(Hash('A'), 151, {{"OTHER", 0, 151}});  // same content again: first list stays
    writer->AddContent(Hash('1'), 0, {});                       // empty content: row, no chunks
    writer->AddContent(Hash('E'), 7, {{"CHUNK-E", 0, 7}});      // first seen earlier: not new
    // With no entries the payload is just the header: five magic letters, a version byte and a
    // zero count, 7 bytes in all. The length query further down relies on that figure.
    const Bytes empty = TreePayloadCodec::EncodePayload({}, true);
    const std::string emptyHash = Blake3HashCalculator::HashHex(empty);
    writer->AddTree(emptyHash, empty);
    writer->AddTree(emptyHash, empty);
    writer->RecordHashAlgorithmType("MyHasher");
    writer->RecordHashAlgorithmType("Ignored");
    writer->SetSnapshotStats(1, 2, 3, 4);
    // The later call replaces the earlier numbers rather than adding to them, so the row must hold
    // 3, 1, 0 and 151.
    writer->SetSnapshotStats(3, 1, 0, 151);
    writer->SetRootTreeHash(emptyHash);
    // A blank hash is ignored and leaves the earlier one in place. If it overwrote the value, the
    // root_tree_hash check below would fail.
    writer->SetRootTreeHash("  ");
    writer->Complete();
    writer->Complete();  // a second call returns at once

    EXPECT_EQ(hookCalls.load(), 1);
    EXPECT_EQ(pendingAtHook, 0);   // hook runs before the completing update...
    EXPECT_EQ(contentsAtHook, 3);  // ...and after every operation is committed
    // Of the three contents in the table only A and '1' are new to this snapshot, since E belongs
    // to s1 and the repeated A counts once. Their sizes add up to 151 + 0 = 151.
    EXPECT_EQ(writer->NewContentCount(), 2);
    EXPECT_EQ(writer->NewContentBytes(), 151);

    auto c = Inspect();
    auto s = c.Prepare(
        "SELECT status, version, snapshot_root_rel, is_windows, case_sensitive, created_utc_ticks, root_tree_hash, "
        "file_count, dir_count, symlink_count, total_bytes, new_file_content_hash_alg, new_file_content_hash, "
        "new_file_content_count, new_file_content_bytes, seq FROM snapshots WHERE snapshot_id='s2';");
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(s.GetInt64(0), 1);
    EXPECT_EQ(s.GetText(1), "cas:1");
    EXPECT_EQ(s.GetText(2), ".kavel/snapshots/main/s2");
    EXPECT_EQ(s.GetInt64(3), 0);
    EXPECT_EQ(s.GetInt64(4), 1);
    EXPECT_EQ(s.GetInt64(5), 638000000000000000LL);
    EXPECT_EQ(s.GetText(6), emptyHash);
    EXPECT_EQ(s.GetInt64(7), 3);
    EXPECT_EQ(s.GetInt64(8), 1);
    EXPECT_EQ(s.GetInt64(9), 0);
    EXPECT_EQ(s.GetInt64(10), 151);
    EXPECT_EQ(s.GetText(11), "blake3");
    // Digits sort before letters in the byte order of the hash text.
    EXPECT_EQ(s.GetText(12), ExpectedTripwire({{Hash('A'), 151}, {Hash('1'), 0}}));
    EXPECT_EQ(s.GetInt64(13), 2);
    EXPECT_EQ(s.GetInt64(14), 151);
    // Kept to tie other rows to this snapshot: the tree's first_seen_seq must equal it, and the
    // tripwire functions take it to pick the contents that are new here.
    const std::int64_t seq = s.GetInt64(15);

    // The chunk list is the first one recorded, with contiguous ords.
    auto k = c.Prepare("SELECT ord, chunk_id, chunk_len FROM content_chunks WHERE content_hash=$h ORDER BY ord;");
    k.Bind("$h", Hash('A'));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(k.Step());
        EXPECT_EQ(k.GetInt64(0), i);
        EXPECT_EQ(k.GetText(1), chunks[i].ChunkId);
        EXPECT_EQ(k.GetInt64(2), chunks[i].Length);
    }
    // A fourth row would mean that the second AddContent for A had stored its "OTHER" chunk as
    // well.
    EXPECT_FALSE(k.Step());
    EXPECT_EQ(c.QueryInt64("SELECT COUNT(*) FROM content_chunks WHERE content_hash='" + Hash('1') + "';"), 0);

    // Readers accept the lists as written: contiguous, in order, empty contents absent.
    ManifestDbReader reader(KavelPaths::GetManifestDbPath(Root()));
    const auto lists = reader.ReadContentChunkIdsByContentHashes({Hash('1'), Hash('A'), Hash('E')});
    EXPECT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists.at(Hash('A')), (std::vector<std::string>{"C0", "C1", "C2"}));
    EXPECT_EQ(lists.at(Hash('E')), (std::vector<std::string>{"CHUNK-E"}));
    auto stream = reader.EnumerateContentChunks(Hash('A'), {});
    for (int i = 0; i < 3; ++i) {
        const auto row = stream.Next();
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->Ord, i);
        EXPECT_EQ(row->ChunkLen, chunks[i].Length);
    }
    EXPECT_FALSE(stream.Next().has_value());
    EXPECT_EQ(c.QueryInt64("SELECT first_seen_seq FROM contents WHERE content_hash='" + Hash('E') + "';"), 1);
    EXPECT_EQ(c.QueryInt64("SELECT first_seen_seq FROM trees WHERE tree_hash='" + emptyHash + "';"), seq);
    EXPECT_EQ(c.QueryInt64("SELECT length(payload) FROM trees WHERE tree_hash='" + emptyHash + "';"), 7);
    // The first snapshot recorded its hasher's type name; later names never replace it.
    EXPECT_EQ(c.QueryText("SELECT value FROM meta WHERE key='hash.content.type';"),
              "kavel::Blake3HashCalculator::Blake3IncrementalHasher");
    EXPECT_EQ(c.QueryText("SELECT value FROM meta WHERE key='hash.chunk_id.type';"),
              "kavel::Blake3HashCalculator::Blake3IncrementalHasher");
    EXPECT_EQ(c.QueryText("SELECT value FROM meta WHERE key='name.case_sensitive.linux';"), "1");

    // The tripwire operations agree with what the writer stored.
    Blake3HashCalculator::Blake3IncrementalHasher hasher;
    // Recomputes the digest from the stored rows alone. Content E stays out because its
    // first_seen_seq is 1, the earlier snapshot, so the result covers the same two rows that the
    // writer hashed.
    const auto recomputed = ManifestDbTripwire::ComputeNewFileContentHash(c, seq, hasher, CancellationToken{});
    EXPECT_EQ(recomputed.Hash, ExpectedTripwire({{Hash('A'), 151}, {Hash('1'), 0}}));
    const auto stats = ManifestDbTripwire::ComputeNewFileContentStats(c, seq);
    EXPECT_EQ(stats.Count, 2);
    EXPECT_EQ(stats.Bytes, 151);

    // After completion every add and set fails; an empty tree payload is still ignored.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { writer->AddContent(Hash('B'), 1, {}); },
             [&] { writer->AddTree(Hash('B'), Bytes{1, 2, 3}); },
             [&] { writer->AddTreeExternalSpool(Hash('B'), 1, "/x"); },
             [&] { writer->SetRootTreeHash("X"); },
             [&] { writer->SetSnapshotStats(1, 1, 1, 1); },
             [&] { writer->RecordHashAlgorithmType("X"); }}) {
        try {
            call();
            ADD_FAILURE() << "expected an error";
        } catch (const InvalidOperationError& ex) {
            EXPECT_STREQ(ex.what(), "Snapshot writer is already completed.");
        }
    }
    // The empty payload is dropped before the completed state is looked at, unlike the three-byte
    // payload in the list above, which throws.
    EXPECT_NO_THROW(writer->AddTree(Hash('B'), Bytes{}));
}

// A snapshot that adds no contents still stores a hash, the digest of zero bytes, with count and
// byte total at 0. A NULL in either total would make the sum NULL and fail the comparison.
TEST_F(ManifestDbSnapshotWriterTest, SnapshotWithoutNewContentsHasTheDigestOfEmptyInput) {
    auto writer = Begin("s1");
    writer->SetRootTreeHash("ROOT");
    writer->Complete();
    auto c = Inspect();
    EXPECT_EQ(c.QueryText("SELECT new_file_content_hash FROM snapshots;"), Blake3HashCalculator::HashHex(std::string()));
    EXPECT_EQ(c.QueryInt64("SELECT new_file_content_count + new_file_content_bytes FROM snapshots;"), 0);
}

TEST_F(ManifestDbSnapshotWriterTest, WritesTenThousandOperationsPerTransaction) {
    int commits = 0;
    // SQLite calls this hook for each commit on this one connection, so the test's own read-only
    // connections don't disturb the count. Returning 0 lets the commit go ahead; any other value
    // would turn it into a rollback.
    sqlite3_commit_hook(m_db.Connection().Handle(), [](void* counter) { ++*static_cast<int*>(counter); return 0; },
                        &commits);
    std::vector<int> perRun;
    for (int operations : {10000, 10001}) {
        int commitsAtHook = 0;
        ManifestDbSnapshotWriter::Options options;
        // Taking the count here leaves out the completing update, which comes after the hook. What
        // remains is the pending row, the meta rows and the operation batches.
        options.BeforeComplete = [&] { commitsAtHook = commits; };
        // Reset before Begin, because the writer starts committing its pending row on its own once
        // it exists.
        commits = 0;
        auto writer = Begin("run" + std::to_string(operations), options);
        for (int i = 0; i < operations; ++i) {
            // The run size is part of the key, so the second run shares no content with the first.
            // That is why the table ends with 10,000 + 10,001 = 20,001 rows.
            writer->AddContent("C" + std::to_string(operations) + "-" + std::to_string(i), 1, {});
        }
        writer->SetRootTreeHash("ROOT");
        writer->Complete();
        perRun.push_back(commitsAtHook);
    }
    // The hook holds a pointer to the local counter. Removing it here keeps a later commit on the
    // fixture's connection from writing to a dead stack variable.
    sqlite3_commit_hook(m_db.Connection().Handle(), nullptr, nullptr);
    // The pending row and the meta rows commit the same way in both runs; one more operation
    // than a batch holds takes exactly one more transaction.
    EXPECT_EQ(perRun[1] - perRun[0], 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM contents;"), 20001);
}

// The inline limit is inclusive: 4,194,304 bytes stay in the trees row, while one byte more goes
// to the tree store and leaves a payload of length 0 in the row. The entry count is kept in the
// row in both cases.
TEST_F(ManifestDbSnapshotWriterTest, LargeTreesGoToTheTreeStoreAndSmallOnesStayInline) {
    const Bytes atLimit = PayloadOfSize(4 * 1024 * 1024);
    const Bytes aboveLimit = PayloadOfSize(4 * 1024 * 1024 + 1);
    const std::string atHash = Blake3HashCalculator::HashHex(atLimit);
    const std::string aboveHash = Blake3HashCalculator::HashHex(aboveLimit);
    EXPECT_EQ(ManifestDbSnapshotWriter::TryReadTreeEntryCount(aboveLimit), 1);

    // A payload already spilled by the tree builder arrives as a spool file.
    const Bytes spooled = PayloadOfSize(5 * 1024 * 1024);
    const std::string spoolHash = Blake3HashCalculator::HashHex(spooled);
    const std::string spoolPath = Root() + "/.kavel/tmp/save/tree_payload_spool/ktree_1.bin";
    test::WriteFile(spoolPath, std::string(spooled.begin(), spooled.end()));

    auto writer = Begin("s1");
    writer->AddTree(atHash, atLimit);
    writer->AddTree(aboveHash, aboveLimit);
    // The caller passes the entry count along with the path. The writer takes over the spool file:
    // its content must end up in the tree store and the file itself must be gone after Complete.
    writer->AddTreeExternalSpool(spoolHash, 1, spoolPath);
    writer->SetRootTreeHash(atHash);
    writer->Complete();

    auto c = Inspect();
    auto s = c.Prepare("SELECT entry_count, length(payload) FROM trees WHERE tree_hash=$h;");
    for (const auto& [hash, inlineLength] :
         std::vector<std::pair<std::string, std::int64_t>>{{atHash, 4 * 1024 * 1024}, {aboveHash, 0}, {spoolHash, 0}}) {
        // SQLite refuses to bind a statement that has been stepped and not reset, so the reset has
        // to come before the bind on each pass.
        s.Reset();
        s.Bind("$h", hash);
        ASSERT_TRUE(s.Step());
        EXPECT_EQ(s.GetInt64(0), 1);
        EXPECT_EQ(s.GetInt64(1), inlineLength);
    }
    EXPECT_FALSE(test::Exists(spoolPath));
    EXPECT_FALSE(test::Exists(*KavelPaths::TryGetTreeObjectPath(TreeRoot(), atHash)));
    ZstdTreeObjectStore store(TreeRoot(), 4);
    EXPECT_EQ(store.LoadTree(aboveHash, aboveLimit.size()), aboveLimit);
    EXPECT_EQ(store.LoadTree(spoolHash, spooled.size()), spooled);
}

// Without a root tree hash, Complete discards the snapshot quietly instead of throwing. Only rows
// first seen by this snapshot go: E was added by s0 and offered again by s1, so it and its chunk
// survive, which explains both counts of 1. The tree object already written to the store is
// deleted too.
TEST_F(ManifestDbSnapshotWriterTest, CompleteWithoutRootTreeAbandonsEverythingTheSnapshotWrote) {
    {
        auto earlier = Begin("s0");
        earlier->AddContent(Hash('E'), 1, {{"CE", 0, 1}});
        earlier->SetRootTreeHash("R");
        earlier->Complete();
    }
    const Bytes big = PayloadOfSize(4 * 1024 * 1024 + 10);
    const std::string bigHash = Blake3HashCalculator::HashHex(big);
    auto writer = Begin("s1");
    writer->AddContent(Hash('A'), 5, {{"CA", 0, 5}});
    writer->AddContent(Hash('E'), 1, {{"CE", 0, 1}});
    writer->AddTree(bigHash, big);
    writer->AddTree("T", TreePayloadCodec::EncodePayload({}, true));
    EXPECT_NO_THROW(writer->Complete());

    EXPECT_EQ(Count("SELECT COUNT(*) FROM snapshots WHERE snapshot_id='s1';"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM contents;"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM content_chunks;"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM trees;"), 0);
    EXPECT_FALSE(test::Exists(*KavelPaths::TryGetTreeObjectPath(TreeRoot(), bigHash)));

    // Destroying a writer that was never completed abandons it the same way.
    {
        // The inner scope ends before the counts are taken, so the clean-up must be finished by
        // the time the destructor returns. The one snapshot left is s0.
        auto dropped = Begin("s2");
        dropped->AddContent(Hash('B'), 5, {});
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM snapshots;"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM contents;"), 1);
}

TEST_F(ManifestDbSnapshotWriterTest, FailureRemovesRowsAndSurfacesTheError) {
    {
        auto first = Begin("dup");
        first->SetRootTreeHash("R");
        first->Complete();
    }
    // A second snapshot with the same id clashes on the pending row.
    auto writer = Begin("dup");
    try {
        writer->Complete();
        FAIL() << "expected the writer to fail";
    } catch (const InvalidOperationError& ex) {
        EXPECT_STREQ(ex.what(), "ManifestDb writer failed.");
        try {
            // Complete wraps the cause with a general message. The nested exception carries the
            // SQLite error, and the UNIQUE text shows that the failure is the id clash and not
            // some other database problem.
            std::rethrow_if_nested(ex);
            ADD_FAILURE() << "no inner error";
        } catch (const SqliteError& inner) {
            EXPECT_NE(std::string(inner.what()).find("UNIQUE"), std::string::npos) << inner.what();
        }
    }
    // The error is thrown by the first Complete only; a repeated call returns quietly, while
    // Failure() still holds the cause.
    EXPECT_NO_THROW(writer->Complete());
    EXPECT_TRUE(writer->Failure() != nullptr);

    // A hook that fails stops the snapshot before it completes; its rows go.
    ManifestDbSnapshotWriter::Options options;
    options.BeforeComplete = [] { throw IoError("flush failed"); };
    auto hooked = Begin("s2", options);
    hooked->AddContent(Hash('A'), 1, {{"CA", 0, 1}});
    hooked->SetRootTreeHash("R");
    EXPECT_THROW(hooked->Complete(), InvalidOperationError);
    try {
        // The writer has failed and Complete has been called. The completed state wins, so the
        // message differs from the "failed state" one that an add gets before Complete.
        hooked->AddContent(Hash('B'), 1, {});
        FAIL();
    } catch (const InvalidOperationError& ex) {
        EXPECT_STREQ(ex.what(), "Snapshot writer is already completed.");
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM snapshots WHERE snapshot_id='s2';"), 0);
    // Content A was new in s2 and is removed with it, and the "dup" snapshot added no contents, so
    // the table is empty.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM contents;"), 0);
}

TEST_F(ManifestDbSnapshotWriterTest, WaitForSnapshotRowReturnsOnceThePendingRowIsCommitted) {
    auto writer = Begin("w1");
    ASSERT_TRUE(writer->WaitForSnapshotRow({}));
    // Seq is read after the wait, when the row has been inserted and its sequence number is known.
    EXPECT_GT(writer->Seq(), 0);
    // Visible to another connection: a process dying from here on leaves a row for the clean-up.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM snapshots WHERE snapshot_id='w1' AND status=0;"), 1);
    writer->SetRootTreeHash("R");
    writer->Complete();

    // A writer that cannot insert its row reports it instead of waiting forever.
    auto clash = Begin("w1");
    EXPECT_FALSE(clash->WaitForSnapshotRow({}));
    EXPECT_THROW(clash->Complete(), InvalidOperationError);
}

TEST_F(ManifestDbSnapshotWriterTest, ProducersBlockedOnAFullQueueWakeWithTheWritersError) {
    // Another connection holds the write lock, so the writer cannot even insert its pending row
    // and fails once its busy time-out ends, while producers wait on the full queue.
    auto blocker = SqliteConnection::Open(KavelPaths::GetManifestDbPath(Root()), SqliteOpenMode::ReadWrite);
    // IMMEDIATE takes the write lock at once instead of at the first write. The writer keeps
    // hitting the lock until the 1,500 ms time-out ends, which gives the producers time to fill
    // the queue.
    blocker.Execute("BEGIN IMMEDIATE;");
    m_db.Connection().SetBusyTimeout(1500);
    const std::string spoolPath = Root() + "/spool.bin";
    test::WriteFile(spoolPath, "KTREE");
    auto writer = Begin("s1");
    // Queued behind an insert that can't succeed, so this file is never moved to the tree store.
    // It checks that a failing writer also deletes the spool files still waiting in its queue.
    writer->AddTreeExternalSpool(Hash('S'), 0, spoolPath);

    constexpr int kProducers = 4;
    std::atomic<int> sqliteErrors{0};
    std::atomic<int> otherErrors{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // The index is captured by value because the loop changes it while threads start.
        // Exceptions are caught inside the thread, since one that escaped would terminate the
        // whole process.
        producers.emplace_back([&, p] {
            try {
                for (int i = 0; i < 10000; ++i) writer->AddContent("P" + std::to_string(p) + "-" + std::to_string(i), 1, {});
            } catch (const SqliteError&) {
                ++sqliteErrors;
            } catch (const std::exception&) {
                ++otherErrors;
            }
        });
    }
    // All producers finish before the lock is released, so the writer can't recover halfway and
    // accept their work.
    for (auto& t : producers) t.join();
    blocker.Execute("ROLLBACK;");
    // 40,000 operations cannot fit a queue of 8,192: at least one producer was blocked when the
    // writer failed, and it got the writer's own error rather than waiting forever.
    EXPECT_GE(sqliteErrors.load(), 1);
    // No producer can get through its loop, because 10,000 adds alone exceed the 8,192 places.
    // Each one therefore ends in exactly one of the two counters: blocked calls get the SQLite
    // error itself, calls made after the failure get another exception type.
    EXPECT_EQ(sqliteErrors.load() + otherErrors.load(), kProducers);
    EXPECT_THROW(writer->Complete(), InvalidOperationError);
    try {
        writer->SetRootTreeHash("R");
        FAIL();
    } catch (const InvalidOperationError& ex) {
        EXPECT_STREQ(ex.what(), "Snapshot writer is already completed.");
    }
    EXPECT_FALSE(test::Exists(spoolPath));  // queued spool files are not left behind
    EXPECT_EQ(Count("SELECT COUNT(*) FROM snapshots;"), 0);
}

TEST_F(ManifestDbSnapshotWriterTest, FailedStateIsReportedToLaterCalls) {
    {
        auto first = Begin("dup");
        first->SetRootTreeHash("R");
        first->Complete();
    }
    // The clash is found in the background after Begin returns, so the test polls Failure() first.
    // An add made too early could still be queued without an error.
    auto writer = Begin("dup");
    while (writer->Failure() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
        writer->AddContent(Hash('A'), 1, {});
        FAIL();
    } catch (const InvalidOperationError& ex) {
        EXPECT_STREQ(ex.what(), "Snapshot writer is in failed state.");
        EXPECT_THROW(std::rethrow_if_nested(ex), SqliteError);
    }
}

// Bad arguments throw in the calling thread and leave the writer usable: it still completes
// afterwards, and no content row comes from the rejected calls. A blank string such as " " is
// refused like an empty one where the cases use it.
TEST_F(ManifestDbSnapshotWriterTest, ArgumentsAreCheckedBeforeAnythingIsQueued) {
    auto writer = Begin("s1");
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    const std::vector<Case> cases = {
        {[&] { writer->AddContent("", 1, {}); }, "Value cannot be null."},
        {[&] { writer->AddTree("", Bytes{1}); }, "Value cannot be null."},
        {[&] { writer->AddTreeExternalSpool(" ", 1, "/x"); }, "Value cannot be null."},
        {[&] { writer->AddTreeExternalSpool("H", -1, "/x"); },
         "Specified argument was out of the range of valid values."},
        {[&] { writer->AddTreeExternalSpool("H", 1, ""); }, "Value cannot be null."},
        {[&] { m_db.BeginSnapshotWriter(" ", "main", "x", "/x", "v", 1, false, nullptr); },
         "Value cannot be null."},
        {[&] { m_db.BeginSnapshotWriter(Root(), "main", "x", "", "v", 1, false, nullptr); },
         "Value cannot be null."},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "expected: " << c.message;
        } catch (const ArgumentError& ex) {
            EXPECT_STREQ(ex.what(), c.message);
        }
    }
    writer->SetRootTreeHash("R");
    writer->Complete();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM contents;"), 0);
}

// The count is a varint right after the five magic letters and the version byte, seven low bits
// per byte with the lowest group first. Bytes 0xAC 0x02 give 44 + 2 * 128 = 300. A final 0x07
// after four 0xFF bytes reaches exactly 0x7FFFFFFF, while 0x0F would need 32 bits. Unreadable
// headers give 0, the same value as a tree with no entries, so a caller can't tell them apart.
TEST(ManifestDbSnapshotWriterEntryCountTest, ReadsTheCountFromThePayloadHeader) {
    struct Case {
        Bytes payload;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {{'K', 'T', 'R', 'E', 'E', 1, 0}, 0},                     // not longer than 7 bytes
        {{'K', 'T', 'R', 'E', 'E', 1, 3, 0}, 3},
        {{'K', 'T', 'R', 'E', 'E', 9, 0xAC, 0x02}, 300},          // version byte skipped
        {{'K', 'T', 'R', 'E', 'X', 1, 3, 0}, 0},                  // wrong magic
        {{'K', 'T', 'R', 'E', 'E', 1, 0x80, 0x80}, 0},            // runs past the end
        {{'K', 'T', 'R', 'E', 'E', 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}, 0x7FFFFFFF},
        {{'K', 'T', 'R', 'E', 'E', 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0},  // does not fit int32
        {{'K', 'T', 'R', 'E', 'E', 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0},  // longer than 5 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(ManifestDbSnapshotWriter::TryReadTreeEntryCount(c.payload), c.expected);
}

} // namespace
} // namespace kavel
