// Rebuilding one compressed chunk object from its group, over real chunk files, parity shard files
// and a hand-written repair.db.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Repair/RepairReconstructionService.h"
#include "tests/core/Features/Repair/RepairTestSupport.h"

namespace kavel {
namespace {

// Three chunks protected by one rdp_4_2 group (the fourth slot a virtual zero) in set 1.
class RepairReconstructionTest : public ::testing::Test {
public:
    // Besides running before each test, this is called again inside the loops to start every case
    // from undamaged data, so it has to undo whatever an earlier call left in the members.
    void SetUp() override {
        // The connection is closed first, because replacing m_root on the next line removes the
        // old folder with the database in it.
        m_db = {};
        m_root = std::make_unique<test::TempDir>();
        m_ids.clear();
        m_lengths.clear();
        m_paths.clear();
        m_objects.clear();
        test::RepairTestChunkStore chunks(KavelPaths::GetCasStoreRoot(Root()));
        // The raw sizes are 5005, 913 and 5 bytes. Members of unequal size make the group pad the
        // shorter objects, and the rebuilt object must be cut back to its own length.
        const std::string raws[] = {std::string(5000, 'a') + "first", "second chunk " + std::string(900, 'b'),
                                    "third"};
        for (const auto& raw : raws) {
            m_ids.push_back(chunks.Put(raw));
            m_lengths.push_back(static_cast<std::int32_t>(raw.size()));
            m_paths.push_back(chunks.PathOf(m_ids.back()));
            // The compressed bytes are kept as they were before any damage; a rebuilt object has
            // to equal them exactly.
            m_objects.push_back(test::ReadFile(m_paths.back()));
        }
        m_db = test::CreateRepairDbForTest(Root());
        m_setId = test::AddRepairSetForTest(m_db, "main", "s1");
        m_groupId = test::AddProtectedGroupForTest(Root(), m_db, m_setId, m_ids, m_lengths);
    }

    std::string ShardPath(int index) {
        // Index 0 is the P shard and index 1 the Q shard. The row must exist, as the result is
        // dereferenced without a check.
        auto hash = m_db.QueryText("SELECT hex(shard_hash) FROM RepairShard WHERE shard_index = " +
                                   std::to_string(index) + ";");
        return KavelPaths::GetRepairShardPath(Root(), *hash);
    }

    // Rebuilds chunk 0 with the given ids counted as damaged.
    std::string Rebuild(std::set<std::string> damaged, RepairSetChunkRow target = {}) {
        // A target without a hash stands for the default: chunk 0 as member 0 of the group.
        if (target.ChunkHash.empty()) target = {m_setId, m_ids[0], m_groupId, 0};
        // A fresh read-only connection for each call, which sees what the test has just changed
        // through m_db.
        RepairDb db(Root(), RepairDbOpenMode::ReadOnly);
        RepairReconstructionService service(Root(), db);
        // Only the id is set, which is what the target row's set is compared with.
        RepairSetRow set;
        set.Id = m_setId;
        auto bytes = service.ReconstructCompressedObject(set, target, damaged);
        return {bytes.begin(), bytes.end()};
    }

    const std::string& Root() const { return m_root->Path(); }

