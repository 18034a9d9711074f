#include "core/Common/Fs/ScratchFolder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "tests/support/ReadOnlyBind.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// Hands out the given names in turn.
std::function<std::string()> Names(std::vector<std::string> names) {
    return [names = std::move(names), next = std::size_t{0}]() mutable { return names.at(next++); };
}

unsigned ModeOf(const std::string& path) { return posix::Lstat(path)->mode & 07777; }

class ScratchFolderTest : public ::testing::Test {
protected:
    void SetUp() override { posix::MakeDirectories(m_ws / ".kavel/tmp"); }
    test::TempDir m_ws;
};

// In a workspace that can be written the folder is <.kavel/tmp>/<area>/<name>, on a name not taken
// yet, and it is the caller's to remove.
TEST_F(ScratchFolderTest, LiesInTheWorkspaceWhereItCanBeWritten) {
    posix::MakeDirectories(m_ws / ".kavel/tmp/area/taken");
    std::string path;
    {
        const ScratchFolder folder(m_ws.Path(), "area", Names({"taken", "free"}), 0700);
        path = folder.Path();
        EXPECT_TRUE(folder.InWorkspace());
        EXPECT_EQ(path, m_ws / ".kavel/tmp/area/free");
        EXPECT_EQ(ModeOf(path), 0700u);
    }
    EXPECT_TRUE(test::Exists(path));
}

// A link (or a file) standing at .kavel/tmp or at the area folder is refused, not gone around.
TEST_F(ScratchFolderTest, RefusesALinkInTheWay) {
    test::TempDir outside;
    posix::CreateSymlink(outside.Path(), m_ws / ".kavel/tmp/area");
    try {
        ScratchFolder folder(m_ws.Path(), "area", Names({"x"}));
        FAIL() << "made " << folder.Path();
    } catch (const IoError& error) {
        EXPECT_EQ(std::string(error.what()), "Temporary folder is not a directory: '" + (m_ws / ".kavel/tmp/area") + "'.");
    }
    EXPECT_EQ(test::RunShell("ls -A " + outside.Path()).out, "");
}

// Where the workspace refuses the write, the folder lies in a private folder of the system
// temporary folder, laid out the same way, which goes with everything in it.
TEST_F(ScratchFolderTest, MovesToAPrivateTemporaryFolderWhereTheWorkspaceRefuses) {
    test::ReadOnlyBind view(m_ws.Path());
    if (!view.Mounted()) GTEST_SKIP() << "a read-only bind mount needs root";
    std::string root;
    {
        const ScratchFolder folder(view.Path(), "area", Names({"name"}), 0700);
        EXPECT_FALSE(folder.InWorkspace());
        const std::string prefix = posix::TempDirectory() + "/kavel-tmp-";
        ASSERT_EQ(folder.Path().substr(0, prefix.size()), prefix) << folder.Path();
        root = folder.Path().substr(0, folder.Path().size() - std::string("/area/name").size());
        EXPECT_EQ(root.size(), prefix.size() + 32) << folder.Path();
        EXPECT_EQ(folder.Path(), root + "/area/name");
        EXPECT_EQ(ModeOf(root), 0700u);
        test::WriteFile(folder.Path() + "/left.tmp", "kept by a caller that failed");
    }
    EXPECT_FALSE(test::Exists(root));
    EXPECT_FALSE(test::Exists(m_ws / ".kavel/tmp/area"));
}

// Where the workspace has less room than the caller needs, or the caller asks for it, the folder
// lies in a private folder of the system temporary folder, whose lock keeps RemoveAbandoned off it
// while it lives; once its maker is gone (its lock free) RemoveAbandoned takes it.
TEST_F(ScratchFolderTest, MovesToAPrivateTemporaryFolderWhereTheWorkspaceIsShortOfRoom) {
    const std::uint64_t free = posix::FreeSpaceBytes(m_ws / ".kavel/tmp").value_or(0);
    struct Case {
        const char* name;
        std::uint64_t room;
        ScratchFolder::Place place;
        bool inWorkspace;
    };
    const Case cases[] = {
        {"room enough", 1, ScratchFolder::Place::Workspace, true},
        {"less room than needed", free + (std::uint64_t{1} << 40), ScratchFolder::Place::Workspace, false},
        {"the system temporary folder asked for", 0, ScratchFolder::Place::System, false},
    };
    for (const Case& c : cases) {
        std::string root;
        {
            const ScratchFolder folder(m_ws.Path(), "area", Names({std::string("n") + c.name[0]}), 0700, c.room, c.place);
            EXPECT_EQ(folder.InWorkspace(), c.inWorkspace) << c.name;
            if (c.inWorkspace) continue;
            root = folder.Path().substr(0, folder.Path().size() - std::string("/area/n").size() - 1);
            ASSERT_TRUE(test::Exists(root + "/.owner")) << c.name;
            ScratchFolder::RemoveAbandoned();
            EXPECT_TRUE(test::Exists(folder.Path())) << c.name;
        }
        EXPECT_FALSE(test::Exists(root)) << c.name;
    }
    // What a killed maker left: a root with its ".owner", locked by nobody.
    const std::string left = posix::TempDirectory() + "/kavel-tmp-" + std::string(32, 'c');
    test::WriteFile(left + "/area/name/spill.bin", "left");
    test::WriteFile(left + "/.owner", "");
    ScratchFolder::RemoveAbandoned();
    EXPECT_FALSE(test::Exists(left));
}

} // namespace
} // namespace kavel
