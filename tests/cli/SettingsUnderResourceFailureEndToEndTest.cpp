// End-to-end: a settings file of the workspace (the current space, the settings, the ignore rules)
// whose open fails for want of a descriptor ends the command with that cause. Such a file is never
// taken as missing or broken: the command would then act on the main space, write the built-in
// settings over the user's, call the settings invalid, or save what the ignore rules leave out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

namespace fs = std::filesystem;

class SettingsUnderResourceFailureEndToEndTest : public WorkspaceFixture {
protected:
    // kavel with args, where opening file (relative to the workspace) fails with EMFILE.
    RunResult KavelRefusingOpenOf(const std::string& file, const std::vector<std::string>& args) const {
        RunOptions options = Opts();
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["KAVEL_TEST_EMFILE_AT_OPEN"] = (fs::canonical(m_ws.Path()) / file).string();
        return RunKavel(args, options);
    }
};

TEST_F(SettingsUnderResourceFailureEndToEndTest, ASettingsFileThatCannotBeOpenedEndsTheCommandWithTheCause) {
    WriteFile(m_ws / "a.txt", "a");
    WriteFile(m_ws / "secret.key", "left out");
    WriteFile(m_ws / "kavelignore.json", R"({"excludeFiles": ["*.key", "kavelignore.json"]})");
    SaveOk();
    ASSERT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);
    ASSERT_EQ(Kavel({"space", "use", "other"}).exitCode, 0);
    ASSERT_EQ(Kavel({"config", "set", "--parallel", "3"}).exitCode, 0);
    WriteFile(m_ws / "b.txt", "unsaved");
    const std::string config = ReadFile(m_ws / ".kavel/config.json");
    const std::string snapshots = Sql("SELECT space, snapshot_id FROM snapshots ORDER BY seq;");

    struct Case {
        const char* file;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {".kavel/snapshots/current", {"save"}},  // into main, the space named when none is
        {".kavel/snapshots/current", {"space", "current"}},
        {".kavel/snapshots/current", {"history", "list"}},
        {".kavel/config.json", {"config", "set", "--zstd", "5"}},  // would drop the parallel setting
        {".kavel/config.json", {"config", "show"}},                // "Status : invalid", exit 0
        {".kavel/config.json", {"save"}},                          // with the built-in settings
        {"kavelignore.json", {"save"}},                            // secret.key with it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const RunResult r = KavelRefusingOpenOf(c.file, c.args);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Too many open files"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadFile(m_ws / ".kavel/config.json"), config);
    EXPECT_EQ(Sql("SELECT space, snapshot_id FROM snapshots ORDER BY seq;"), snapshots);
    EXPECT_EQ(TrimNewline(Kavel({"space", "current"}).out), "other");
}

} // namespace
} // namespace kavel::test