    // Declared before m_db, so it is destroyed after it: the database is closed before its folder
    // is removed.
    std::unique_ptr<test::TempDir> m_root;
    SqliteConnection m_db;
    // These four vectors are indexed alike, by chunk number 0 to 2.
    std::vector<std::string> m_ids;
    std::vector<std::int32_t> m_lengths;
    std::vector<std::string> m_paths;
    std::vector<std::string> m_objects;
    std::int64_t m_setId = 0;
    std::int64_t m_groupId = 0;
};

TEST_F(RepairReconstructionTest, RebuildsFromWhatIsLeftOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::function<void(RepairReconstructionTest&)> damage;  // beyond removing chunk 0
        std::string expectedError;                             // empty: rebuilt exactly
    };
    // An rdp_4_2 group can do without two shards, data and parity counted together. Chunk 0 is
    // gone in every case, so one further loss must still be rebuilt and two further losses must be
    // refused.
    const Case cases[] = {
        {"only the target", [](auto&) {}, ""},
        {"target and a second member",
         [](auto& t) { posix::RemoveFile(t.m_paths[1]); }, ""},
        {"a parity shard row not complete",
         [](auto& t) { t.m_db.Execute("UPDATE RepairShard SET status = 'building' WHERE shard_index = 0;"); }, ""},
        {"a corrupt P of the right length (rebuilt from Q)",
         [](auto& t) {
             // Flipping bits keeps the length, so the size of the file does not give the damage
             // away. The shard has to be recognised by its content and left out, or the result
             // would be wrong.
             std::string bytes = test::ReadFile(t.ShardPath(0));
             bytes[0] = static_cast<char>(bytes[0] ^ 0x5a);
             test::WriteFile(t.ShardPath(0), bytes);
         },
         ""},
        {"only shard row 0", [](auto& t) { t.m_db.Execute("DELETE FROM RepairShard WHERE shard_index = 1;"); }, ""},
        {"a member file and a parity shard missing",
         [](auto& t) {
             // Chunks 0 and 1 make data=2 and Q makes parity=1: three shards absent against a
             // capacity of two.
             posix::RemoveFile(t.m_paths[1]);
             posix::RemoveFile(t.ShardPath(1));
         },
         "RDP group 1 has too many missing shards: data=2, parity=1, capacity=2."},
        {"a member one byte longer than recorded and a parity shard missing",
         [](auto& t) {
             // The extra byte makes the file disagree with its recorded length, so chunk 2 counts
             // as absent just like a missing file and brings the total to three.
             test::WriteFile(t.m_paths[2], t.m_objects[2] + "x");
             posix::RemoveFile(t.ShardPath(0));
         },
         "RDP group 1 has too many missing shards: data=2, parity=1, capacity=2."},
        {"a member altered at its recorded length",
         [](auto& t) {
             // Changing the last byte leaves the length as recorded, so a length check cannot
             // notice it. The call must then end in an error instead of returning wrong bytes.
             std::string bytes = t.m_objects[2];
             bytes.back() = static_cast<char>(bytes.back() ^ 1);
             test::WriteFile(t.m_paths[2], bytes);
         },
         "compressed CAS object"},
    };
    for (const auto& c : cases) {
        // Each case gets new files and rows, so its damage does not reach the next one.
        SetUp();
        posix::RemoveFile(m_paths[0]);
        c.damage(*this);
        std::string rebuilt;
        // MessageOfCall yields "(no error)" when nothing was thrown, which lets successes and
        // failures share one loop.
        const std::string message = test::MessageOfCall([&] { rebuilt = Rebuild({m_ids[0]}); });
        if (c.expectedError.empty()) {
            EXPECT_EQ(message, "(no error)") << c.name;
            EXPECT_EQ(rebuilt, m_objects[0]) << c.name;
        } else {
            // Only the beginning is compared, because the text can go on with details that the
            // case does not fix.
            EXPECT_EQ(message.substr(0, c.expectedError.size()), c.expectedError) << c.name;
        }
    }
}

TEST_F(RepairReconstructionTest, DamagedIdsAreNeverReadAndStrictMetadataFailsWithExactTexts) {
    // The target's file is intact, but listed as damaged it is not used: the group rebuilds it.
    EXPECT_EQ(Rebuild({m_ids[0], m_ids[1]}), m_objects[0]);

    struct Case {
        const char* name;
        std::string sql;         // applied to repair.db before the call
        RepairSetChunkRow target;
        std::string expected;
    };
    // The row of chunk 0 in the given set and group, at the given member index.
    const auto row = [&](std::int64_t set, std::int64_t group, std::int32_t member) {
        // The hash stays that of chunk 0 whatever the other values are. Pointing the row at member
        // 1 or at the virtual member 3 therefore makes it contradict the group.
        return RepairSetChunkRow{set, m_ids[0], group, member};
    };
    const RepairSetChunkRow good = row(m_setId, m_groupId, 0);
    // Each case breaks one rule, either in the rows or in the target. Where the segment and shard
    // size are raised together their ratio is kept, so it takes a comparison with the members'
    // lengths to expose them.
    const Case cases[] = {
        {"another set", "", row(m_setId + 1, m_groupId, 0),
         "RepairSetChunk does not belong to the selected RepairSet."},
        {"no group", "", row(m_setId, 99, 0), "RepairGroup 99 was not found."},
        {"group building", "UPDATE RepairGroup SET status = 'building';", good, "RepairGroup 1 is not complete."},
        {"kind and slots disagree", "UPDATE RepairGroup SET coding_kind = 'rdp_6_2';", good,
         "RepairGroup 1 coding metadata does not match rdp_6_2."},
        {"a member row gone", "DELETE FROM RepairGroupMember WHERE member_index = 3;", good,
         "RepairGroup 1 has 3 members; expected 4."},
        {"member index out of range", "UPDATE RepairGroupMember SET member_index = 7 WHERE member_index = 3;", good,
         "RepairGroup 1 has out-of-range member index 7."},
        {"target index out of range", "", row(m_setId, m_groupId, 4),
         "RepairSetChunk member index is out of range: 4."},
        {"target is another chunk", "", row(m_setId, m_groupId, 1),
         "RepairSetChunk does not match its RepairGroupMember."},
        {"target is a virtual zero", "", row(m_setId, m_groupId, 3),
         "RepairSetChunk does not match its RepairGroupMember."},
        {"parity index out of range", "UPDATE RepairShard SET shard_index = 2 WHERE shard_index = 1;", good,
         "RepairGroup 1 has out-of-range parity shard index 2."},
        {"negative compressed length", "UPDATE RepairGroupMember SET compressed_length = -1 WHERE member_index = 0;",
         good, "RepairGroup 1 has a shard size that its rows or files contradict (member 0 of -1 bytes, shard size "},
        // A shard size no member needs is never allocated for: the run would hold it once per member.
        {"shard size of 2^31 - 1", "UPDATE RepairGroup SET shard_size = 2147483647;", good,
         "RepairGroup 1 has a shard size that its rows or files contradict (shard size 2147483647, segment size "},
        {"shard and segment size far above the members",
         "UPDATE RepairGroup SET segment_size = 100000000, shard_size = 100000000 * (shard_size / segment_size);",
         good, "RepairGroup 1 has a shard size that its rows or files contradict (shard size "},
        {"a member longer than the shard size",
         "UPDATE RepairGroupMember SET compressed_length = 1000000 WHERE member_index = 1;", good,
         "RepairGroup 1 has a shard size that its rows or files contradict (member 1 of 1000000 bytes, shard size "},
        {"real member without hash", "UPDATE RepairGroupMember SET chunk_hash = NULL WHERE member_index = 2;", good,
         "Non-virtual RDP member has no chunk hash."},
    };
    for (const auto& c : cases) {
        // The targets above were built from the first SetUp. They stay valid because a new
        // database numbers its set and group the same way and equal content gives equal chunk ids.
        SetUp();
        if (!c.sql.empty()) m_db.Execute(c.sql);
        // No file is damaged here, so the errors come from the rows and the target alone.
        const std::string message = test::MessageOfCall([&] { Rebuild({m_ids[0]}, c.target); });
        EXPECT_EQ(message.substr(0, c.expected.size()), c.expected) << c.name;
    }
}

TEST_F(RepairReconstructionTest, ParityShardFilesOfAnotherSizeThanTheGroupsContradictItsRows) {
    posix::RemoveFile(m_paths[0]);
    // Both parity files one byte longer: the rows are not those of these files.
    for (int index : {0, 1}) test::WriteFile(ShardPath(index), test::ReadFile(ShardPath(index)) + "x");
    // If one file had the right size, the other would be taken as damaged. With neither matching,
    // the recorded shard size itself is in doubt, and the rebuild is refused.
    const std::string expected = "RepairGroup 1 has a shard size that its rows or files contradict (no parity";
    EXPECT_EQ(test::MessageOfCall([&] { Rebuild({m_ids[0]}); }).substr(0, expected.size()), expected);
    // One of them restored to its size: the other is a damaged shard to rebuild without.
    SetUp();
    posix::RemoveFile(m_paths[0]);
    test::WriteFile(ShardPath(1), test::ReadFile(ShardPath(1)) + "x");
    // Chunk 0 and the overlong Q are absent, two in all, which is still within the capacity.
    EXPECT_EQ(Rebuild({m_ids[0]}), m_objects[0]);
}

TEST(RepairReconstructionHelpersTest, PadAndTruncate) {
    using S = RepairReconstructionService;
    // Padding adds zeros at the end up to the shard size.
    EXPECT_EQ(S::Pad({1, 2}, 4), (std::vector<std::uint8_t>{1, 2, 0, 0}));
    // An object longer than the shard is refused rather than cut, since cutting would lose data.
    EXPECT_EQ(test::MessageOfCall([] { S::Pad({1, 2, 3}, 2); }),
              "Compressed object exceeds RDP shard size: actual=3, shard=2.");
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(S::Truncate(bytes, 2), (std::vector<std::uint8_t>{1, 2}));
    // Truncating can only shorten: three recovered bytes cannot yield four.
    EXPECT_EQ(test::MessageOfCall([&] { S::Truncate(bytes, 4); }),
              "Recovered compressed object is shorter than expected: actual=3, expected=4.");
    // This length is 2^31, one more than a signed 32-bit integer holds. It is refused for that
    // reason, before it is compared with the three bytes present.
    EXPECT_EQ(test::MessageOfCall([&] { S::Truncate(bytes, 2147483648LL); }),
              "Unsupported recovered compressed object length: 2147483648.");
    test::TempDir root;
    // A real database is opened so that the blank root is the only thing left to object to.
    RepairDb db(root.Path(), RepairDbOpenMode::ReadWriteCreate);
    EXPECT_EQ(test::MessageOfCall([&] { RepairReconstructionService(" ", db); }),
              "Workspace root must not be null or empty.");
}

} // namespace
} // namespace kavel
