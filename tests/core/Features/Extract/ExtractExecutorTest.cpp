// The extract executor: files rebuilt from chunks, and containment below the output root.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Extract/ExtractExecutor.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

// The callers (pipeline, service, restore) create the output root; the executor works below it.
class ExtractExecutorTest : public ::testing::Test {
protected:
    void SetUp() override { posix::MakeDirectories(m_out); }
    std::string Store(const std::string& bytes) {
        auto span = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        auto id = m_store->StoreChunk(span).Ref.ChunkId;
        m_lengths[id] = static_cast<std::int64_t>(bytes.size());
        return id;
    }
    // A file of the chunks, as long as they are (or of bytes bytes when given).
    CompactManifestFile File(const std::string& path, std::vector<std::string> chunks,
                             std::optional<std::int64_t> bytes = std::nullopt) {
        std::int64_t sum = 0;
        for (const auto& id : chunks) sum += m_lengths[id];
        return CompactManifestFile{path, bytes.value_or(sum), "H",
                                   std::make_shared<const std::vector<std::string>>(std::move(chunks))};
    }

    std::map<std::string, std::int64_t> m_lengths;

    TempDir m_dir;
    std::shared_ptr<ZstdCasChunkStore> m_store = std::make_shared<ZstdCasChunkStore>(m_dir / "cas", 1);
    std::string m_out = m_dir / "out";
    ExtractExecutor m_executor{m_store, true};
};

TEST_F(ExtractExecutorTest, WritesChunksInOrderIntoNestedFolders) {
    const auto a = Store("hello ");
    const auto b = Store("world");
    m_executor.ExecuteOneFile(File("x/y/z.txt", {a, b, a}), m_out);
    m_executor.ExecuteOneFile(File("empty", {}), m_out);
    EXPECT_EQ(ReadFile(m_out + "/x/y/z.txt"), "hello worldhello ");
    EXPECT_EQ(ReadFile(m_out + "/empty"), "");
    // Case-sensitive snapshots never overwrite.
    EXPECT_THROW(m_executor.ExecuteOneFile(File("empty", {a}), m_out), IoError);

    BoundedQueue<ManifestContentChunkRow> ids(2);
    std::jthread feeder([&] {
        for (int i = 0; i < 5; ++i) ids.Push(ManifestContentChunkRow{i, i % 2 ? a : b, i % 2 ? 6 : 5});
        ids.Close();
    });
    m_executor.ExecuteOneHugeFile("huge.bin", 27, ids, m_out);
    EXPECT_EQ(ReadFile(m_out + "/huge.bin"), "worldhello worldhello world");
}

// A chunk list that does not hold the file's bytes (a damaged index named another content's rows,
// or lost one) fails the write as a damaged chunk does, whether it is shorter or longer.
TEST_F(ExtractExecutorTest, ChunksThatDoNotAddUpToTheFileFailItsWrite) {
    const auto a = Store("hello ");
    const auto b = Store("world");
    for (const std::int64_t bytes : {10, 12, 0}) {
        SCOPED_TRACE(bytes);
        const std::string name = "f" + std::to_string(bytes);
        EXPECT_THROW(m_executor.ExecuteOneFile(File(name, {a, b}, bytes), m_out), InvalidDataError);

        BoundedQueue<ManifestContentChunkRow> ids(4);
        ids.Push(ManifestContentChunkRow{0, a, 6});
        ids.Push(ManifestContentChunkRow{1, b, 5});
        ids.Close();
        EXPECT_THROW(m_executor.ExecuteOneHugeFile("huge" + name, bytes, ids, m_out), InvalidDataError);
    }
}

TEST_F(ExtractExecutorTest, RefusesPathsLeavingTheRootAndNeverFollowsLinks) {
    const auto a = Store("data");
    const std::vector<std::string> badPaths = {"../escape", "a/../../escape", "/abs", "a//b", "a/./b",
                                               std::string("a\0b", 3)};
    for (const auto& bad : badPaths) {
        EXPECT_THROW(m_executor.ExecuteOneFile(File(bad, {a}), m_out), InvalidDataError) << bad;
    }
    EXPECT_FALSE(Exists(m_dir / "escape"));

    // A link standing where a folder is expected is refused, for files, folders and links alike.
    TempDir outside;
    posix::CreateSymlink(outside.Path(), m_out + "/d");
    EXPECT_THROW(m_executor.ExecuteOneFile(File("d/x", {a}), m_out), IoError);
    EXPECT_THROW(m_executor.ExecuteOneDirectory("d/sub", m_out), IoError);
    EXPECT_THROW(m_executor.ExecuteOneSymlink(ManifestSymlink{"d/l", "file", "t"}, m_out), IoError);
    EXPECT_EQ(posix::ListDirectory(outside.Path()).size(), 0u);

    // A final link is never written through either.
    posix::CreateSymlink(outside / "target", m_out + "/f");
    ExtractExecutor overwriting(m_store, false);
    EXPECT_THROW(overwriting.ExecuteOneFile(File("f", {a}), m_out), IoError);
    EXPECT_FALSE(Exists(outside / "target"));

    // A backslash is part of a name.
    m_executor.ExecuteOneFile(File("a\\b", {a}), m_out);
    EXPECT_EQ(ReadFile(m_out + "/a\\b"), "data");
}

TEST_F(ExtractExecutorTest, SymlinkRefusesAnOccupiedPathIncludingADanglingLink) {
    m_executor.ExecuteOneSymlink(ManifestSymlink{"l1", "", "nowhere"}, m_out);
    EXPECT_EQ(posix::ReadLink(m_out + "/l1"), "nowhere");
    try {
        m_executor.ExecuteOneSymlink(ManifestSymlink{"l1", "file", "x"}, m_out);
        FAIL();
    } catch (const IoError& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot create symlink because the path already exists: '" + m_out + "/l1'");
    }
}

} // namespace
} // namespace kavel::test
