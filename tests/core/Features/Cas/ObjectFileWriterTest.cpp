/*
 * Runs ObjectFileWriter against real temporary folders, chiefly in Deferred mode, where Write
 * keeps an object under a temporary name until a placement moves it to its final one. The tests
 * bring on a placement by filling a batch or by calling SyncCreatedEntries, then compare the bytes
 * under the final names. They also count the files on disk, since a temporary file that was
 * neither moved nor removed makes the count too high.
 */
#include "core/Features/Cas/ObjectFileWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// The callback owns a copy of the bytes, so it outlives the temporary string it is usually made
// from.
std::function<void(int, const std::string&)> Content(const std::string& bytes) {
    return [bytes](int fd, const std::string& path) { posix::WriteAll(fd, bytes.data(), bytes.size(), path); };
}

// Counts regular files at every depth, temporary ones included; symbolic links are not counted.
// stoi skips blanks before the number and stops at the line end.
int FileCount(const std::string& folder) {
    return std::stoi(test::RunShell("find . -type f | wc -l", folder).out);
}

TEST(ObjectFileWriterTest, DeferredObjectsArePlacedInBatches) {
    test::TempDir dir;
    // With a limit of 3, the first two writes stay pending and can be looked at before the third
    // starts a placement.
    ObjectFileWriter writer(dir.Path(), ObjectFileWriter::Durability::Deferred, 3);
    using P = ObjectFileWriter::Placement;
    EXPECT_EQ(writer.Write(dir / "x/a", ".tmp_", Content("A"), P::NoReplace), ObjectFileWriter::Outcome::Created);
    writer.Write(dir / "x/b", ".tmp_", Content("B"), P::NoReplace);
    EXPECT_FALSE(test::Exists(dir / "x/a"));
    EXPECT_EQ(test::ReadFile(*writer.PendingTempPath(dir / "x/a")), "A");
    writer.Write(dir / "x/c", ".tmp_", Content("C"), P::NoReplace);  // the third fills the batch
    // Placement can run on another thread, so the final names may be checked only after this wait.
    writer.WaitForPlacements();
    EXPECT_EQ(writer.PendingObjectCount(), 0u);
    EXPECT_EQ(test::ReadFile(dir / "x/a") + test::ReadFile(dir / "x/b") + test::ReadFile(dir / "x/c"), "ABC");
    EXPECT_EQ(FileCount(dir.Path()), 3);

    // Replacing is never deferred.
    writer.Write(dir / "x/a", ".tmp_", Content("A2"), P::Replace);
    // Read with no wait or sync before it, so the new bytes must be in place when Write returns.
    EXPECT_EQ(test::ReadFile(dir / "x/a"), "A2");

    // A name taken before placement keeps its bytes; the pending copy is dropped.
    writer.Write(dir / "x/d", ".tmp_", Content("mine"), P::NoReplace);
    // x/d is one pending object out of three, so it is still unplaced when another file takes its
    // name.
    test::WriteFile(dir / "x/d", "theirs");
    writer.SyncCreatedEntries();
    EXPECT_EQ(test::ReadFile(dir / "x/d"), "theirs");
    // Four files are x/a to x/d; a fifth would be the temporary copy of "mine".
    EXPECT_EQ(FileCount(dir.Path()), 4);
    EXPECT_TRUE(writer.PendingFolders().empty());
}

