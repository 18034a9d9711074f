#include "core/Common/Posix/PosixDurable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "tests/core/Common/Fs/FolderFlushProbe.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// The durable write places the whole new file or nothing: over a file or onto a free name as asked,
// never replacing with CreateOnly, never through a link, and with no temporary file left behind
// however it ends (a stale one from a cut-short run included).
TEST(PosixDurableTest, WriteFileDurablyPlacesTheWholeFileOrNothing) {
    const struct {
        const char* what;
        const char* before;  // the file's content before; nullptr: no file
        bool staleTemp;
        posix::DurablePlacement placement;
        bool stop;           // the checkpoint throws
        bool placed;
        const char* after;   // nullptr: no file
    } cases[] = {
        {"onto a free name", nullptr, false, posix::DurablePlacement::CreateOnly, false, true, "new"},
        {"onto a free name, a stale temporary file there", nullptr, true, posix::DurablePlacement::CreateOnly, false,
         true, "new"},
        {"never over a file with CreateOnly", "old", false, posix::DurablePlacement::CreateOnly, false, false, "old"},
        {"over a file", "old", true, posix::DurablePlacement::Replace, false, true, "new"},
        {"stopped before the move", "old", false, posix::DurablePlacement::Replace, true, false, "old"},
        {"stopped before the move, no file", nullptr, false, posix::DurablePlacement::CreateOnly, true, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string path = dir / "file.json";
        if (c.before) test::WriteFile(path, c.before);
        if (c.staleTemp) test::WriteFile(dir / "file.json.tmp", "stale");
        bool placed = false;
        try {
            placed = posix::WriteFileDurably(path, "file.json.tmp", "new", c.placement, [&c] {
                if (c.stop) throw std::runtime_error("stopped");
            });
            EXPECT_FALSE(c.stop);
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(c.stop);
        }
        EXPECT_EQ(placed, c.placed);
        if (c.after) {
            EXPECT_EQ(test::ReadFile(path), c.after);
        } else {
            EXPECT_FALSE(test::Exists(path));
        }
        EXPECT_FALSE(test::Exists(dir / "file.json.tmp"));
    }

    // A link at the temporary name is refused, never written through.
    test::TempDir dir;
    test::WriteFile(dir / "target", "kept");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "file.json.tmp").c_str()), 0);
    EXPECT_THROW(posix::WriteFileDurably(dir / "file.json", "file.json.tmp", "new", posix::DurablePlacement::Replace),
                 IoError);
    EXPECT_EQ(test::ReadFile(dir / "target"), "kept");
    EXPECT_FALSE(test::Exists(dir / "file.json"));
}

// The durable folder makers make what is missing and flush each folder that got a new entry (as the
// probe program's flushes, recorded by the shim, show), parents first; a link on the way is refused
// below the root.
TEST(PosixDurableTest, FoldersAreMadeWithTheirParents) {
    test::TempDir made;
    const std::string dir = std::filesystem::canonical(made.Path()).string();
    const struct {
        std::vector<std::string> step;
        std::vector<std::string> flushed;
        const char* made;
    } cases[] = {
        {{"make-one", dir + "/one"}, {"fsync " + dir}, "one"},
        {{"make-one", dir + "/one"}, {}, "one"},
        {{"make", dir + "/two/three/four"}, {"fsync " + dir, "fsync " + dir + "/two", "fsync " + dir + "/two/three"},
         "two/three/four"},
        {{"make", dir + "/two/three/four"}, {}, "two/three/four"},
        {{"beneath", dir, "five/six"}, {"fsync " + dir, "fsync " + dir + "/five"}, "five/six"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step[0] + " " + c.step[1]);
        const auto probed = test::ProbeFlushes(c.step);
        EXPECT_EQ(probed.Run.exitCode, 0) << probed.Run.err;
        EXPECT_EQ(probed.Lines, c.flushed);
        EXPECT_EQ(posix::Lstat(dir + "/" + c.made)->kind, posix::FileKind::Directory);
    }
    EXPECT_FALSE(posix::MakeDirectoryDurably(dir + "/one"));
    ASSERT_EQ(::symlink((dir + "/one").c_str(), (dir + "/link").c_str()), 0);
    EXPECT_THROW(posix::OpenDirectoryBeneathDurably(dir, "link/seven"), IoError);
    EXPECT_FALSE(test::Exists(dir + "/one/seven"));
}

} // namespace
} // namespace kavel
