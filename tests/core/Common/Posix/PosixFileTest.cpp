#include "core/Common/Posix/Posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

} // namespace
} // namespace kavel
