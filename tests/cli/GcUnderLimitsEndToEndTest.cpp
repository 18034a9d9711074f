// End-to-end: gc where the machine leaves it little: an open-files limit far below the spill files
// of a store of many chunks, whether only the soft limit is low or the hard one too.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/cli/Commands/SpaceWorkspaceFixture.h"
#include "tests/support/SmallDisk.h"

namespace kavel::test {
namespace {

class GcUnderLimitsEndToEndTest : public SpaceWorkspaceFixture {
protected:
    // The workspace on a tmpfs where one can be mounted: tens of thousands of files are made and
    // removed far quicker there than on a disk that discards every freed block.
    void SetUp() override {
        RunShell("mkdir -p " + Quote(m_root));
        m_disk.emplace("1g", m_root);
        SpaceWorkspaceFixture::SetUp();
    }
    // kavel with args, started from a shell that first runs limit (a ulimit line).
    RunResult KavelAfter(const std::string& limit, const std::vector<std::string>& args) const {
        RunOptions options = Opts();
        options.env["XDG_DATA_HOME"] = m_data.Path();
        std::vector<std::string> line{"-c", limit + " && exec \"$0\" \"$@\"", KavelBinary()};
        line.insert(line.end(), args.begin(), args.end());
        return RunProgram("/bin/bash", line, options);
    }
    std::string ChunkCount() const {
        return RunShell("find " + Quote(Path(".kavel/store/cas")) + " -name '*.zst' | wc -l").out;
    }

    TempDir m_data;
    std::optional<SmallDisk> m_disk;
};

// The spill of a store of 20,000 chunks is spread over thousands of bucket files: gc works with the
// descriptors the limit leaves, collects the garbage and leaves a sound store.
TEST_F(GcUnderLimitsEndToEndTest, GcCollectsUnderALowOpenFilesLimit) {
    constexpr int kFiles = 20000;
    for (int i = 0; i < kFiles; ++i) WriteFile(Path("many/" + std::to_string(i)), "file " + std::to_string(i));
    struct Case {
        const char* name;
        const char* limit;
    };
    const Case cases[] = {
        {"a low soft limit under a high hard one", "ulimit -Sn 128"},
        {"a low hard limit", "ulimit -n 128"},
    };
    std::string previous = Save();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each save stores its own file.txt: deleting the snapshot before leaves that one chunk.
        const std::string current = Save();
        ASSERT_EQ(Kavel({"delete", previous}).exitCode, 0);
        previous = current;

        const RunResult r = KavelAfter(c.limit, {"gc"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("  Total     : " + std::to_string(kFiles + 2) + " objects, "), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  Deleted   : 1 objects, "), std::string::npos) << r.out;
        EXPECT_EQ(ChunkCount(), std::to_string(kFiles + 1) + "\n");
        EXPECT_FALSE(AnyCrashReport(m_data.Path()));
        EXPECT_FALSE(Exists(Path(".kavel/tmp/gc")));
        const RunResult validate = KavelAfter(c.limit, {"validate", "@0"});
        EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
    }
}

} // namespace
} // namespace kavel::test
