/*
 * Checks the two sources that feed rows to the diff: one walks and hashes a working folder with
 * several workers, the other reads the trees of a stored snapshot. Both return a stream that does
 * its work as rows are pulled, so bad arguments and read failures show up while draining and not
 * when the stream is made. Working folder rows are sorted before they are compared, while the
 * snapshot loader is held to an order with folders first.
 */
#include "core/Features/Diff/DiffAdapterForWorkingFolder.h"
#include "core/Features/Diff/DiffSnapshotLoader.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/WorkingFolder/WorkingFolderFileSource.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"
#include "tests/core/Features/Diff/TreeDiffTestUtil.h"

namespace kavel {
namespace {

// Takes over the stream, so it is released when the rows run out or when Next throws. Errors pass
// through to the caller.
std::vector<DiffFile> Drain(DiffFileStream stream) {
    std::vector<DiffFile> rows;
    while (auto row = stream.Next()) rows.push_back(*row);
    return rows;
}

// Sorts by the bytes of the path, so that runs with different numbers of workers can be compared
// row by row.
std::vector<DiffFile> Sorted(std::vector<DiffFile> rows) {
    std::sort(rows.begin(), rows.end(), [](const DiffFile& a, const DiffFile& b) { return a.Path < b.Path; });
    return rows;
}

// Making the stream reads nothing; even a worker count of 0 is not rejected until the first Next.
DiffFileStream WorkingRows(const std::string& root, int workers, DiffOptions options = {},
                           const CancellationToken& token = {}) {
    return DiffAdapterForWorkingFolder::ToDiffFiles(std::make_shared<WorkingFolderFileSource>(root, nullptr, false),
                                                    std::make_shared<Blake3HashCalculator>(), workers, options, token);
}

// A source that lists what it is given, whether or not it exists.
class ListedSource final : public IWorkingFolderFileSource {
public:
    explicit ListedSource(std::vector<WorkingFolderEntry> entries) : m_entries(std::move(entries)) {}
    void EnumerateEntries(const WorkingFolderEntryVisitor& visit, const CancellationToken& token) const override {
        for (const auto& entry : m_entries) {
            // The token is checked before each entry, so a cancelled walk hands out no further
            // entries.
            token.ThrowIfCancellationRequested();
            visit(entry);
        }
    }

private:
    std::vector<WorkingFolderEntry> m_entries;
};

TEST(DiffAdapterForWorkingFolderTest, RowsPerKindAndWorkerCount) {
    test::TempDir dir;
    test::WriteFile(dir / "f.txt", "hello");
    test::WriteFile(dir / "sub/inner", "x");
    test::WriteFile(dir / "sub2/other", "y");
    posix::CreateSymlink("f.txt", dir / "lf");
    posix::CreateSymlink("sub", dir / "ld");
    // A named pipe is neither file, folder nor link, and the expected paths below leave it out.
    ASSERT_EQ(test::RunShell("mkfifo pipe", dir.Path()).exitCode, 0);
    const auto rows = Sorted(Drain(WorkingRows(dir.Path(), 3)));
    std::vector<std::string> paths;
    for (const auto& row : rows) paths.push_back(row.Path);
    // The path sub/inner sorts before sub2 because '/' has a lower byte value than '2'. Nothing is
    // listed below ld, so links to folders are not followed.
    EXPECT_EQ(paths, (std::vector<std::string>{"f.txt", "ld", "lf", "sub", "sub/inner", "sub2", "sub2/other"}));
    EXPECT_EQ(rows[0].ContentHash, Blake3HashCalculator::HashHex(std::string("hello")));
    EXPECT_EQ(rows[0].HashAlg, "blake3");
    EXPECT_EQ(rows[0].Size, 5);
    EXPECT_TRUE(rows[0].LastWriteTimeUtc);
    // A link has no content to hash; its row holds "L", the kind of its target and the target
    // text, so changing either one changes the row.
    EXPECT_EQ(rows[1].ContentHash, "L|directory|sub");
    EXPECT_EQ(rows[2].ContentHash, "L|file|f.txt");
    EXPECT_EQ(rows[3].ContentHash, "D");
    EXPECT_FALSE(rows[3].Size);
    EXPECT_EQ(Sorted(Drain(WorkingRows(dir.Path(), 1))), rows);

    DiffOptions prefix;
    prefix.PathPrefix = "sub";
    prefix.PathComparison = DiffPathComparison::Ordinal;
    std::vector<std::string> filtered;
    for (const auto& row : Sorted(Drain(WorkingRows(dir.Path(), 2, prefix)))) filtered.push_back(row.Path);
    // The prefix matches whole path parts: sub2 begins with the same letters but stays out.
    EXPECT_EQ(filtered, (std::vector<std::string>{"sub", "sub/inner"}));
}

TEST(DiffAdapterForWorkingFolderTest, ErrorsCancellationAndEarlyRelease) {
    auto stream = WorkingRows("/nonexistent-but-unused", 0);  // nothing happens yet
    try {
        stream.Next();
        ADD_FAILURE();
    } catch (const ArgumentOutOfRangeError& error) {
        EXPECT_EQ(error.BareMessage(), "maxDegreeOfParallelism must be > 0.");
    }

    // The listed file does not exist, so hashing it must fail. The failure has to reach the caller
    // through the stream, with both the physical and the logical path.
    WorkingFolderEntry missing;
    missing.LogicalPath = "gone.txt";
    missing.PhysicalPath = "/nonexistent/gone.txt";
    WorkingFolderEntry link;
    link.LogicalPath = "l";
    link.Kind = WorkingFolderEntryKind::SymlinkUnknown;
    auto failing = DiffAdapterForWorkingFolder::ToDiffFiles(
        std::make_shared<ListedSource>(std::vector<WorkingFolderEntry>{link, missing}),
        std::make_shared<Blake3HashCalculator>(), 2, {}, {});
    try {
        Drain(std::move(failing));
        ADD_FAILURE();
    } catch (const InvalidOperationError& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to read file for diff hashing: '/nonexistent/gone.txt' (logical: 'gone.txt')");
    }
    // A link without a target.
    EXPECT_EQ(DiffAdapterForWorkingFolder::CreateRow(link, "l", Blake3HashCalculator(), {})->ContentHash, "L|unknown|");

    test::TempDir dir;
    // Two hundred files leave plenty of rows to come after the first one, so that the cancellation
    // lands in the middle of the stream.
    for (int i = 0; i < 200; ++i) test::WriteFile(dir / ("f" + std::to_string(i)), std::string(5000, 'a'));
    CancellationSource cancel;
    auto cancelled = WorkingRows(dir.Path(), 2, {}, cancel.Token());
    ASSERT_TRUE(cancelled.Next());
    cancel.Cancel();
    EXPECT_THROW(Drain(std::move(cancelled)), OperationCanceledError);

    auto abandoned = WorkingRows(dir.Path(), 2);
    ASSERT_TRUE(abandoned.Next());
    abandoned = DiffFileStream();  // releases while rows are still queued
}

TEST(DiffSnapshotLoaderTest, FoldersFirstThenFilesAndLinks) {
    test::ManifestFixture db;
    db.AddTree("D", {test::FileEntry("b.txt", "HB", 2, 0)});
    db.AddTree("SRC", {test::FileEntry("x", "HX")});
    db.AddTree("SRC2", {test::FileEntry("w", "HW")});
    // The link is stored with an empty kind and target; the loader must report the kind as unknown
    // and keep the target empty.
    db.AddTree("ROOT", {test::FileEntry("a.txt", "HA", 3, 99), test::DirEntry("d", "D"),
                        test::Entry::Symlink("l", "", ""), test::DirEntry("src", "SRC"), test::DirEntry("src2", "SRC2")});
    const auto seq = db.AddSnapshot("main", "s1");
    const auto rows = Drain(DiffSnapshotLoader::LoadAsDiffFiles(db.DbPath(), seq, true, {}, {}));
    std::vector<std::string> paths;
    for (const auto& row : rows) paths.push_back(row.Path);
    ASSERT_EQ(rows.size(), 8u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The three folders are d, src and src2; the five rows after them are the files and the
        // link.
        EXPECT_EQ(rows[i].Kind == DiffEntryKind::Directory, i < 3) << paths[i];  // folders first
    }
    const auto find = [&](const std::string& path) { return *std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.Path == path; }); };
    EXPECT_EQ(find("d").ContentHash, "D");
    EXPECT_EQ(find("a.txt").ContentHash, "HA");
    EXPECT_EQ(find("a.txt").Size, 3);
    EXPECT_EQ(find("a.txt").LastWriteTimeUtc, 99);
    // A stored time of 0 means no time is known, while the 99 of a.txt comes back as it is.
    EXPECT_FALSE(find("d/b.txt").LastWriteTimeUtc);
    EXPECT_EQ(find("l").ContentHash, "L|unknown|");
    EXPECT_EQ(find("l").LinkKind, "unknown");
    EXPECT_EQ(find("l").LinkTarget, "");

