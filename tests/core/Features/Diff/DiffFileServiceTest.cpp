/*
 * Compares one path between two sides, each either a stored snapshot named "@N" or the working
 * folder ".", and checks the status, message and per-side details that come back. Each test fills
 * a temporary workspace through the fixture, adding snapshots and working files before it asks for
 * a comparison. The snapshot added last is "@0" and the one before it "@1". Missing files,
 * folders, links and bad selectors are reported in the result, while a path that leaves the
 * workspace throws.
 */
#include "core/Features/Diff/DiffFileService.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "tests/core/Features/Diff/DiffServiceFixture.h"

namespace kavel {
namespace {

using test::DiffWorkspace;
using test::FileEntry;

// Asks in space "main", the one the workspace helper files its snapshots under, and uses a new
// service for each call, so nothing but the workspace carries over between calls.
struct Fixture {
    DiffWorkspace ws;
    DiffFileResult Diff(const std::string& left, const std::string& right, const std::string& path,
                        const DiffFileProgressSink& sink = {}) {
        return DiffFileService().Diff(DiffFileRequest{ws.Root(), "main", left, right, path}, sink,
                                      CancellationToken::None());
    }
};

TEST(DiffFileServiceTest, SnapshotAgainstUnchangedWorkingFile) {
    Fixture f;
    const std::string text = "hello\nworld\n";
    f.ws.AddTextSnapshot("s1", "a.txt", text);
    test::WriteFile(f.ws.Path("a.txt"), text);
    auto result = f.Diff("@0", ".", "a.txt");
    EXPECT_EQ(result.Status, DiffFileStatus::Equal);
    EXPECT_EQ(result.Message, "Files are identical.");
    EXPECT_TRUE(result.IsSuccess());
    ASSERT_TRUE(result.Left && result.Right);
    EXPECT_EQ(result.Left->ContentHash, Blake3HashCalculator::HashHex(text));
    EXPECT_EQ(result.Right->ContentHash, result.Left->ContentHash);
    EXPECT_EQ(result.Right->Ref, ".");
    EXPECT_EQ(result.Left->Ref, "@0");
    EXPECT_EQ(result.Right->HashAlgorithm, "blake3");
    // Six bytes for "hello" and its newline plus six for "world" and its newline.
    EXPECT_EQ(result.Right->Bytes, 12);

    // One letter changes case and the length stays 12, so only the content hash can tell the files
    // apart. The sides are swapped as well, which puts the working file on the left.
    test::WriteFile(f.ws.Path("a.txt"), "hello\nWorld\n");
    auto changed = f.Diff(".", "@0", "a.txt");
    EXPECT_EQ(changed.Status, DiffFileStatus::Different);
    EXPECT_EQ(changed.Message, "Files are different.");
}

TEST(DiffFileServiceTest, SnapshotSidesUseStoredHashesOnly) {
    Fixture f;
    // No chunk is stored: nothing is read.
    f.ws.AddSnapshot("s1", {FileEntry("same.txt", "H1", 10), FileEntry("size.txt", "H2", 10),
                            FileEntry("blank.txt", "", 4)});
    f.ws.AddSnapshot("s2", {FileEntry("same.txt", "H1", 10), FileEntry("size.txt", "H2", 11),
                            FileEntry("blank.txt", "", 4)});
    EXPECT_EQ(f.Diff("@1", "@0", "same.txt").Status, DiffFileStatus::Equal);
    // The hash H2 is the same on both sides, but the stored sizes 10 and 11 disagree, and that
    // alone makes the files different.
    EXPECT_EQ(f.Diff("@1", "@0", "size.txt").Status, DiffFileStatus::Different);
    // Two empty hashes prove nothing about the content, so equal sizes of 4 are not enough to call
    // the files equal.
    EXPECT_EQ(f.Diff("@1", "@0", "blank.txt").Status, DiffFileStatus::Different);
}

TEST(DiffFileServiceTest, RefusalsComeBackAsResults) {
    Fixture f;
    f.ws.AddTextSnapshot("s1", "a.txt", "x\n");
    // "dir" and "lnk" are stored as plain files, so the refusal for them can come only from the
    // working side, where they are a folder and a link.
    f.ws.AddSnapshot("s2", {FileEntry("a.txt", "HA", 2), FileEntry("dir", "HD", 1), FileEntry("lnk", "HL", 1)});
    posix::MakeDirectories(f.ws.Path("dir"));
    // The link's target exists as a regular file, so following the link would succeed; the refusal
    // expected below shows that it is judged as a link.
    test::WriteFile(f.ws.Path("target"), "t");
    posix::CreateSymlink("target", f.ws.Path("lnk"));

    struct Case {
        std::string left, right, path;
        DiffFileStatus status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {".", "./", "a.txt", DiffFileStatus::Error, "Error: comparing working folder to working folder is not supported."},
        {".", "@", "a.txt", DiffFileStatus::Error,
         "Error: Invalid snapshot selector '@'. Use '@0' for latest, '@1' for previous, etc."},
        {"@1", ".", "a.txt", DiffFileStatus::RightMissing, "Error: file not found on right side: a.txt"},
        {".", "@1", "a.txt", DiffFileStatus::LeftMissing, "Error: file not found on left side: a.txt"},
        {"@1", "@0", "nope", DiffFileStatus::BothMissing, "Error: file not found on either side: nope"},
        {".", "@0", "dir", DiffFileStatus::Error, "Error: path is a directory on left side: dir"},
        {"@0", ".", "lnk", DiffFileStatus::Error, "Error: path is not a regular file on right side: lnk"},
    };
    for (const auto& c : cases) {
        auto result = f.Diff(c.left, c.right, c.path);
        EXPECT_EQ(result.Status, c.status) << c.left << " " << c.right << " " << c.path;
        EXPECT_EQ(result.Message, c.message);
        EXPECT_FALSE(result.IsSuccess());
    }
    // A side without the file is still described, with Exists false and no hash algorithm, and the
    // side that has the file keeps its content hash.
    auto missing = f.Diff("@1", ".", "a.txt");
    ASSERT_TRUE(missing.Left && missing.Right);
    EXPECT_FALSE(missing.Right->Exists);
    EXPECT_FALSE(missing.Right->HashAlgorithm);
    EXPECT_EQ(missing.Left->ContentHash, Blake3HashCalculator::HashHex(std::string("x\n")));
}

TEST(DiffFileServiceTest, BadPathsPropagate) {
    Fixture f;
    // "a/../../b" goes one level down and two up, so it leaves the workspace although it does not
    // begin with "..".
    for (const std::string path : {"../x", "/etc/passwd", "", "a/../../b"}) {
        EXPECT_THROW(f.Diff("@0", ".", path), InvalidOperationError) << path;
    }
}

TEST(DiffFileServiceTest, WorkingFileHashProgress) {
    Fixture f;
    f.ws.AddSnapshot("s1", {FileEntry("big.bin", "H", 1)});
    test::WriteFile(f.ws.Path("big.bin"), test::RandomBytes(3 * 1024 * 1024, 5));
    std::vector<DiffFileProgress> seen;
    f.Diff(".", "@0", "big.bin", [&](const DiffFileProgress& p) { seen.push_back(p); });
    // The least possible run has four reports: resolving, hashing at 0, hashing at the full size,
    // and done. How many come in between is left open.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front().Phase, DiffFileProgressPhase::Resolving);
    EXPECT_EQ(seen[1], (DiffFileProgress{DiffFileProgressPhase::HashingLeft, 0, 3145728}));
    // The last hashing report carries the full 3 * 1024 * 1024 = 3145728 bytes, and it is still
    // for the left side: the snapshot on the right has its hash stored.
    EXPECT_EQ(seen[seen.size() - 2], (DiffFileProgress{DiffFileProgressPhase::HashingLeft, 3145728, 3145728}));
    EXPECT_EQ(seen.back().Phase, DiffFileProgressPhase::Done);
}

} // namespace
} // namespace kavel
