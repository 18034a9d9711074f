/*
 * Runs the hash codec, the schema code and the calls of RepairDb against real SQLite files, and
 * looks at the outcome from outside through the sqlite3 program. The codec tests need no database;
 * the others work under a temporary root of their own. The usual path begins a building set,
 * inserts a group with its members and shards, links the group to the set and then completes the
 * set. Failing, cancelled and damaged cases check that a change is there as a whole or not at all.
 * Several tests expect literal ids, which SQLite hands out from 1, so the order of their inserts
 * matters.
 */
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "core/Common/Base/Errors.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Repair/RdpRepairPlanner.h"
#include "core/Features/Repair/RepairDb.h"
#include "core/Features/Repair/RepairDbHashCodec.h"
#include "core/Features/Repair/RepairDbSchema.h"
#include "tests/core/Features/Repair/RepairTestSupport.h"
#include "tests/support/IndexDamage.h"

namespace kavel {
namespace {

using test::MessageOfCall;

// 64 hex digits are the text of a 32-byte hash. The digit must be a hex digit for the codec to
// take it, and a letter must be upper case if the text is compared with a stored hash, since the
// codec writes upper case.
std::string Hash(char digit) { return std::string(64, digit); }

// A separate process opens the file, so it sees committed changes and nothing of an open
// transaction. The path stands in single quotes and the SQL in double quotes of a shell, so the
// SQL must hold no double quote, dollar sign or backtick. Trailing newlines are cut; the rows of
// several statements stay apart, as in "1\n2".
std::string Sqlite3(const std::string& db, const std::string& sql) {
    auto r = test::RunShell("sqlite3 '" + db + "' \"" + sql + "\"");
    // The ASSERT macros cannot be used in a function that returns a value, so a failed command is
    // recorded here and the test goes on with whatever was printed.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

TEST(RepairDbHashCodecTest, HexTextsAndGroupKeys) {
    EXPECT_EQ(RepairDbHashCodec::HexToBlob("0aFf", "h"), (std::vector<std::uint8_t>{0x0A, 0xFF}));
    EXPECT_EQ(RepairDbHashCodec::HexToBlob("0AfF", "h"), RepairDbHashCodec::HexToBlob("0aff", "h"));
    struct Case {
        std::string text;
        std::string message;
    };
    // Blank text is refused with a message that names no field, while bad hex names the field the
    // caller passed. "abc" fails by its odd length alone, as its digits are all hex; "zz" has an
    // even length and fails by its digits.
    for (const Case& c : std::vector<Case>{
             {"", "Hash must not be null or empty."},
             {"  ", "Hash must not be null or empty."},
             {"abc", "Hash must be hex: ChunkHash"},
             {"zz", "Hash must be hex: ChunkHash"},
         }) {
        EXPECT_EQ(MessageOfCall([&] { RepairDbHashCodec::HexToBlob(c.text, "ChunkHash"); }), c.message) << c.text;
    }
    // A group key is any text and is digested, not decoded: "abc" is refused as a hash above, yet
    // here it gives its 32-byte SHA-256 digest.
    const auto digest = RepairDbHashCodec::GroupKeyToBlob("abc");
    EXPECT_EQ(RepairDbHashCodec::BytesToHex(digest.data(), digest.size()),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // Unlike hex text, a group key keeps its letter case, so two keys that differ only in case are
    // two groups.
    EXPECT_NE(RepairDbHashCodec::GroupKeyToBlob("Key"), RepairDbHashCodec::GroupKeyToBlob("key"));
    EXPECT_EQ(MessageOfCall([] { RepairDbHashCodec::GroupKeyToBlob(" "); }),
              "Group key must not be null or empty.");
}

// In a program of its own, where OpenSSL has allocated nothing yet: with every allocation of
// OpenSSL failing, a group key is still hashed as ever.
TEST(RepairDbHashCodecTest, AGroupKeyIsHashedWhereOpenSslGetsNoMemory) {
    // The style is a flag of the whole test program, so it is put back at the end for the tests
    // that run afterwards.
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style starts the test program anew for the child. A plain fork would inherit
    // an OpenSSL that earlier tests in this process may have used, and the allocators could then
    // no longer be replaced.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto fails = [](std::size_t, const char*, int) -> void* { return nullptr; };
            const auto refuses = [](void*, std::size_t, const char*, int) -> void* { return nullptr; };
            if (CRYPTO_set_mem_functions(fails, refuses, [](void* block, const char*, int) { std::free(block); }) != 1) {
                // OpenSSL refuses new allocators once it has allocated. Exit code 2 tells that
                // failed setup from a wrong digest, which exits with 1. _exit skips the exit
                // handlers, so no cleanup runs with the failing allocators.
                _exit(2);
            }
            const auto digest = RepairDbHashCodec::GroupKeyToBlob("abc");
            _exit(RepairDbHashCodec::BytesToHex(digest.data(), digest.size()) ==
                          "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"
                      ? 0
                      : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, savedStyle);
}

// googletest builds a new fixture object for each test, so every test starts with an empty root
// and with ids that count from 1.
class RepairDbTest : public ::testing::Test {
protected:
    std::string DbPath() const { return KavelPaths::GetRepairDbPath(m_root.Path()); }
    // Ensure comes first, so the file exists with the current schema when the connection object is
    // made. A test that needs a missing or an old database must not call this before its checks.
    RepairDb Db() {
        RepairDbSchema::Ensure(DbPath());
        return RepairDb(m_root.Path(), RepairDbOpenMode::ReadWrite);
    }
    std::string Sql(const std::string& sql) const { return Sqlite3(DbPath(), sql); }

    // A new plan group over chunks with these hashes, one byte of compressed data per hash digit.
    static RdpRepairPlanGroup Group(const std::vector<std::string>& hashes) {
        // The chunks are all in place before a pointer to one is taken, because a growing vector
        // moves its elements. The pointers are good only until this function returns.
        std::vector<RepairSourceChunk> chunks;
        for (const auto& h : hashes) chunks.push_back({h, 100, "", "", "", 10});
        std::vector<const RepairSourceChunk*> pointers;
        for (const auto& c : chunks) pointers.push_back(&c);
        return RdpRepairPlanner::CreateNewPlanGroup(pointers);
    }
    // The second shard's hash uses the next character, so '5' gives hashes of 5s and of 6s. '9'
    // and 'F' do not work here: the characters after them, ':' and 'G', are not hex digits.
    static std::vector<RepairPreparedShard> Shards(char digit) {
        return {{0, Hash(digit), 10}, {1, std::string(64, static_cast<char>(digit + 1)), 10}};
    }

    // The set starts as building and stays so until CompleteRdpRepairSet. The same default
    // fingerprint is shared by different spaces and snapshots; a test passes its own where sets of
    // one snapshot must differ.
    std::int64_t InsertSet(const RepairDb& db, const std::string& space, const std::string& snapshot,
                           const std::string& fingerprint = Hash('F')) {
        return db.InsertRdpRepairSetBuilding({1, space, snapshot}, fingerprint, 2, 200, 20, 0);
    }

    // The fixture outlives the test body, so the directory is still there when the RepairDb
    // objects local to a test are destroyed.
    test::TempDir m_root;
};

TEST_F(RepairDbTest, EnsureCreatesTheCurrentSchemaAndKeepsRows) {
    RepairDbSchema::Ensure(DbPath());
    EXPECT_EQ(Sql("PRAGMA user_version;"), "1");
    // WAL mode is recorded in the database file itself, which is why another process can read it
    // here.
    EXPECT_EQ(Sql("PRAGMA journal_mode;"), "wal");
    // The filter drops SQLite's own tables and the automatic indexes of unique constraints. Names
    // sort by byte value, so the upper-case tables come before the idx_ names.
    EXPECT_EQ(Sql("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type IN ('table','index') "
                  "AND name NOT LIKE 'sqlite_%' ORDER BY name);"),
              "RepairGroup,RepairGroupMember,RepairRunLog,RepairSet,RepairSetChunk,RepairSetGroup,RepairShard,"
              "idx_repair_set_source_snapshot,idx_repair_set_unique_complete_source");
    RepairDb db(m_root.Path(), RepairDbOpenMode::ReadWrite);
    InsertSet(db, "main", "s1");
    // The second run meets a current schema with a row in it; the count of 1 below shows that it
    // does not rebuild.
    RepairDbSchema::Ensure(DbPath());
    EXPECT_EQ(Sql("SELECT count(*) FROM RepairSet;"), "1");
    EXPECT_TRUE(RepairDbSchema::IsCurrentExisting(DbPath()));
}

TEST_F(RepairDbTest, OlderVersionsAreRebuiltAndNewerOnesRefusedUntouched) {
    // sqlite3 creates a missing file but not a missing directory.
    test::RunShell("mkdir -p '" + KavelPaths::GetRepairRoot(m_root.Path()) + "'");
    // A file made this way has user_version 0, SQLite's default, and so counts as older than
    // version 1.
    Sql("CREATE TABLE RepairTape(x); CREATE TABLE RepairRow(y); CREATE TABLE RepairSet(z); INSERT INTO RepairSet VALUES(1);");
    EXPECT_FALSE(RepairDbSchema::IsCurrentExisting(DbPath()));
    // The checking calls only report an old version; it is Ensure that rebuilds.
    EXPECT_EQ(MessageOfCall([&] { RepairDbSchema::RequireCurrentExisting(DbPath()); }),
              "Repair DB schema version is not supported: " + DbPath());
    RepairDbSchema::Ensure(DbPath());
    EXPECT_EQ(Sql("SELECT count(*) FROM sqlite_master WHERE name IN ('RepairTape','RepairRow');"), "0");
    // RepairSet exists in the old and the new layout, so the lost row shows that the old table was
    // replaced and not kept under its name.
    EXPECT_EQ(Sql("SELECT count(*) FROM RepairSet;"), "0");
    EXPECT_EQ(Sql("PRAGMA user_version;"), "1");

    // A newer program's database keeps its rows and version, also through Ensure.
    RepairDb db(m_root.Path(), RepairDbOpenMode::ReadWrite);
    InsertSet(db, "main", "s1");
    // Only the number makes this database newer, since its tables are the ones Ensure has just
    // created. The refusal therefore rests on the version and not on the look of the tables.
    Sql("PRAGMA user_version=2;");
    for (auto call : std::vector<std::function<void()>>{
             [&] { RepairDbSchema::Ensure(DbPath()); },
             [&] { RepairDb(m_root.Path(), RepairDbOpenMode::ReadOnly); },
         }) {
        EXPECT_EQ(MessageOfCall(call), "Repair DB schema version is not supported: " + DbPath());
    }
    EXPECT_EQ(Sql("PRAGMA user_version;"), "2");
    EXPECT_EQ(Sql("SELECT count(*) FROM RepairSet;"), "1");
}

TEST_F(RepairDbTest, MissingDatabaseAndBadArguments) {
    EXPECT_FALSE(RepairDb::Exists(m_root.Path()));
    EXPECT_FALSE(RepairDbSchema::IsCurrentExisting(DbPath()));
    // The exception is caught by hand because the file name it carries is checked besides its
    // message.
    try {
        RepairDb(m_root.Path(), RepairDbOpenMode::ReadOnly);
        FAIL();
    } catch (const FileNotFoundError& e) {
        EXPECT_STREQ(e.what(), "Repair DB not found.");
        EXPECT_EQ(e.FileName(), DbPath());
    }
    EXPECT_EQ(MessageOfCall([] { RepairDb(" ", RepairDbOpenMode::ReadWriteCreate); }),
              "Workspace root must not be null or empty.");
    EXPECT_EQ(MessageOfCall([] { RepairDbSchema::Ensure(""); }),
              "Repair DB path must not be null or empty.");
    // Neither the constructor in create mode nor a write of zero run logs makes a file, so a run
    // with nothing to log leaves no database behind.
    RepairDb(m_root.Path(), RepairDbOpenMode::ReadWriteCreate).InsertRunLogsAtomic({});
    EXPECT_FALSE(RepairDb::Exists(m_root.Path()));
}

TEST_F(RepairDbTest, SetGroupLinkAndCompleteRoundTrip) {
    auto db = Db();
    // The fingerprint goes in as lower-case text and is found and returned below as upper case,
    // because hex text of either case stands for the same bytes.
    const std::int64_t setId = InsertSet(db, "main", "s1", std::string(64, 'a'));
    const auto group = Group({Hash('1'), std::string(64, 'b')});
    const std::int64_t groupId = db.InsertRdpGroupComplete(group, Shards('5'), 0);
    db.LinkRepairSetGroupWithChunks(setId, groupId, group.Members);

    // Building sets are not found; completing copies the totals.
    EXPECT_FALSE(db.FindLatestCompleteRepairSet("main", "s1"));
    RdpRepairPlan plan;
    // 7 does not fit the shards, which are 10 bytes each, so reading it back from the set shows
    // that completion takes the plan's figure and does not work one out from the rows.
    plan.RepairShardBytes = 7;
    plan.GroupCount = 1;
    plan.DataShardCount = 2;
    plan.ParityShardCount = 2;
    db.CompleteRdpRepairSet(setId, plan, 0);
    const auto set = db.FindCompleteRepairSetByFingerprint("main", "s1", std::string(64, 'A'));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->SourceFingerprint, std::string(64, 'A'));
    EXPECT_EQ(set->Status, "complete");
    EXPECT_EQ(set->RepairShardBytes, 7);
    // The time 0 passed to both calls is the first instant of year 1, written with seven digits of
    // fractions.
    EXPECT_EQ(set->CreatedAt, "0001-01-01T00:00:00.0000000Z");
    EXPECT_EQ(set->CompletedAt, "0001-01-01T00:00:00.0000000Z");
    EXPECT_EQ(set->StrategyId, "snapshot_local_repair_v1");
    EXPECT_EQ(set->AlgorithmId, "snapshot_local_rdp_repair_v1");
    EXPECT_FALSE(db.FindCompleteRepairSetByFingerprint("main", "s1", Hash('0')));
    // The space is matched with its letter case, unlike the hex text of a fingerprint.
    EXPECT_FALSE(db.FindLatestCompleteRepairSet("Main", "s1"));

    const auto stored = db.GetRdpGroupById(groupId);
    ASSERT_TRUE(stored);
    // The database holds the digest of the group key, not its text, so the expected value has to
    // be digested in the same way.
    const auto key = RepairDbHashCodec::GroupKeyToBlob(group.GroupKey);
    EXPECT_EQ(stored->GroupKey, RepairDbHashCodec::BytesToHex(key.data(), key.size()));
    EXPECT_EQ(stored->Status, "complete");
    EXPECT_EQ(stored->CodingKind, "rdp_2_2");
    const auto members = db.ListRdpGroupMembers(groupId);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[1].ChunkHash, std::string(64, 'B'));
    const auto shards = db.ListRepairShardsByGroup(groupId);
    ASSERT_EQ(shards.size(), 2u);
    EXPECT_EQ(shards[1].ShardHash, Hash('6'));
    EXPECT_EQ(db.ListRepairSetGroups(setId), (std::vector<RepairSetGroupRow>{{setId, groupId}}));
    const auto chunks = db.ListRepairSetChunks(setId);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].ChunkHash, Hash('1'));
    EXPECT_TRUE(db.FindRdpSetChunk(setId, std::string(64, 'b')));
    EXPECT_EQ(db.ListCompleteRdpGroups().size(), 1u);