    DiffOptions prefix;
    // The leading "./" and the final slash are dropped before matching, so this selects src and
    // what is below it, but not src2.
    prefix.PathPrefix = "./src/";
    std::vector<std::string> filtered;
    for (const auto& row : Drain(DiffSnapshotLoader::LoadAsDiffFiles(db.DbPath(), seq, true, prefix, {}))) {
        filtered.push_back(row.Path);
    }
    EXPECT_EQ(filtered, (std::vector<std::string>{"src", "src/x"}));

    // A negative sequence number is a bad argument, whereas 42 is valid but names no snapshot, so
    // the two errors differ in type.
    EXPECT_THROW(Drain(DiffSnapshotLoader::LoadAsDiffFiles(db.DbPath(), -1, true, {}, {})), ArgumentOutOfRangeError);
    try {
        Drain(DiffSnapshotLoader::LoadAsDiffFiles(db.DbPath(), 42, true, {}, {}));
        ADD_FAILURE();
    } catch (const InvalidOperationError& error) {
        EXPECT_STREQ(error.what(), "Snapshot seq=42 not found.");
    }
    EXPECT_THROW(DiffSnapshotLoader::ToUtcTicks(DiffSnapshotLoader::kMaxTicks + 1), ArgumentOutOfRangeError);
}

} // namespace
} // namespace kavel