TEST(ObjectFileWriterTest, ALargeBatchIsPlacedWholeAndStoredObjectsAreNeverRewritten) {
    test::TempDir dir;
    // The limit is far above 1500, so the whole set waits for the one SyncCreatedEntries call.
    ObjectFileWriter writer(dir.Path(), ObjectFileWriter::Durability::Deferred, 100000);
    using P = ObjectFileWriter::Placement;
    // Spreads the objects over the folders f0 to f39, 37 or 38 in each; object 700, for example,
    // is f20/700.
    auto pathOf = [&](int i) { return dir / ("f" + std::to_string(i % 40) + "/" + std::to_string(i)); };
    for (int i = 0; i < 1500; ++i) writer.Write(pathOf(i), ".tmp_", Content(std::to_string(i)), P::NoReplace);
    test::WriteFile(pathOf(700), "theirs");  // taken before the batch is placed
    writer.SyncCreatedEntries();
    EXPECT_EQ(writer.PendingObjectCount(), 0u);
    EXPECT_TRUE(writer.PendingFolders().empty());
    EXPECT_EQ(FileCount(dir.Path()), 1500);
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(test::ReadFile(pathOf(i)), i == 700 ? "theirs" : std::to_string(i));

    bool called = false;
    // Writes nothing and only records being called, which shows whether Write asked for content it
    // did not need.
    auto spy = [&](int, const std::string&) { called = true; };
    EXPECT_EQ(writer.Write(pathOf(3), ".tmp_", spy, P::NoReplace), ObjectFileWriter::Outcome::AlreadyPresent);
    EXPECT_FALSE(called);
    // The link leads to a stored regular file, yet Write must throw instead of answering
    // AlreadyPresent, and must do so before asking for content.
    ASSERT_EQ(::symlink(pathOf(3).c_str(), (dir / "f0/link").c_str()), 0);
    EXPECT_THROW(writer.Write(dir / "f0/link", ".tmp_", spy, P::NoReplace), IoError);
    EXPECT_FALSE(called);
    EXPECT_EQ(FileCount(dir.Path()), 1500);
}

// Threads the system refuses: the placing thread (then the writers place), the moving threads of
// one large placement (then the thread placing moves their slices), or only one of them. Every
// object is placed.
TEST(ObjectFileWriterTest, EveryObjectIsPlacedWhateverThreadsTheSystemRefuses) {
    const struct {
        const char* name;
        std::size_t maxPending;  // 100000: one placement of everything, by SyncCreatedEntries
        // Counts thread starts from 1: FromNth with 1 refuses all of them, Once with 2 lets the
        // first start and refuses just the second.
        std::uint64_t nth;
        ThreadStartRefusal mode;
    } cases[] = {
        {"the placing thread and every later one", 600, 1, ThreadStartRefusal::FromNth},
        {"every moving thread", 100000, 1, ThreadStartRefusal::FromNth},
        {"one moving thread", 100000, 2, ThreadStartRefusal::Once},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        // Declared before the writer so that it covers every thread the writer starts and, as
        // locals are destroyed in reverse order, is still in force while the writer shuts down.
        ScopedThreadStartRefusal refusal(c.nth, c.mode);
        ObjectFileWriter writer(dir.Path(), ObjectFileWriter::Durability::Deferred, c.maxPending);
        auto pathOf = [&](int i) { return dir / ("f" + std::to_string(i % 40) + "/" + std::to_string(i)); };
        for (int i = 0; i < 1300; ++i) {
            writer.Write(pathOf(i), ".tmp_", Content(std::to_string(i)), ObjectFileWriter::Placement::NoReplace);
        }
        writer.SyncCreatedEntries();
        // Without a refusal the case would pass without ever using the fallback it is about.
        EXPECT_GE(refusal.Refused(), 1u) << c.name;
        EXPECT_EQ(writer.PendingObjectCount(), 0u) << c.name;
        EXPECT_EQ(FileCount(dir.Path()), 1300) << c.name;
        for (int i = 0; i < 1300; ++i) ASSERT_EQ(test::ReadFile(pathOf(i)), std::to_string(i)) << c.name;
    }
}