    // A second complete set of the same source breaks the unique index; building ones may coexist.
    const std::int64_t second = InsertSet(db, "main", "s1", std::string(64, 'a'));
    InsertSet(db, "main", "s1", std::string(64, 'a'));
    EXPECT_THROW(db.CompleteRdpRepairSet(second, plan, 0), SqliteError);
}

TEST_F(RepairDbTest, AFailedGroupInsertLeavesNoRows) {
    auto db = Db();
    auto group = Group({Hash('1')});
    auto badShards = Shards('5');
    // The text has an even length, so its digits are what is wrong. The first shard stays valid,
    // so the failure concerns the second one alone.
    badShards[1].ShardHash = "xyz0";
    EXPECT_EQ(MessageOfCall([&] { db.InsertRdpGroupComplete(group, badShards, 0); }),
              "Hash must be hex: ShardHash");
    // The token is cancelled before the call, so the group's data is valid and cancellation is the
    // only cause of the failure.
    CancellationSource cancel;
    cancel.Cancel();
    EXPECT_THROW(db.InsertRdpGroupComplete(group, Shards('5'), 0, cancel.Token()), OperationCanceledError);
    // Counts cannot be negative, so a sum of 0 means that each table is empty.
    EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM RepairGroup) + (SELECT count(*) FROM RepairGroupMember);"), "0");
    // Group keys are unique, so this insert also shows that the two failed attempts left no key
    // behind.
    db.InsertRdpGroupComplete(group, Shards('5'), 0);
    EXPECT_THROW(db.InsertRdpGroupComplete(group, Shards('7'), 0), SqliteError);  // same key
    // Still two shards and not four: the refused group added none of its own.
    EXPECT_EQ(Sql("SELECT count(*) FROM RepairGroup; SELECT count(*) FROM RepairShard;"), "1\n2");
}

