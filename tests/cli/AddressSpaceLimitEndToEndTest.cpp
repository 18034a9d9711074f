// End-to-end: the memory budget of every command follows the address-space limit (ulimit -v).
// Checks and full saves of a workspace with a large file end with exit 0 at limits from a few
// hundred MB up, with as many workers as they are asked for or as few as the limit holds: the
// limit lowers their worker counts (a thread reserves its stack there) and the allocator's arenas
// (which reserve 64 MiB each) instead of filling it until an allocation fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class AddressSpaceLimitEndToEndTest : public WorkspaceFixture {
protected:
    // Many small files and one large one: the checks walk thousands of entries on every worker.
    void SetUp() override {
        WorkspaceFixture::SetUp();
        for (int i = 0; i < 2000; ++i) WriteFile(m_ws / ("small/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
        WriteFile(m_ws / "blobs/big.bin", RandomBytes(30u << 20, 71));
        SaveOk();
    }

    // kavel with args under an address-space limit of kib KiB.
    RunResult KavelUnder(int kib, const std::vector<std::string>& args) const {
        RunOptions options = Opts();
        options.env["XDG_DATA_HOME"] = m_data.Path();
        options.timeoutSeconds = 300;
        std::vector<std::string> line{"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"", KavelBinary()};
        line.insert(line.end(), args.begin(), args.end());
        return RunProgram("/bin/bash", line, options);
    }

    TempDir m_data;
};

TEST_F(AddressSpaceLimitEndToEndTest, ChecksAndFullSavesFitTheLimit) {
    if (kSanitizerBuild) GTEST_SKIP() << kAddressSpaceLimitUnderSanitizer;
    const std::vector<std::vector<std::string>> commands = {
        {"verify", "@0"},   {"verify", "--parallel", "64", "@0"},   {"validate", "@0"},
        {"validate", "--parallel", "64", "@0"}, {"save", "--full"}, {"save", "--full", "--parallel", "16"},
    };
    for (const auto& args : commands) {
        for (const int kib : {150000, 200000, 300000, 400000, 600000, 800000}) {
            std::string what = "kavel";
            for (const auto& arg : args) what += " " + arg;
            SCOPED_TRACE(what + " at ulimit -v " + std::to_string(kib));
            const RunResult run = KavelUnder(kib, args);
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        }
    }
    const RunResult validate = Kavel({"validate", "@0"});
    EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
}

} // namespace
} // namespace kavel::test