TEST(ObjectFileWriterTest, AFailedPlacementFailsLaterWritesAndTheNextSyncTriesAgain) {
    test::TempDir dir;
    ObjectFileWriter writer(dir.Path(), ObjectFileWriter::Durability::Deferred, 2);
    using P = ObjectFileWriter::Placement;
    writer.Write(dir / "x/a", ".tmp_", Content("A"), P::NoReplace);
    // The object's folder becomes a link before the batch is placed: the move refuses it.
    test::RunShell("mv x x-real && ln -s x-real x", dir.Path());
    writer.Write(dir / "y/b", ".tmp_", Content("B"), P::NoReplace);  // fills the batch
    // The failure has to be recorded before the next Write, or that write could be accepted
    // without an error.
    writer.WaitForPlacements();
    // The throw reports the earlier batch, but "C" is not lost: the retry below places z/c too.
    EXPECT_THROW(writer.Write(dir / "z/c", ".tmp_", Content("C"), P::NoReplace), IoError);
    EXPECT_THROW(writer.SyncCreatedEntries(), IoError);
    // The move must not follow the link and land in the real folder.
    EXPECT_FALSE(test::Exists(dir / "x-real/a"));

    test::RunShell("rm x && mv x-real x", dir.Path());
    writer.SyncCreatedEntries();
    EXPECT_EQ(writer.PendingObjectCount(), 0u);
    EXPECT_EQ(test::ReadFile(dir / "x/a") + test::ReadFile(dir / "y/b") + test::ReadFile(dir / "z/c"), "ABC");
    writer.Write(dir / "z/d", ".tmp_", Content("D"), P::NoReplace);  // writes go on
    writer.SyncCreatedEntries();
    EXPECT_EQ(FileCount(dir.Path()), 4);
}

TEST(ObjectFileWriterTest, FailedWriteLeavesNothing) {
    test::TempDir dir;
    for (auto durability : {ObjectFileWriter::Durability::FlushEachObject, ObjectFileWriter::Durability::Deferred}) {
        ObjectFileWriter writer(dir.Path(), durability);
        // The callback fails after four bytes, so a partly written file has to be cleaned up while
        // the DiskFullError passes through Write.
        EXPECT_THROW(writer.Write(dir / "f", ".tmp_",
                                  [](int fd, const std::string& path) {
                                      posix::WriteAll(fd, "half", 4, path);
                                      throw DiskFullError("There is not enough space on the disk. : '" + path + "'");
                                  },
                                  ObjectFileWriter::Placement::NoReplace),
                     DiskFullError);
        EXPECT_EQ(writer.PendingObjectCount(), 0u);
        // Neither the object nor a temporary file remains. Both rounds share the folder, so the
        // second also starts from zero files.
        EXPECT_EQ(FileCount(dir.Path()), 0);
    }
}

// The names a writer gives its temporary files are recognised, from a real write and by their
// shape; names that only resemble them are not.
TEST(ObjectFileWriterTest, TemporaryNamesAreRecognisedByTheirShape) {
    test::TempDir dir;
    ObjectFileWriter writer(dir.Path(), ObjectFileWriter::Durability::Deferred);
    writer.Write(dir / "AB.zst", ".tmp_", [](int fd, const std::string& path) { posix::WriteAll(fd, "x", 1, path); },
                 ObjectFileWriter::Placement::NoReplace);
    const std::string pending = *writer.PendingTempPath(dir / "AB.zst");
    EXPECT_TRUE(ObjectFileWriter::IsTempName(pending.substr(pending.rfind('/') + 1), ".zst", ".tmp_")) << pending;

    // Exactly 32 hexadecimal digits, in both cases, so upper and lower case must both be accepted.
    const std::string hex = "0123456789abcdefABCDEF0123456789";
    struct Case {
        std::string name;
        bool temporary;
    };
    // The expected shape is object name, extension, marker, then 32 hexadecimal digits. The
    // rejected names each break one part; the one ending in "g" has the right length but a
    // character that is no digit.
    const Case cases[] = {
        {"AB.zst.tmp_" + hex, true},
        {"AB.zst.tmp." + hex, false},          // another marker
        {".zst.tmp_" + hex, false},            // no object name
        {"AB.zst.tmp_" + hex.substr(1), false},  // 31 digits
        {"AB.zst.tmp_" + hex + "0", false},      // 33 digits
        {"AB.zst.tmp_" + hex.substr(1) + "g", false},
        {"AB.bad.tmp_" + hex, false},          // another extension
        {"AB.zst", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ObjectFileWriter::IsTempName(c.name, ".zst", ".tmp_"), c.temporary) << c.name;
}

} // namespace
} // namespace kavel
