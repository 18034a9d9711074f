#pragma once
// Permission checks do not apply to the privileged user, so a test about them reruns itself as the
// unprivileged user "nobody" (RunOptions::unprivileged) when the suite runs privileged.

#include <gtest/gtest.h>

#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {

// Runs the current test alone in a child process as "nobody", with env added to its environment.
inline RunResult RerunCurrentTestUnprivileged(const std::map<std::string, std::string>& env = {}) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    RunOptions options;
    options.env = env;
    options.env["TMPDIR"] = "/tmp";
    options.unprivileged = true;
    return RunProgram(posix::ReadLink("/proc/self/exe"), {filter}, options);
}

} // namespace kavel::test

// At the top of a test that needs permission checks: as the privileged user, rerun the test
// unprivileged, expect it to pass, and end here.
#define KAVEL_RERUN_UNPRIVILEGED_IF_NEEDED()                                                       \
    if (::kavel::posix::IsPrivilegedUser()) {                                                      \
        const auto rerun = ::kavel::test::RerunCurrentTestUnprivileged();                          \
        /* the unprivileged user may be unable to reach the test program or a temporary folder */ \
        if (rerun.out.find("[ RUN      ]") == std::string::npos)                                   \
            GTEST_SKIP() << "cannot run the test as an unprivileged user: " << rerun.err;         \
        EXPECT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;                                    \
        EXPECT_NE(rerun.out.find("[  PASSED  ] 1 test"), std::string::npos) << rerun.out;          \
        return;                                                                                    \
    }
