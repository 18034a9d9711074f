/*
 * Checks the command table in process: its size and ends, how names and help words are matched,
 * and which commands need the repository lock.
 */
#include <gtest/gtest.h>

#include "cli/Program.h"
#include "cli/RepositoryLock.h"

namespace kavel::cli {
namespace {

TEST(ProgramTest, CommandLookupIgnoresCaseAndHelpWordsDoNot) {
    const CommandList commands = Program::CreateCommands();
    ASSERT_EQ(commands.size(), 21u);
    // The table has an order of its own, from init to activity, unlike the alphabetical usage
    // text.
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
        // Commands need the lock unless named here, so a new command without it must be added to
        // this condition.
        EXPECT_EQ(RepositoryLock::CommandNeedsLock(command->Name()),
                  command->Name() != "init" && command->Name() != "version" && command->Name() != "activity");
    }
}

} // namespace
} // namespace kavel::cli
