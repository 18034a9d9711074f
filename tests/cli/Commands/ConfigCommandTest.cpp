/*
 * Runs the kavel config subcommands in temporary folders and compares exit codes, printed text and
 * the exact bytes of the config file. The fixture tests start from a workspace made by init, then
 * break, delete or rewrite the file before the next command. The last test uses a folder without a
 * workspace, to separate what works anywhere from what needs one.
 */
#include <gtest/gtest.h>

#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

class ConfigCommandTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a folder where
    // init failed.
    void SetUp() override { ASSERT_EQ(RunKavel({"init"}, {.cwd = m_dir.Path()}).exitCode, 0); }
    // The arguments are taken by value because "config" is put in front of them; the caller's list
    // stays as it was.
    RunResult Config(std::vector<std::string> args) {
        args.insert(args.begin(), "config");
        return RunKavel(args, {.cwd = m_dir.Path()});
    }
    // The commands print this path, and the tests compare it as exact text.
    std::string ConfigPath() const { return m_dir / ".kavel/config.json"; }

    TempDir m_dir;
};

TEST_F(ConfigCommandTest, ValidateReportsEachStatus) {
    auto result = Config({"validate"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "Path   : " + ConfigPath() + "\nStatus : valid\nResult : OK\n");

    WriteFile(ConfigPath(), "{ \"zstdLevel\": ");
    result = Config({"validate"});
    EXPECT_EQ(result.exitCode, 6);
    // The comparison stops before the error detail, so the wording of the JSON error is left open.
    EXPECT_EQ(result.out.substr(0, result.out.find("Error  : ")),
              "Path   : " + ConfigPath() + "\nStatus : invalid\n");
    EXPECT_NE(result.out.find("\nError  : "), std::string::npos);

    posix::RemoveFile(ConfigPath());
    result = Config({"validate"});
    // A missing file is not a failure, unlike an invalid one, which exits with 6.
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out,
              "Path   : " + ConfigPath() + "\nStatus : missing\nResult : OK. Built-in defaults will be used.\n");
}

TEST_F(ConfigCommandTest, SetValidatesAndKeepsTheOtherValue) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // 0 and 23 lie just outside the allowed range of 1 to 22. In the repeated --parallel case the
    // first value is good, yet the missing second one rejects the whole command.
    const Case usageErrors[] = {
        {{"set", "--zstd", "23"}, "Error: --zstd must be in [1, 22].\n"},
        {{"set", "--zstd", "0"}, "Error: --zstd must be in [1, 22].\n"},
        {{"set", "--parallel", "0"}, "Error: --parallel must be a positive integer.\n"},
        {{"set", "--parallel", "x"}, "Error: --parallel must be a positive integer.\n"},
        {{"set", "--zstd"}, "Error: --zstd requires a value.\n"},
        {{"set", "--parallel", "2", "--parallel"}, "Error: --parallel requires a value.\n"},
        {{"set"}, "at least one option is required.\n"},
        {{"set", "--level", "3"}, "unknown option: --level\n"},
    };
    const std::string before = ReadFile(ConfigPath());
    for (const auto& c : usageErrors) {
        const auto result = Config(c.args);
        EXPECT_EQ(result.exitCode, 2) << c.err;
        EXPECT_EQ(result.err, c.err);
        // A rejected set must leave the file byte for byte as it was.
        EXPECT_EQ(ReadFile(ConfigPath()), before) << c.err;
    }

    WriteFile(ConfigPath(), "{ \"defaultParallelism\": 3 }");
    // Option names ignore case and spaces around the value are dropped.
    auto result = Config({"set", "--ZSTD", " 5 "});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "updated config.\nPath: " + ConfigPath() + "\n");
    // The one-line file is written anew with CR LF and an indent of two spaces, without a final
    // line end, and the value 3 that was not named is kept.
    EXPECT_EQ(ReadFile(ConfigPath()), "{\r\n  \"defaultParallelism\": 3,\r\n  \"zstdLevel\": 5\r\n}");

    // When an option is repeated the last value wins, so 6 is stored, while level 5 from the
    // previous set stays.
    ASSERT_EQ(Config({"set", "--parallel", "4", "--parallel", "6"}).exitCode, 0);
    EXPECT_EQ(ReadFile(ConfigPath()), "{\r\n  \"defaultParallelism\": 6,\r\n  \"zstdLevel\": 5\r\n}");
}

TEST_F(ConfigCommandTest, ShowPathInitAndSubcommandErrors) {
    posix::RemoveFile(ConfigPath());
    auto result = Config({"show"});
    EXPECT_EQ(result.exitCode, 0);
    // The text ends before the effective parallelism, so that number is not checked.
    const std::string expectedStart = "Path                : " + ConfigPath() +
                                      "\nExists              : False\nStatus              : missing\n"
                                      "defaultParallelism  : (unset)\nzstdLevel           : (unset)\n"
                                      "EffectiveParallel   : ";
    EXPECT_EQ(result.out.substr(0, expectedStart.size()), expectedStart);
    // With no file the effective level is 4, the same as in the template that init writes below.
    EXPECT_NE(result.out.find("\nEffectiveZstdLevel  : 4\n"), std::string::npos);

    result = Config({"init"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "wrote config.json from template.\nPath: " + ConfigPath() + "\n");
    EXPECT_EQ(ReadFile(ConfigPath()), "{\r\n  \"defaultParallelism\": 8,\r\n  \"zstdLevel\": 4\r\n}");

    result = Config({"path"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, ConfigPath() + "\n");

    // Subcommand names are case-sensitive, unlike option names such as --ZSTD.
    result = Config({"SHOW"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "unknown subcommand: SHOW\n");
    EXPECT_EQ(result.out.substr(0, 11), "Use:\nUsage:");

    result = Config({"path", "extra"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "too many arguments.\n");
    // A known subcommand with too many arguments prints only its own usage, while an unknown one
    // prints the general usage.
    EXPECT_EQ(result.out, "Use:\nkavel config path\n");
}

TEST(ConfigCommandOutsideTest, UsageAndNotAWorkspace) {
    TempDir dir;
    auto result = RunKavel({"config"}, {.cwd = dir.Path()});
    EXPECT_EQ(result.exitCode, 0);
    // 48 is the length of the expected text, so it must change together with it.
    EXPECT_EQ(result.out.substr(0, 48), "Show/Init/Set/Validate .kavel/config.json.\nUse:\n");
    // The usage ends with a line of four spaces.
    EXPECT_EQ(result.out.substr(result.out.size() - 13), "levels.\n    \n");
    // The space before the line end belongs to the expected output.
    EXPECT_NE(result.out.find("referenced by snapshots, \n"), std::string::npos);

    result = RunKavel({"config", "show"}, {.cwd = dir.Path()});
    // Plain "config" prints its usage anywhere, but "show" needs a workspace.
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(result.err, "Error: This directory is not a Kavel workspace.\n       Please run 'kavel init' first.\n");
}

} // namespace
} // namespace kavel::test
