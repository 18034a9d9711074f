// End-to-end: in a memory cgroup scaled to the workspace, a first save, a full save, a validate and
// an extract complete (or end with exit 1 and the cause), and are never killed by the kernel for
// want of memory: their workers are as many as the cgroup's memory holds, not as many as the
// processors. Afterwards the snapshot validates outside the cgroup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/MemoryCgroup.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
// Three files that each keep a worker's chunks in flight, and small files: about 74 MiB. With a
// worker per processor, a full save of them needs more than 100 MiB.
constexpr int kLargeFiles = 3;
constexpr std::size_t kLargeFileBytes = 24 * kMiB;
constexpr std::int64_t kCgroupLimit = 100 * kMiB;

class MemoryCgroupEndToEndTest : public WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        for (int i = 0; i < kLargeFiles; ++i) {
            WriteFile(m_ws / ("large" + std::to_string(i) + ".bin"), RandomBytes(kLargeFileBytes, 60 + i));
        }
        for (int i = 0; i < 200; ++i) {
            WriteFile(m_ws / ("small/f" + std::to_string(i) + ".txt"), std::string(100 + 37 * i, 'a' + i % 26));
        }
    }

    TempDir m_data;
};

TEST_F(MemoryCgroupEndToEndTest, CommandsFitTheCgroup) {
    const TempDir outside;
    const std::vector<std::vector<std::string>> steps = {
        {"save"}, {"save", "--full"}, {"validate", "@0"}, {"extract", "--output", outside / "out", "@0"}};
    for (const auto& args : steps) {
        MemoryCgroup cgroup(kCgroupLimit);
        if (!cgroup.Made()) GTEST_SKIP() << cgroup.Reason();
        RunOptions options = Opts();
        options.env["XDG_DATA_HOME"] = m_data.Path();
        const RunResult run = cgroup.RunKavel(args, options);
        if (run.exitCode == MemoryCgroup::kCannotJoin) GTEST_SKIP() << "cannot join " << cgroup.Folder();
        const std::string what = args[0] + (args.size() > 1 ? " " + args[1] : "");
        EXPECT_FALSE(run.signal.has_value()) << what << " ended by signal " << *run.signal << "\n" << run.err;
        EXPECT_EQ(cgroup.OomKills(), 0) << what;
        if (run.exitCode == 1) {
            EXPECT_NE(run.err.find("Error: "), std::string::npos) << what << ": exit 1 without a cause\n" << run.err;
        } else {
            EXPECT_EQ(run.exitCode, 0) << what << "\n" << run.err;
        }
        EXPECT_FALSE(AnyCrashReport(m_data.Path())) << what;
    }
    const RunResult validate = Kavel({"validate", "@0"});
    EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
    EXPECT_EQ(ReadFile(outside / "out/large1.bin"), ReadFile(m_ws / "large1.bin"));
}

// A full save reads back each chunk it finds stored, and holds no more for it than a first save
// holds for the chunk it compresses: wherever a first save of the folder fits, a full save of it
// fits too, with the fewest workers and with the most the cgroup holds.
TEST_F(MemoryCgroupEndToEndTest, AFullSaveFitsWhereAFirstSaveOfTheSameFolderFits) {
    for (const std::int64_t limit : {64 * kMiB, 72 * kMiB, 96 * kMiB}) {
        const std::string at = " at " + std::to_string(limit / kMiB) + " MiB";
        Shell("rm -rf .kavel");
        ASSERT_EQ(Kavel({"init"}).exitCode, 0);
        Shell("rm -f kavelignore.json");
        RunOptions options = Opts();
        options.env["XDG_DATA_HOME"] = m_data.Path();
        bool firstSaved = false;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"save"}, std::vector<std::string>{"save", "--full"},
              std::vector<std::string>{"save", "--full", "--parallel", "1"}}) {
            MemoryCgroup cgroup(limit);
            if (!cgroup.Made()) GTEST_SKIP() << cgroup.Reason();
            const RunResult run = cgroup.RunKavel(args, options);
            if (run.exitCode == MemoryCgroup::kCannotJoin) GTEST_SKIP() << "cannot join " << cgroup.Folder();
            if (args.size() == 1) {
                // Where the first save does not fit, the full save is not held to it.
                firstSaved = run.exitCode == 0;
                if (!firstSaved) break;
                continue;
            }
            const std::string what = args[0] + " " + args[1] + (args.size() > 2 ? " --parallel 1" : "") + at;
            EXPECT_FALSE(run.signal.has_value()) << what << " ended by signal " << *run.signal << "\n" << run.err;
            EXPECT_EQ(cgroup.OomKills(), 0) << what;
            EXPECT_EQ(run.exitCode, 0) << what << "\n" << run.err;
        }
        EXPECT_TRUE(firstSaved || limit < 96 * kMiB) << "a first save did not fit" << at;
    }
    const RunResult validate = Kavel({"validate", "@0"});
    EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
}

} // namespace
} // namespace kavel::test
