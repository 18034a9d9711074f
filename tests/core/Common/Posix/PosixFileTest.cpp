#include "core/Common/Posix/Posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// The read announcement is only a hint: it must never block, follow a link or fail, whatever sits
// at the path by now.
TEST(PosixFileTest, AnnounceReadNeverBlocksOrFails) {
    test::TempDir dir;
    const std::string file = dir.Path() + "/file.txt";
    test::WriteFile(file, "content");
    const std::string fifo = dir.Path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string link = dir.Path() + "/link";
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);

    for (const std::string& path : {file, fifo, link, dir.Path(), dir.Path() + "/missing"}) {
        posix::AnnounceRead(path);  // returns at once (a FIFO without a writer would hang a plain open)
    }
    EXPECT_EQ(posix::ReadAllText(file), "content");
}

// The kernel copy moves every byte from the current positions on; a pipe, which it cannot copy to,
// is answered with nullopt so that the caller falls back to reads and writes.
TEST(PosixFileTest, CopyRangeSomeCopiesFromPositionsOrDeclines) {
    test::TempDir dir;
    std::string content;
    for (int i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i) content += std::to_string(i) + ",";
    test::WriteFile(dir.Path() + "/in", content);
    posix::UniqueFd in = posix::OpenFile(dir.Path() + "/in", posix::OpenMode::Read);
    posix::UniqueFd out = posix::OpenFile(dir.Path() + "/out", posix::OpenMode::CreateNew, 0644);
    posix::WriteAll(out.Get(), "head:", 5, "out");
    std::size_t total = 0;
    while (const std::optional<std::size_t> copied = posix::CopyRangeSome(in.Get(), out.Get(), 1 << 20, "out")) {
        if (*copied == 0) break;
        total += *copied;
    }
    EXPECT_EQ(total, content.size());
    EXPECT_EQ(posix::ReadAllText(dir.Path() + "/out"), "head:" + content);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    posix::UniqueFd readEnd(pipeFds[0]);
    posix::UniqueFd writeEnd(pipeFds[1]);
    posix::Seek(in.Get(), 0, SEEK_SET, "in");
    EXPECT_EQ(posix::CopyRangeSome(in.Get(), writeEnd.Get(), 16, "pipe"), std::nullopt);
}

} // namespace
} // namespace kavel
