#include <gtest/gtest.h>

#include <sstream>

#include "cli/CommandConventions.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"

namespace kavel::cli {
namespace {

TEST(CommandConventionsTest, ErrorLinesIndentFurtherLinesAndQuoteAMessageWithAControlCharacter) {
    std::ostringstream err;
    CommandConventions::WriteError(err, "Path not found: 'docs/a.txt'");
    CommandConventions::WriteErrorContinuation(err, "second");
    EXPECT_EQ(err.str(), "Error: Path not found: 'docs/a.txt'\n       second\n");

    // A line break in a message is a name's: the message stays on its one line.
    std::ostringstream quoted;
    CommandConventions::WriteError(quoted, "Path not found: 'a\nError: forged\x1B[31m'");
    CommandConventions::WriteErrorContinuation(quoted, "in '\tb'");
    EXPECT_EQ(quoted.str(), "Error: \"Path not found: 'a\\nError: forged\\033[31m'\"\n       \"in '\\tb'\"\n");

    // A backslash or a quote leaves a message as it is; a byte that is not UTF-8 (a lone C1 CSI)
    // quotes it as a whole.
    std::ostringstream prose;
    CommandConventions::WriteError(prose, "Path not found: 'a\\b' (\"x\")");
    CommandConventions::WriteErrorContinuation(prose, "in 'c\x9B[2J'");
    EXPECT_EQ(prose.str(), "Error: Path not found: 'a\\b' (\"x\")\n       \"in 'c\\233[2J'\"\n");

    std::ostringstream classified;
    EXPECT_EQ(
        CommandConventions::WriteClassifiedError(classified, FileNotFoundError("Could not find file 'x'."), "reading"), 4);
    EXPECT_EQ(classified.str(), "Error: Could not find file 'x'.\n");
    EXPECT_EQ(CommandConventions::WriteClassifiedError(classified, InvalidOperationError("boom"), "reading"), 1);
}

TEST(CommandConventionsTest, ParallelismClampAndNote) {
    EXPECT_EQ(CommandConventions::ClampParallelism(0, 4), 1);
    EXPECT_EQ(CommandConventions::ClampParallelism(-3, 4), 1);
    EXPECT_EQ(CommandConventions::ClampParallelism(3, 4), 3);
    EXPECT_EQ(CommandConventions::ClampParallelism(9, 4), 4);
    EXPECT_EQ(CommandConventions::ClampParallelism(9, 0), 1);

    const int cpus = posix::ProcessorCount();
    std::ostringstream err;
    EXPECT_EQ(CommandConventions::ResolveParallelism(std::nullopt, 1, err), 1);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(CommandConventions::ResolveParallelism(cpus + 5, 1, err), cpus);
    EXPECT_EQ(err.str(), "Note: --parallel " + std::to_string(cpus + 5) + " is clamped to " + std::to_string(cpus) +
                             " (cpu=" + std::to_string(cpus) + ").\n");
}

} // namespace
} // namespace kavel::cli
