// Links planted below the store's fixed folders, where the chunk, tree and shard stores keep their
// two levels of fan-out folders: a command that would write through one refuses with "blocked for
// safety" (exit 5) and leaves the link's target as it was; a reader meets what lies behind it as a
// missing or damaged object and never reads outside.

#include <gtest/gtest.h>

#include "core/Common/Posix/Posix.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class StoreLinkTest : public WorkspaceFixture {
protected:
    // Moves the fan-out folder at relative (below the workspace) to m_outside/aside and puts a link
    // to the empty folder m_outside/empty in its place.
    void LinkAway(const std::string& relative) {
        posix::MakeDirectories(m_outside / "empty");
        Shell("mv " + Quote(relative) + " " + Quote(m_outside / "aside") + " && ln -s " + Quote(m_outside / "empty") +
              " " + Quote(relative));
    }
    std::string Blocked(const std::string& relative) const {
        return "Error: The path '" + m_ws / relative +
               "' is a symbolic link or not the expected kind of entry; it is blocked for safety.\n";
    }
    bool OutsideEmpty() const { return posix::ListDirectory(m_outside / "empty").empty(); }

    TempDir m_outside;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(StoreLinkTest, ALinkedChunkFanOutFolderIsNeitherWrittenNorReadThrough) {
    WriteFile(m_ws / "a.txt", "hello\n");
    SaveOk();
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    const std::string chunk = Shell("cd .kavel/store/cas && find . -name '*.zst' | cut -c3-");
    const std::string fanOut = ".kavel/store/cas/" + chunk.substr(0, 2);
    const std::string aside = m_outside / ("aside/" + chunk.substr(3));
    LinkAway(fanOut);
    const std::string asideBytes = ReadFile(aside);

    // Readers: the chunk behind the link is missing (verify) or damaged (validate, extract).
    auto r = Kavel({"verify", "@0"});
    EXPECT_EQ(r.exitCode, 6) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "\n  Missing chunks : 1\n")) << r.out;
    r = Kavel({"validate", "@0"});
    EXPECT_EQ(r.exitCode, 6) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "    - a.txt: ReadError (The path '" + m_ws / ".kavel/store/cas/" + chunk +
                                    "' is not a regular file.)\n"))
        << r.out;
    r = Kavel({"extract", "--output", m_outside / "out", "@0"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_FALSE(Exists(m_outside / "out"));

    // Writers refuse before they write through it: a save that stores a chunk there, a repair run
    // that would put the rebuilt chunk there, a collection that would delete below it.
    WriteFile(m_ws / "b.txt", "hello\n");
    r = Save();
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_TRUE(Contains(r.err, "The path '" + m_ws / fanOut + "' is a symbolic link")) << r.err;
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "1");
    r = Kavel({"repair", "run", "@0"});
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_TRUE(r.err.ends_with(Blocked(fanOut))) << r.err;
    r = Kavel({"gc"});
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_EQ(r.err, Blocked(fanOut));

    EXPECT_TRUE(OutsideEmpty());
    EXPECT_EQ(ReadFile(aside), asideBytes);
}

TEST_F(StoreLinkTest, LinkedTreeAndShardFanOutFoldersRefuseWriters) {
    WriteFile(m_ws / "a.bin", RandomBytes(3000, 1));
    WriteFile(m_ws / "b.bin", RandomBytes(3100, 2));
    SaveOk();
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);

    // A tree fan-out folder: the collection walks and deletes below it.
    posix::MakeDirectories(m_ws / ".kavel/store/trees");
    Shell("mkdir -p " + Quote(m_outside / "empty") + " && ln -s " + Quote(m_outside / "empty") +
          " .kavel/store/trees/AB");
    auto r = Kavel({"gc"});
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_EQ(r.err, Blocked(".kavel/store/trees/AB"));
    Shell("rm .kavel/store/trees/AB");

    // A shard fan-out folder: verify finds the shard missing; prepare and clear refuse to write or
    // delete through it.
    const std::string shard = Shell("cd .kavel/store/repair/shards && find . -name '*.rshard' | sort | head -n 1 | cut -c3-");
    const std::string fanOut = ".kavel/store/repair/shards/" + shard.substr(0, 5);
    LinkAway(fanOut);
    r = Kavel({"repair", "verify", "@0"});
    EXPECT_EQ(r.exitCode, 6) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "  - Repair shard missing: " + shard.substr(6, 64) + ".\n")) << r.out;
    WriteFile(m_ws / "c.bin", RandomBytes(2900, 3));
    SaveOk();
    r = Kavel({"repair", "prepare", "@0"});
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_TRUE(r.err.ends_with(Blocked(fanOut))) << r.err;
    r = Kavel({"repair", "clear", "--all-spaces", "--force"});
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_TRUE(r.err.ends_with(Blocked(fanOut))) << r.err;
    EXPECT_TRUE(Contains(Kavel({"repair", "status"}).out, "  RepairSet 1\n"));

    EXPECT_TRUE(OutsideEmpty());
}

} // namespace
} // namespace kavel::test
