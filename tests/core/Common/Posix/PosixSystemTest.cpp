// Tests of the process limits the POSIX layer reads and raises.
#include "core/Common/Posix/Posix.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>

namespace kavel {
namespace {

// Sets this process's soft limit of open files for the test's length and puts the old one back.
class SoftOpenFilesLimit {
public:
    explicit SoftOpenFilesLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        struct rlimit lowered = m_saved;
        lowered.rlim_cur = std::min(soft, m_saved.rlim_max);
        m_set = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~SoftOpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool Set() const { return m_set; }
    rlim_t Hard() const { return m_saved.rlim_max; }

private:
    struct rlimit m_saved {};
    bool m_set = false;
};

rlim_t SoftLimit() {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

TEST(PosixSystemTest, TheSoftOpenFilesLimitIsRaisedToTheHardOne) {
    SoftOpenFilesLimit low(64);
    ASSERT_TRUE(low.Set());
    if (low.Hard() <= 64) GTEST_SKIP() << "the hard limit of open files is 64 or less here";
    ASSERT_EQ(SoftLimit(), 64u);
    const auto spare = posix::SpareDescriptors();
    ASSERT_TRUE(spare.has_value());
    EXPECT_LT(*spare, 64u);

    posix::RaiseOpenFilesLimit();
    EXPECT_EQ(SoftLimit(), low.Hard());
    // What is open now is not spare: one more descriptor leaves one fewer.
    const auto before = posix::SpareDescriptors();
    const int extra = ::dup(0);
    ASSERT_GE(extra, 0);
    const auto after = posix::SpareDescriptors();
    ::close(extra);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(*after + 1, *before);
    EXPECT_LE(*before, static_cast<std::size_t>(low.Hard()));
}

} // namespace
} // namespace kavel
