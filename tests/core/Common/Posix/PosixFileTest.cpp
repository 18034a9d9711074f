#include "core/Common/Posix/Posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
        posix::AnnounceRead(path, 1 << 20);
    }
    EXPECT_EQ(posix::ReadAllText(file), "content");
}

// How many of the file's pages are in memory, and how many it has.
std::pair<std::size_t, std::size_t> ResidentPages(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat status {};
    ::fstat(fd, &status);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = (static_cast<std::size_t>(status.st_size) + page - 1) / page;
    void* map = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> resident(pages);
    ::mincore(map, static_cast<std::size_t>(status.st_size), resident.data());
    ::munmap(map, static_cast<std::size_t>(status.st_size));
    ::close(fd);
    std::size_t in = 0;
    for (const unsigned char r : resident) in += r & 1;
    return {in, pages};
}

// Announced with a length, a file is read into memory whole, not only as far as the first request
// that the kernel cuts to the device's read-ahead window.
TEST(PosixFileTest, AnnounceReadOfALengthBringsTheWholeFileIntoMemory) {
    test::TempDir dir;
    const std::string file = dir.Path() + "/large.bin";
    constexpr std::size_t kBytes = 64u << 20;
    {
        std::string block(1u << 20, 'x');
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (std::size_t written = 0; written < kBytes; written += block.size()) {
            ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        }
        ASSERT_EQ(::fsync(fd), 0);
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        ::close(fd);
    }
    if (ResidentPages(file).first > ResidentPages(file).second / 4) {
        GTEST_SKIP() << "the file system keeps the pages of " << file << " in memory (tmpfs?)";
    }

    posix::AnnounceRead(file, kBytes);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto [in, pages] = ResidentPages(file);
    while (in < pages && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        std::tie(in, pages) = ResidentPages(file);
    }
    EXPECT_EQ(in, pages);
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
