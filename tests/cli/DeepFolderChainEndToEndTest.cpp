// Chains of nested folders far deeper than a usual tree: save, scoped save, fuse and extract take
// them whole; a chain deeper than a path can hold ends with a clear error and commits nothing.

#include <gtest/gtest.h>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class DeepFolderChainEndToEndTest : public WorkspaceFixture {
protected:
    // rm removes a deep chain one folder at a time, where a removal by full paths would look up
    // every ancestor again for each folder (and cannot reach beyond the longest path).
    void TearDown() override { RunShell("rm -rf " + Quote(m_ws.Path())); }

    // "d/d/.../d" with the given number of levels (one-letter names keep the path short).
    static std::string Chain(int levels) {
        std::string path = "d";
        for (int i = 1; i < levels; ++i) path += "/d";
        return path;
    }
    std::string SnapshotRows() const { return Sql("SELECT count(*) FROM snapshots;"); }
    std::string SnapshotFolders() const { return Shell("ls .kavel/snapshots/main | sort"); }
    // Every folder and file below the folder (.kavel aside), and the bytes of each file.
    std::string TreeOf(const std::string& folder) const {
        return Shell("cd " + Quote(folder) + " && find . -path ./.kavel -prune -o -printf '%y %p\\n' | sort && "
                     "find . -path ./.kavel -prune -o -type f -print | sort | while read -r f; do cat \"$f\"; done");
    }
    // Extracts the newest snapshot outside the workspace and expects it to equal the working folder.
    void ExpectExtractGivesBackTheWorkingFolder() const {
        TempDir out;
        auto r = Kavel({"extract", "--output", out / "x", "@0"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(TreeOf(out / "x"), TreeOf(m_ws.Path()));
        RunShell("rm -rf " + Quote(out.Path()));
    }
};

TEST_F(DeepFolderChainEndToEndTest, SaveFuseAndExtractTakeAChainWhole) {
    // Only the deepest folder holds a file, so every folder above it is finished by the one
    // cascade that its file starts.
    const std::string chain = Chain(1900);
    Shell("mkdir -p " + chain + " && echo bottom > " + chain + "/f.txt && echo top > top.txt");
    SaveOk();
    // A second snapshot whose chain ends in another file; the fuse of both holds both files.
    Shell("mv " + chain + "/f.txt " + chain + "/g.txt");
    SaveOk();
    auto r = Kavel({"fuse", "@1", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Shell("echo bottom > " + chain + "/f.txt");
    ExpectExtractGivesBackTheWorkingFolder();
}

TEST_F(DeepFolderChainEndToEndTest, ScopedSaveTakesAChainUnderAFolder) {
    WriteFile(m_ws / "top.txt", "top");
    SaveOk();
    const std::string chain = "under/" + Chain(1500);
    Shell("mkdir -p " + chain + " && echo bottom > " + chain + "/f.txt");
    Shell("echo middle > under/" + Chain(700) + "/m.txt");
    auto r = Save({"--dir", "under"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A file at the bottom of the chain, saved on its own over that snapshot.
    Shell("echo changed > " + chain + "/f.txt");
    r = Save({"--file", chain + "/f.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectExtractGivesBackTheWorkingFolder();
}

TEST_F(DeepFolderChainEndToEndTest, AChainLongerThanAPathCanHoldFailsAndCommitsNothing) {
    WriteFile(m_ws / "top.txt", "top");
    SaveOk();
    const std::string rows = SnapshotRows();
    const std::string folders = SnapshotFolders();
    // 2,100 levels: the deepest folders lie beyond the longest path the system can open.
    Shell("mkdir -p under/" + Chain(2100));
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--dir", "under"}}) {
        auto r = Save(args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;
        EXPECT_EQ(SnapshotRows(), rows);
        EXPECT_EQ(SnapshotFolders(), folders);
    }
}

} // namespace
} // namespace kavel::test
