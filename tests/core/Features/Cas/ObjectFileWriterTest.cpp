#include "core/Features/Cas/ObjectFileWriter.h"

#include <gtest/gtest.h>

#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

std::function<void(int, const std::string&)> Content(const std::string& bytes) {
    return [bytes](int fd, const std::string& path) { posix::WriteAll(fd, bytes.data(), bytes.size(), path); };
}

int FileCount(const std::string& folder) {
    return std::stoi(test::RunShell("find . -type f | wc -l", folder).out);
}

TEST(ObjectFileWriterTest, DeferredObjectsArePlacedInBatches) {
    test::TempDir dir;
    ObjectFileWriter writer(dir.Path(), ObjectFileWriter::Durability::Deferred, 3);
    using P = ObjectFileWriter::Placement;
    EXPECT_EQ(writer.Write(dir / "x/a", ".tmp_", Content("A"), P::NoReplace), ObjectFileWriter::Outcome::Created);
    writer.Write(dir / "x/b", ".tmp_", Content("B"), P::NoReplace);
    EXPECT_FALSE(test::Exists(dir / "x/a"));
    EXPECT_EQ(test::ReadFile(*writer.PendingTempPath(dir / "x/a")), "A");
    writer.Write(dir / "x/c", ".tmp_", Content("C"), P::NoReplace);  // the third fills the batch
    EXPECT_EQ(writer.PendingObjectCount(), 0u);
    EXPECT_EQ(test::ReadFile(dir / "x/a") + test::ReadFile(dir / "x/b") + test::ReadFile(dir / "x/c"), "ABC");
    EXPECT_EQ(FileCount(dir.Path()), 3);

    // Replacing is never deferred.
    writer.Write(dir / "x/a", ".tmp_", Content("A2"), P::Replace);
    EXPECT_EQ(test::ReadFile(dir / "x/a"), "A2");

    // A name taken before placement keeps its bytes; the pending copy is dropped.
    writer.Write(dir / "x/d", ".tmp_", Content("mine"), P::NoReplace);
    test::WriteFile(dir / "x/d", "theirs");
    writer.SyncCreatedEntries();
    EXPECT_EQ(test::ReadFile(dir / "x/d"), "theirs");
    EXPECT_EQ(FileCount(dir.Path()), 4);
    EXPECT_TRUE(writer.PendingFolders().empty());
}

TEST(ObjectFileWriterTest, FailedWriteLeavesNothing) {
    test::TempDir dir;
    for (auto durability : {ObjectFileWriter::Durability::FlushEachObject, ObjectFileWriter::Durability::Deferred}) {
        ObjectFileWriter writer(dir.Path(), durability);
        EXPECT_THROW(writer.Write(dir / "f", ".tmp_",
                                  [](int fd, const std::string& path) {
                                      posix::WriteAll(fd, "half", 4, path);
                                      throw DiskFullError("There is not enough space on the disk. : '" + path + "'");
                                  },
                                  ObjectFileWriter::Placement::NoReplace),
                     DiskFullError);
        EXPECT_EQ(writer.PendingObjectCount(), 0u);
        EXPECT_EQ(FileCount(dir.Path()), 0);
    }
}

} // namespace
} // namespace kavel
