/*
 * Starts the program once with its version command and expects exit code 0.
 */
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

TEST(SmokeTest, ProgramRuns) {
    auto result = RunKavel({"version"});
    EXPECT_EQ(result.exitCode, 0);
}

} // namespace
} // namespace kavel::test