TEST_F(RepairDbTest, AKeptConnectionServesTheCallsAndStillRollsBackAFailedChange) {
    auto db = Db();
    {
        // The connection stays kept for as long as this object lives, so the block around it
        // decides when it is released. While it lives, a second request is refused and not shared.
        const auto kept = db.KeepConnectionOpen();
        EXPECT_THROW(db.KeepConnectionOpen(), InvalidOperationError);
        const auto set = InsertSet(db, "main", "s1");
        const auto group = Group({Hash('1')});
        auto badShards = Shards('5');
        badShards[1].ShardHash = "xyz0";
        EXPECT_EQ(MessageOfCall([&] { db.InsertRdpGroupComplete(group, badShards, 0); }),
                  "Hash must be hex: ShardHash");
        // The same group goes in on the same connection right after the failure. A transaction
        // left open or a key left behind by the failed call would break this one.
        const auto groupId = db.InsertRdpGroupComplete(group, Shards('5'), 0);
        db.LinkRepairSetGroupWithChunks(set, groupId, group.Members);
        RdpRepairPlan plan;
        plan.GroupCount = 1;
        db.CompleteRdpRepairSet(set, plan, 0);
        // Each change is committed while the connection stays open.
        EXPECT_EQ(Sql("SELECT count(*) FROM RepairGroup; SELECT count(*) FROM RepairShard; "
                      "SELECT status FROM RepairSet;"),
                  "1\n2\ncomplete");
    }
    // Released: the calls open their own connections again, and the connection can be kept anew.
    EXPECT_EQ(db.ListRepairSetSummaries("").size(), 1u);
    const auto again = db.KeepConnectionOpen();
    EXPECT_EQ(db.ListCompleteRdpGroups().size(), 1u);
}

