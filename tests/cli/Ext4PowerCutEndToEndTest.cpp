// End-to-end tests of the power-cut support itself (tests/support/Ext4Image.h and the shim's
// KAVEL_TEST_CUT_AT): what a cut keeps and what it loses on a real ext4 file system, and a cut in
// the middle of a kavel run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "tests/support/Ext4Image.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class Ext4PowerCutEndToEndTest : public Ext4ImageTest {
protected:
    // Writes bytes to a new file at path (and flushes it when flush is set).
    static void Write(const std::string& path, const std::string& bytes, bool flush) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (flush) {
            EXPECT_EQ(::fsync(fd), 0);
        }
        ::close(fd);
    }

};

// A file written and flushed comes back whole; one renamed onto a free name without a flush comes
// back empty or not at all (ext4 allocates its blocks later, and flushes no data for such a rename);
// and the cut file system takes no more writes.
TEST_F(Ext4PowerCutEndToEndTest, ACutKeepsWhatWasFlushedAndLosesTheRest) {
    const std::string bytes = RandomBytes(300 * 1024, 5);
    Write(*m_image / "flushed", bytes, true);
    const int folder = ::open(m_image->Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(::fsync(folder), 0);
    ::close(folder);
    Write(*m_image / "renamed.tmp", bytes, false);
    ASSERT_EQ(::rename((*m_image / "renamed.tmp").c_str(), (*m_image / "renamed").c_str()), 0);
    // Another file's flush commits the journal with the rename in it, but not the renamed file's data.
    Write(*m_image / "other", "x", true);

    ASSERT_TRUE(m_image->Cut()) << m_image->Failure();
    EXPECT_LT(::open((*m_image / "after-the-cut").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), 0);
    ASSERT_TRUE(m_image->Remount()) << m_image->Failure();

    EXPECT_EQ(ReadFile(*m_image / "flushed"), bytes);
    EXPECT_TRUE(!Exists(*m_image / "renamed") || ReadFile(*m_image / "renamed").empty())
        << ReadFile(*m_image / "renamed").size() << " bytes came back";
    EXPECT_FALSE(Exists(*m_image / "after-the-cut"));
}

// KAVEL_TEST_CUT_AT cuts the power right after the Nth call of its kind: the run ends with SIGKILL,
// its later calls never reached the disk, and after a remount the workspace is there to check.
TEST_F(Ext4PowerCutEndToEndTest, ACutMidRunEndsTheProgramWithSigkill) {
    const std::string ws = *m_image / "ws";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(ws)).exitCode, 0);
    RunOptions options;
    options.cwd = ws;
    const auto init = RunKavel({"init"}, options);
    ASSERT_EQ(init.exitCode, 0) << init.err;
    WriteFile(ws + "/a.txt", "a\n");
    const auto first = RunKavel({"save", "-m", "first"}, options);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    WriteFile(ws + "/b.txt", "b\n");
    // Everything so far is on the disk.
    const int root = ::open(m_image->Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    ASSERT_EQ(::syncfs(root), 0);
    ::close(root);

    options.env = CutAtEnvironment(m_image->Path(), "rename:1");
    const auto save = RunKavel({"save", "-m", "cut"}, options);
    ASSERT_TRUE(save.signal.has_value()) << "exit " << save.exitCode << ": " << save.err;
    EXPECT_EQ(*save.signal, SIGKILL);
    // The file system was shut down with the program.
    EXPECT_NE(RunShell("touch " + Quote(ws + "/after-the-cut")).exitCode, 0);

    ASSERT_TRUE(m_image->Remount()) << m_image->Failure();
    EXPECT_EQ(ReadFile(ws + "/b.txt"), "b\n");
    EXPECT_FALSE(Exists(ws + "/after-the-cut"));
    RunOptions after;
    after.cwd = ws;
    const auto history = RunKavel({"history", "list"}, after);
    EXPECT_EQ(history.exitCode, 0) << history.err;
}

} // namespace
} // namespace kavel::test
