/*
 * Checks the label the recorder gives an exit code: 0 is success, 130 canceled, 99 fatal, and 1 to
 * 6 are all failed.
 */
#include "cli/ActivityRecorder.h"

#include <gtest/gtest.h>

namespace kavel::cli {
namespace {

TEST(ActivityRecorderTest, ActivityResultLabels) {
    EXPECT_EQ(ActivityRecorder::ClassifyActivityResult(0), "success");
    EXPECT_EQ(ActivityRecorder::ClassifyActivityResult(130), "canceled");
    EXPECT_EQ(ActivityRecorder::ClassifyActivityResult(99), "fatal");
    for (int code : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(ActivityRecorder::ClassifyActivityResult(code), "failed");
}

} // namespace
} // namespace kavel::cli