TEST_F(RepairDbTest, ABatchOfGroupsIsWrittenAndLinkedWhollyOrNotAtAll) {
    auto db = Db();
    const auto set = InsertSet(db, "main", "s1");
    auto stored = Group({Hash('1')});
    const auto storedId = db.InsertRdpGroupComplete(stored, Shards('5'), 0);
    // These two fields mark the group as one already in the database: the batch links it under
    // that id and inserts nothing for it, which is why its list of shards is empty below.
    stored.Reused = true;
    stored.ExistingGroupId = storedId;
    const auto fresh = Group({Hash('2'), Hash('3')});
    auto badShards = Shards('7');
    badShards[0].ShardHash = "nothex";
    // Shard lists are matched to groups by position. The reused group comes first and is valid;
    // the bad hash belongs to the second group.
    EXPECT_EQ(MessageOfCall([&] { db.InsertAndLinkRdpGroups(set, {&stored, &fresh}, {{}, badShards}, 0); }),
              "Hash must be hex: ShardHash");
    // The one group is the one stored beforehand. Zero links means that even the link of the valid
    // first group was undone.
    EXPECT_EQ(Sql("SELECT count(*) FROM RepairGroup; SELECT count(*) FROM RepairSetGroup;"), "1\n0");

    // Ids come back in the order of the groups given, with the existing id for a reused group.
    const auto ids = db.InsertAndLinkRdpGroups(set, {&stored, &fresh}, {{}, Shards('7')}, 0);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], storedId);
    EXPECT_EQ(db.ListRepairSetGroups(set), (std::vector<RepairSetGroupRow>{{set, storedId}, {set, ids[1]}}));
    EXPECT_EQ(db.FindRdpSetChunk(set, Hash('3'))->GroupId, ids[1]);
    EXPECT_EQ(db.ListRepairShardsByGroup(ids[1]).size(), 2u);
}

