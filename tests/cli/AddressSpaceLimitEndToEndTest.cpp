// End-to-end: the memory budget of every command follows the address-space limit (ulimit -v).
// Checks and full saves of a workspace with a large file end with exit 0 at limits from a few
// hundred MB up, with as many workers as they are asked for or as few as the limit holds: the
// limit lowers their worker counts (a thread reserves its stack there) and the allocator's arenas
// (which reserve 64 MiB each) instead of filling it until an allocation fails. A run that fits a
// limit fits every larger one: a thread's stack, granted at a limit just large enough for it, does
// not leave the run too little for the work it would have done without that thread.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

// kavel under an address-space limit, its standard input a pipe that ends at once (as the
// desktop's pipe, the cancel watcher starts; it reads the end and its thread ends before the run).
class AddressSpaceLimitFixture : public WorkspaceFixture {
protected:
    // kavel with args under an address-space limit of kib KiB.
    RunResult KavelUnder(int kib, const std::vector<std::string>& args) const {
        RunOptions options = Opts();
        options.env["XDG_DATA_HOME"] = m_data.Path();
        options.timeoutSeconds = 300;
        options.stdinText = "";
        std::vector<std::string> line{"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"", KavelBinary()};
        line.insert(line.end(), args.begin(), args.end());
        return RunProgram("/bin/bash", line, options);
    }

    TempDir m_data;
};

class AddressSpaceLimitEndToEndTest : public AddressSpaceLimitFixture {
protected:
    // Many small files and one large one: the checks walk thousands of entries on every worker.
    void SetUp() override {
        AddressSpaceLimitFixture::SetUp();
        for (int i = 0; i < 2000; ++i) WriteFile(m_ws / ("small/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
        WriteFile(m_ws / "blobs/big.bin", RandomBytes(30u << 20, 71));
        SaveOk();
    }
};

// A workspace of a few small files and one of a few MB: the least a run needs is a few MB above
// what the program maps at its start.
class SmallAddressSpaceLimitEndToEndTest : public AddressSpaceLimitFixture {
protected:
    void SetUp() override {
        AddressSpaceLimitFixture::SetUp();
        for (int i = 0; i < 50; ++i) WriteFile(m_ws / ("small/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
        WriteFile(m_ws / "big.bin", RandomBytes(3u << 20, 72));
        SaveOk();
    }
};

TEST_F(SmallAddressSpaceLimitEndToEndTest, ExtractAndSavePassAtEveryLimitAboveTheLeastThatFits) {
    if (kSanitizerBuild) GTEST_SKIP() << kAddressSpaceLimitUnderSanitizer;
    TempDir outputs;
    int extracts = 0;
    const std::vector<std::pair<std::string, std::function<std::vector<std::string>()>>> commands = {
        {"extract", [&] { return std::vector<std::string>{"extract", "--output", outputs / std::to_string(extracts++), "@0"}; }},
        {"save", [] { return std::vector<std::string>{"save"}; }},
        {"save --parallel 1", [] { return std::vector<std::string>{"save", "--parallel", "1"}; }},
    };
    for (const auto& [name, args] : commands) {
        // Limits in MB: 1 MB apart up to 64 MB, where every thread's stack is refused or granted in
        // turn, then 4 MB apart up to 160 MB, where the run's threads start.
        std::vector<int> limits;
        for (int mb = 8; mb <= 64; ++mb) limits.push_back(mb);
        for (int mb = 68; mb <= 160; mb += 4) limits.push_back(mb);
        std::optional<int> least;
        for (const int mb : limits) {
            const RunResult run = KavelUnder(mb * 1024, args());
            if (!least) {
                if (run.exitCode == 0) least = mb;
                continue;
            }
            EXPECT_EQ(run.exitCode, 0) << "kavel " << name << " at ulimit -v " << mb << " MB (it passed at " << *least
                                       << " MB)\n" << run.out << run.err;
        }
        EXPECT_TRUE(least.has_value()) << "kavel " << name << " passed at no limit up to 160 MB";
    }
    const RunResult validate = Kavel({"validate", "@0"});
    EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
}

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
