/*
 * Checks that Qt runs on its offscreen platform, so no display is needed.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

TEST(DesktopSmokeTest, ApplicationRunsOffscreen) {
    EXPECT_EQ(QApplication::platformName(), "offscreen");
}

} // namespace
} // namespace kavel