TEST_F(RepairDbTest, LinkingIsIdempotentAndMovesAChunkToItsNewGroup) {
    auto db = Db();
    const auto set = InsertSet(db, "main", "s1");
    const auto first = Group({Hash('1'), Hash('2')});
    // Chunk 2 is in both groups, which sets up the move below. The groups have different members
    // and so different keys, and both can be stored.
    const auto second = Group({Hash('2')});
    const auto firstId = db.InsertRdpGroupComplete(first, Shards('5'), 0);
    const auto secondId = db.InsertRdpGroupComplete(second, Shards('7'), 0);
    db.LinkRepairSetGroupWithChunks(set, firstId, first.Members);
    db.LinkRepairSetGroupWithChunks(set, firstId, first.Members);
    EXPECT_EQ(db.ListRepairSetGroups(set).size(), 1u);
    db.LinkRepairSetGroupWithChunks(set, secondId, second.Members);
    EXPECT_EQ(db.FindRdpSetChunk(set, Hash('2'))->GroupId, secondId);
    // Within a set a chunk has one row: chunk 1 still points to the first group and chunk 2 now to
    // the second, so there are two rows and not three.
    EXPECT_EQ(db.ListRepairSetChunks(set).size(), 2u);
    // Only virtual zero members: the link is written, no chunk row.
    auto zeros = first.Members;
    // A virtual zero member has no hash, so there is no chunk that a row could name.
    for (auto& m : zeros) m = {m.MemberIndex, std::nullopt, 0, 0, true};
    const auto other = InsertSet(db, "main", "s2");
    db.LinkRepairSetGroupWithChunks(other, firstId, zeros);
    EXPECT_EQ(db.ListRepairSetGroups(other).size(), 1u);
    EXPECT_TRUE(db.ListRepairSetChunks(other).empty());
    // Set 999 does not exist, and the link is refused instead of being written for a missing set.
    EXPECT_THROW(db.LinkRepairSetGroupWithChunks(999, firstId, first.Members), SqliteError);
}

