#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "cli/Program.h"
#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel::cli {
namespace {

using test::TempDir;

constexpr std::int64_t kTicksPerDay = 864'000'000'000;

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : posix::ListDirectory(folder)) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ProgramTest, TimeTexts) {
    EXPECT_EQ(Program::FormatRoundTripUtc(639079533021234567), "2026-03-01T09:15:02.1234567Z");
    EXPECT_EQ(Program::FormatCrashStamp(639079533021234567), "20260301-091502-123");
    EXPECT_EQ(Program::FormatRoundTripUtc(638448479999990000), "2024-02-29T23:59:59.9990000Z");
    EXPECT_EQ(Program::FormatCrashStamp(638448479999990000), "20240229-235959-999");
}

TEST(ProgramTest, CancelLines) {
    struct Case {
        const char* line;
        bool cancels;
    };
    const Case cases[] = {
        {"  Cancel  ", true}, {"CTRL+C", true}, {"\x03", true},    {"\t ctrl+c\r", true},
        {"\u00A0cancel\u3000", true}, {"cancel now", false}, {"", false}, {"   ", false}, {"\x03\x03", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Program::IsCancelLine(c.line), c.cancels) << c.line;
}

TEST(ProgramTest, ActivityResultLabels) {
    EXPECT_EQ(Program::ClassifyActivityResult(0), "success");
    EXPECT_EQ(Program::ClassifyActivityResult(130), "canceled");
    EXPECT_EQ(Program::ClassifyActivityResult(99), "fatal");
    for (int code : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(Program::ClassifyActivityResult(code), "failed");
}

TEST(ProgramTest, CommandLookupIgnoresCaseAndHelpWordsDoNot) {
    const CommandList commands = Program::CreateCommands();
    ASSERT_EQ(commands.size(), 21u);
    EXPECT_EQ(commands.front()->Name(), "init");
    EXPECT_EQ(commands.back()->Name(), "activity");
    ASSERT_NE(Program::ResolveCommand(commands, "DIFF-Text"), nullptr);
    EXPECT_EQ(Program::ResolveCommand(commands, "DIFF-Text")->Name(), "diff-text");
    ASSERT_NE(Program::ResolveCommand(commands, "AutoSave"), nullptr);
    EXPECT_EQ(Program::ResolveCommand(commands, "AutoSave")->Name(), "autosave");
    EXPECT_EQ(Program::ResolveCommand(commands, "nosuch"), nullptr);
    EXPECT_TRUE(Program::IsHelp("--help"));
    EXPECT_FALSE(Program::IsHelp("--HELP"));
    EXPECT_FALSE(Program::IsHelp("-H"));
    for (const auto& command : commands) {
        EXPECT_EQ(Program::CommandNeedsLock(command->Name()),
                  command->Name() != "init" && command->Name() != "version" && command->Name() != "activity");
    }
}

TEST(ProgramTest, FindsTheEnclosingWorkspace) {
    TempDir dir;
    posix::MakeDirectories(dir / "ws/.kavel");
    posix::MakeDirectories(dir / "ws/a/b");
    posix::MakeDirectories(dir / "other");
    EXPECT_EQ(Program::FindRepoRootFrom(dir / "ws/a/b"), dir / "ws");
    EXPECT_EQ(Program::FindRepoRootFrom(dir / "ws"), dir / "ws");
    // A ".kavel" file is no workspace.
    test::WriteFile(dir / "other/.kavel", "x");
    const auto found = Program::FindRepoRootFrom(dir / "other");
    EXPECT_TRUE(!found || found->find(dir.Path()) == std::string::npos);
}

TEST(ProgramTest, CrashReportNameAndHeader) {
    TempDir dir;
    const std::string folder = dir / "crash";
    const std::int64_t now = 639079533021234567;
    const std::string path =
        Program::WriteCrashReport(folder, "main.catch", std::make_exception_ptr(IoError("disk on fire")), now);

    const std::string name = path.substr(folder.size() + 1);
    EXPECT_TRUE(std::regex_match(name, std::regex("crash-cli-20260301-091502-123-[0-9a-f]{32}\\.txt"))) << name;
    const std::string content = test::ReadFile(path);
    const std::string expectedStart = "Kavel Crash (" + Program::GetCliVersion() +
                                      ")\r\n"
                                      "UTC: 2026-03-01T09:15:02.1234567Z\r\n"
                                      "Origin: main.catch\r\n"
                                      "OS: ";
    EXPECT_EQ(content.substr(0, expectedStart.size()), expectedStart);
    EXPECT_NE(content.find("\r\nProcess: x64\r\n\r\n"), std::string::npos);
    EXPECT_NE(content.find("IoError: disk on fire\r\n"), std::string::npos);
    EXPECT_EQ(content.substr(0, 3).find("\xEF\xBB\xBF"), std::string::npos);
    EXPECT_EQ(content.find("\n\n"), std::string::npos);  // every line break is CR LF
}

TEST(ProgramTest, CrashRetentionKeepsNewestFiftyAndLeavesOtherPrograms) {
    TempDir dir;
    const std::string folder = dir / "crash";
    posix::MakeDirectories(folder);
    const std::int64_t now = posix::UtcNowTicks();
    // 55 recent reports, one 40 days old, and reports of the desktop program (one of them old).
    for (int i = 0; i < 55; ++i) {
        const std::string path = folder + "/crash-cli-recent-" + std::to_string(100 + i) + ".txt";
        test::WriteFile(path, "x");
        posix::SetLastWriteTicks(path, now - (i + 1) * 60 * 10'000'000LL);  // i+1 minutes old
    }
    test::WriteFile(folder + "/crash-cli-old.txt", "x");
    posix::SetLastWriteTicks(folder + "/crash-cli-old.txt", now - 40 * kTicksPerDay);
    test::WriteFile(folder + "/crash-gui-old.txt", "x");
    posix::SetLastWriteTicks(folder + "/crash-gui-old.txt", now - 40 * kTicksPerDay);
    test::WriteFile(folder + "/crash-gui-new.txt", "x");
    test::WriteFile(folder + "/crash-cli-notes.md", "x");

    const std::string written =
        Program::WriteCrashReport(folder, "main.catch", std::make_exception_ptr(InvalidOperationError("x")), now);

    const auto names = Names(folder);
    std::vector<std::string> cli;
    for (const auto& name : names) {
        if (name.starts_with("crash-cli-") && name.ends_with(".txt")) cli.push_back(name);
    }
    EXPECT_EQ(cli.size(), 50u);
    auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    EXPECT_TRUE(has(written.substr(folder.size() + 1)));
    EXPECT_FALSE(has("crash-cli-old.txt"));
    // The 49 youngest of the 55 stay: recent-100 .. recent-148.
    EXPECT_TRUE(has("crash-cli-recent-148.txt"));
    EXPECT_FALSE(has("crash-cli-recent-149.txt"));
    EXPECT_TRUE(has("crash-gui-old.txt"));
    EXPECT_TRUE(has("crash-gui-new.txt"));
    EXPECT_TRUE(has("crash-cli-notes.md"));
}

TEST(ProgramTest, LockIsExclusiveAndRewritten) {
    TempDir dir;
    posix::MakeDirectories(dir / ".kavel");
    test::WriteFile(dir / ".kavel/.lock", "old content that is longer than the new lock lines ........");
    {
        Program::LockReleaser first = Program::AcquireRepoFileLock(dir.Path());
        EXPECT_TRUE(first.HoldsLock());
        const std::string content = test::ReadFile(dir / ".kavel/.lock");
        EXPECT_TRUE(std::regex_match(content, std::regex("\xEF\xBB\xBFpid=[0-9]+\r\nhost=[^\r\n]*\r\nstarted_utc=[0-9]{4}-[0-9]{2}-"
                                                         "[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{7}Z\r\n")))
            << content;
        try {
            Program::AcquireRepoFileLock(dir.Path());
            FAIL() << "the second lock must fail";
        } catch (const Program::RepoLockException& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Another Kavel process is already running for this repository.\nLock: " + dir.Path() +
                          "/.kavel/.lock");
        }
        first.Release();
        first.Release();
        EXPECT_TRUE(Program::AcquireRepoFileLock(dir.Path()).HoldsLock());
    }
    // The .kavel folder vanished: the run goes on unlocked.
    TempDir empty;
    EXPECT_FALSE(Program::AcquireRepoFileLock(empty.Path()).HoldsLock());
}

TEST(ProgramTest, LockRefusesLinks) {
    TempDir dir;
    test::WriteFile(dir / "outside.txt", "keep me");
    posix::MakeDirectories(dir / "ws/.kavel");
    posix::CreateSymlink(dir / "outside.txt", dir / "ws/.kavel/.lock");
    EXPECT_THROW(Program::AcquireRepoFileLock(dir / "ws"), Program::UnsafeLockPathException);

    posix::MakeDirectories(dir / "real");
    posix::MakeDirectories(dir / "ws2");
    posix::CreateSymlink(dir / "real", dir / "ws2/.kavel");
    EXPECT_THROW(Program::AcquireRepoFileLock(dir / "ws2"), Program::UnsafeLockPathException);
    EXPECT_EQ(test::ReadFile(dir / "outside.txt"), "keep me");
    EXPECT_FALSE(test::Exists(dir / "real/.lock"));
}

} // namespace
} // namespace kavel::cli
