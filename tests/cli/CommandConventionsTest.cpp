#include <gtest/gtest.h>

#include <sstream>

#include "cli/CommandConventions.h"
#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"

namespace kavel::cli {
namespace {

TEST(CommandConventionsTest, ErrorLinesIndentFurtherLines) {
    std::ostringstream err;
    CommandConventions::WriteError(err, "first\nsecond\r\nthird");
    EXPECT_EQ(err.str(), "Error: first\n       second\n       third\n");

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