TEST_F(RepairDbTest, DeletesCascadeAndTheLastSetEmptiesEverything) {
    auto db = Db();
    const auto a = InsertSet(db, "main", "s1");
    const auto b = InsertSet(db, "main", "s2");
    const auto group = Group({Hash('1')});
    const auto groupId = db.InsertRdpGroupComplete(group, Shards('5'), 0);
    db.LinkRepairSetGroupWithChunks(a, groupId, group.Members);
    db.LinkRepairSetGroupWithChunks(b, groupId, group.Members);
    // The blank reason is stored as NULL, as the next check shows.
    db.InsertRunLogsAtomic({{a, "s1", Hash('1'), 100, "missing", "repaired", " ", 0}});
    EXPECT_EQ(Sql("SELECT reason IS NULL FROM RepairRunLog;"), "1");

    // Set b is listed twice and 999 exists nowhere, yet the first figure is 1: it counts sets
    // really deleted.
    EXPECT_EQ(db.DeleteRepairSetsAndGroupsAtomic({b, b, 999}, {}, true), (RepairDeleteResult{1, 0, false}));
    EXPECT_EQ(db.ListRepairSetChunks(b).size(), 0u);
    // The group was made from one chunk but has two member rows.
    EXPECT_EQ(db.ListRdpGroupMembers(groupId).size(), 2u);  // the group stays for set a

    // No group id is passed, yet the group goes too, because a was the last set. The second figure
    // stays 0 all the same, so it does not count what that emptying removes.
    EXPECT_EQ(db.DeleteRepairPrepareArtifacts(a, {}), (RepairDeleteResult{1, 0, true}));
    // sqlite_sequence holds the highest id given out so far. With its rows gone, ids start again
    // at 1, as the two inserts below show; otherwise the next set would get 3.
    EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM RepairGroup) + (SELECT count(*) FROM RepairShard) + "
                  "(SELECT count(*) FROM RepairRunLog) + (SELECT count(*) FROM sqlite_sequence);"),
              "0");
    EXPECT_EQ(InsertSet(db, "main", "s3"), 1);
    EXPECT_EQ(db.InsertRdpGroupComplete(group, Shards('5'), 0), 1);
}

// Ids follow the inserts: work/s1 is 1, main/s1 is 2 and the two sets of main/s2 are 3 and 4. The
// expected 3, 4, 2, 1 puts main before work and s2 before s1. The creation times are all 0 and so
// decide nothing.
TEST_F(RepairDbTest, SummariesAreOrderedBySpaceThenNewestSnapshot) {
    auto db = Db();
    InsertSet(db, "work", "s1");
    InsertSet(db, "main", "s1");
    InsertSet(db, "main", "s2");
    InsertSet(db, "main", "s2", Hash('E'));
    auto ids = [](const std::vector<RepairSetSummary>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r.Id);
        return out;
    };
    EXPECT_EQ(ids(db.ListRepairSetSummaries("")), (std::vector<std::int64_t>{3, 4, 2, 1}));
    // A blank space name lists every space, as an empty one does.
    EXPECT_EQ(ids(db.ListRepairSetSummaries(" ")), (std::vector<std::int64_t>{3, 4, 2, 1}));
    EXPECT_EQ(ids(db.ListRepairSetSummaries("work")), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(db.ListRepairSetSummaries("main")[0].Status, "building");
}

// One damaged index of each kind, as one bad page leaves it: the reads of a table's own rows give
// what they gave before; the reads through the damaged index refuse, or, for a repair run, read
// the table's rows; a change SQLite makes through it refuses and changes nothing, but a delete
// gets through damaged indexes of RepairSet (nothing is read through them) and leaves them whole.
TEST_F(RepairDbTest, ADamagedIndexNeverDecidesAReadOrAChange) {
    {
        auto db = Db();
        RdpRepairPlan plan;
        const auto first = Group({Hash('1'), Hash('2')});
        const auto second = Group({Hash('3')});
        // The ids are 1 and 2 for the groups, and likewise 1 for main and 2 for work. The reads
        // and the UPDATE texts below use these numbers, so the order of the inserts must stay.
        const auto g1 = db.InsertRdpGroupComplete(first, Shards('5'), 0);
        const auto g2 = db.InsertRdpGroupComplete(second, Shards('7'), 0);
        const auto main = InsertSet(db, "main", "s1");
        db.LinkRepairSetGroupWithChunks(main, g1, first.Members);
        db.CompleteRdpRepairSet(main, plan, 0);
        const auto work = InsertSet(db, "work", "s2");
        db.LinkRepairSetGroupWithChunks(work, g2, second.Members);
        db.LinkRepairSetGroupWithChunks(work, g1, first.Members);
        db.CompleteRdpRepairSet(work, plan, 0);
    }
    // Recent pages may still be in the write-ahead log, and a plain read of the main file would
    // miss them. Truncating the log also leaves no old pages that could be applied over the copies
    // written back below.
    Sql("PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string whole = test::ReadFile(DbPath());

    // Joins one member of each row into text such as "1 2 ", so reads with different row types can
    // be compared as strings, order included.
    const auto ids = [](const auto& rows, auto member) {
        std::string text;
        for (const auto& row : rows) text += std::to_string(row.*member) + " ";
        return text;
    };
    struct Read {
        const char* name;
        const char* indexedTable;  // the table whose indexes it finds rows through, or none
        std::function<std::string(const RepairDb&)> run;
    };
    const std::vector<Read> reads = {
        {"FindLatestCompleteRepairSet", "",
         [](const RepairDb& db) {
             const auto set = db.FindLatestCompleteRepairSet("main", "s1");
             return set ? std::to_string(set->Id) : "none";
         }},
        {"FindCompleteRepairSetByFingerprint", "",
         [](const RepairDb& db) {
             const auto set = db.FindCompleteRepairSetByFingerprint("work", "s2", Hash('F'));
             return set ? std::to_string(set->Id) : "none";
         }},
        {"ListRepairSetSummaries", "",
         [&](const RepairDb& db) {
             // One text covers the list of one space and the list of all, with the slash between
             // them.
             return ids(db.ListRepairSetSummaries("main"), &RepairSetSummary::Id) + "/ " +
                    ids(db.ListRepairSetSummaries(""), &RepairSetSummary::Id);
         }},
        {"ListCompleteRdpGroups", "", [&](const RepairDb& db) { return ids(db.ListCompleteRdpGroups(), &RepairGroupRdpRow::Id); }},
        {"GetRdpGroupById", "",
         [](const RepairDb& db) {
             const auto group = db.GetRdpGroupById(2);
             return group ? group->GroupKey : "none";
         }},
        {"ListAllRdpGroupIds", "",
         [](const RepairDb& db) {
             std::string text;
             for (auto id : db.ListAllRdpGroupIds()) text += std::to_string(id) + " ";
             return text;
         }},
        {"ListRepairSetChunks", "",
         [](const RepairDb& db) {
             std::string text;
             // Each chunk gives its first hash digit and its group id, so chunk 3 in group 2 reads
             // "32".
             for (const auto& row : db.ListRepairSetChunks(2)) text += row.ChunkHash.substr(0, 1) + std::to_string(row.GroupId);
             return text;
         }},
        {"ListRdpGroupMembers", "RepairGroupMember",
         [&](const RepairDb& db) { return ids(db.ListRdpGroupMembers(1), &RepairGroupMemberRow::Id); }},
        {"ListRepairShardsByGroup", "RepairShard",
         [&](const RepairDb& db) { return ids(db.ListRepairShardsByGroup(1), &RepairShardRow::Id); }},
        {"ListRepairSetGroups", "RepairSetGroup",
         [&](const RepairDb& db) { return ids(db.ListRepairSetGroups(1), &RepairSetGroupRow::GroupId); }},
        {"FindRdpSetChunk", "RepairSetChunk",
         [](const RepairDb& db) {
             const auto chunk = db.FindRdpSetChunk(1, Hash('2'));
             return chunk ? std::to_string(chunk->MemberIndex) : "none";
         }},
    };
    // A read's result, or "error: " and the message of what it threw.
    const auto outcome = [](const Read& read, const RepairDb& db) {
        try {
            return read.run(db);
        } catch (const std::exception& error) {
            return "error: " + std::string(error.what());
        }
    };
    // Taken from the undamaged file, so this must stay ahead of the first DamageIndex call.
    std::vector<std::string> expected;
    {
        const RepairDb db(m_root.Path(), RepairDbOpenMode::ReadOnly);
        for (const auto& read : reads) expected.push_back(outcome(read, db));
    }

    struct Case {
        const char* index;
        std::string table;
        std::string sql;  // on a copy whose index pages are written back
    };
    // Each UPDATE changes a column its index covers, so the index disagrees with the table once
    // its pages are put back. For RepairShard the index files the shards of group 1 under 99: a
    // lookup of group 1 through it would find none, though the table has two.
    const Case cases[] = {
        {"idx_repair_set_source_snapshot", "RepairSet", "UPDATE RepairSet SET space = 'zzz' WHERE space = 'main';"},
        {"idx_repair_set_unique_complete_source", "RepairSet", "UPDATE RepairSet SET space = 'zzz' WHERE id = 2;"},
        {"sqlite_autoindex_RepairGroup_1", "RepairGroup", "UPDATE RepairGroup SET group_key = X'00' WHERE id = 1;"},
        {"sqlite_autoindex_RepairGroupMember_1", "RepairGroupMember",
         "UPDATE RepairGroupMember SET group_id = 99 WHERE group_id = 1;"},
        {"sqlite_autoindex_RepairShard_1", "RepairShard", "UPDATE RepairShard SET group_id = 99 WHERE group_id = 1;"},
        {"sqlite_autoindex_RepairSetGroup_1", "RepairSetGroup",
         "UPDATE RepairSetGroup SET repair_set_id = 99 WHERE repair_set_id = 1;"},
        {"sqlite_autoindex_RepairSetChunk_1", "RepairSetChunk",
         "UPDATE RepairSetChunk SET repair_set_id = 99 WHERE repair_set_id = 1;"},
    };
    // Only this start of the message is compared; what follows the bracket is left open.
    const std::string damaged = "The repair database is damaged (";
    // NOT INDEXED makes SQLite scan the table itself. A plain count could be answered from the
    // damaged index and say nothing about the rows.
    const std::string rows = "SELECT (SELECT group_concat(id || space) FROM RepairSet NOT INDEXED) || '/' || "
                             "(SELECT count(*) FROM RepairSetChunk NOT INDEXED) || '/' || "
                             "(SELECT count(*) FROM RepairGroupMember NOT INDEXED);";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Every case starts again from the undamaged bytes, which also undoes the delete of an
        // earlier case. The connections below live in an inner block so that they are closed
        // before this overwrites the file.
        test::WriteFile(DbPath(), whole);
        test::DamageIndex(DbPath(), c.index, c.sql);
        // quick_check does not compare index entries with table rows, while integrity_check does.
        // The pair shows that the pages are well formed and only their content disagrees; without
        // such damage the rest of the case would prove nothing, so it stops here.
        ASSERT_EQ(Sql("PRAGMA quick_check;"), "ok");
        ASSERT_NE(Sql("PRAGMA integrity_check;"), "ok");
        const std::string before = Sql(rows);
        {
            const RepairDb refuse(m_root.Path(), RepairDbOpenMode::ReadWrite);
            const RepairDb readTable(m_root.Path(), RepairDbOpenMode::ReadOnly, RepairDbIndexDamage::ReadTable);
            for (std::size_t i = 0; i < reads.size(); ++i) {
                SCOPED_TRACE(reads[i].name);
                const auto refused = outcome(reads[i], refuse);
                if (c.table == reads[i].indexedTable) {
                    EXPECT_TRUE(refused.starts_with("error: " + damaged)) << refused;
                } else {
                    EXPECT_EQ(refused, expected[i]);
                }
                // With ReadTable every read must give the undamaged result, also those that the
                // other connection refuses.
                EXPECT_EQ(outcome(reads[i], readTable), expected[i]);
            }
            // Changes through the damaged index refuse, before a set is begun or a row deleted.
            const bool setIndex = c.table == "RepairSet";
            // The expected value turns with the case: the delete must refuse for the indexes of
            // the other tables and must go through for the two of RepairSet.
            EXPECT_EQ(MessageOfCall([&] { refuse.DeleteRepairSetsAndGroupsAtomic({2}, {2}, true); }).starts_with(damaged),
                      !setIndex);
            if (!setIndex) {
                // Beginning a set adds a row to RepairSet, whose indexes are whole in these cases,
                // and is refused all the same.
                EXPECT_TRUE(MessageOfCall([&] { InsertSet(refuse, "main", "s3"); }).starts_with(damaged));
                EXPECT_EQ(Sql(rows), before);
                continue;
            }
        }
        // Before the delete the text is "1main,2work/5/4". Set 2 takes its three chunk rows along
        // and group 2 its two members, which leaves set 1 with two chunks and group 1 with two
        // members.
        EXPECT_EQ(Sql(rows), "1main/2/2");
        EXPECT_EQ(Sql("PRAGMA integrity_check;"), "ok");
    }
}

} // namespace
} // namespace kavel
