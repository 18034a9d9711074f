// The standard-input cancel watcher: which lines cancel, a cancel line cancels the run, and stopping
// it never waits on a wake-up that could not be written.
#include "cli/StdinCancelWatcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <string>

#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel::cli {
namespace {

class InputPipe {
public:
    InputPipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        m_read.Reset(fds[0]);
        m_write.Reset(fds[1]);
    }
    int ReadFd() const { return m_read.Get(); }
    void Write(const std::string& text) const {
        EXPECT_EQ(::write(m_write.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

private:
    posix::UniqueFd m_read;
    posix::UniqueFd m_write;
};

TEST(StdinCancelWatcherTest, CancelLines) {
    struct Case {
        const char* line;
        bool cancels;
    };
    const Case cases[] = {
        {"  Cancel  ", true}, {"CTRL+C", true}, {"\x03", true},    {"\t ctrl+c\r", true},
        {"\u00A0cancel\u3000", true}, {"cancel now", false}, {"", false}, {"   ", false}, {"\x03\x03", false},
    };
    for (const auto& c : cases) EXPECT_EQ(StdinCancelWatcher::IsCancelLine(c.line), c.cancels) << c.line;
}

TEST(StdinCancelWatcherTest, ACancelLineOnItsInputCancelsTheRun) {
    CancellationSource source;
    const InputPipe input;
    StdinCancelWatcher watcher(source, input.ReadFd());
    input.Write("cancel now\nsave\n");
    std::latch canceled{1};
    auto registration = source.Token().Register([&] { canceled.count_down(); });
    input.Write("  Cancel  \n");
    canceled.wait();
    EXPECT_TRUE(source.IsCancellationRequested());
    watcher.Stop();
}

// Only where another program may still write a line is standard input watched: a pipe (and so a
// FIFO) or a socket; a regular file, /dev/null or a terminal is left to whoever reads it next.
TEST(StdinCancelWatcherTest, OnlyAPipeOrASocketCanCarryACancelLine) {
    const InputPipe pipe;
    EXPECT_TRUE(StdinCancelWatcher::CanCarryCancelLine(pipe.ReadFd()));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const posix::UniqueFd socketEnd(pair[0]), otherEnd(pair[1]);
    EXPECT_TRUE(StdinCancelWatcher::CanCarryCancelLine(socketEnd.Get()));
    test::TempDir dir;
    test::WriteFile(dir / "commands.txt", "cancel\n");
    for (const std::string& path : {dir / "commands.txt", std::string("/dev/null"), std::string("/dev/zero")}) {
        const posix::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.IsValid()) << path;
        EXPECT_FALSE(StdinCancelWatcher::CanCarryCancelLine(file.Get())) << path;
    }
    EXPECT_FALSE(StdinCancelWatcher::CanCarryCancelLine(-1));
}

// The wake-up's write fails (here: its descriptor is replaced by one open only for reading, as a
// write refused by the system would fail): the watcher still ends, from its poll's timeout and the
// stop flag, instead of leaving Stop, and the whole run, waiting in join.
TEST(StdinCancelWatcherTest, StopEndsTheWatcherWhenItsWakeUpCannotBeWritten) {
    CancellationSource source;
    const InputPipe input;
    // The watcher's wake-up pipe takes the two lowest free descriptors, these.
    int probe[2];
    ASSERT_EQ(::pipe2(probe, O_CLOEXEC), 0);
    ::close(probe[0]);
    ::close(probe[1]);
    StdinCancelWatcher watcher(source, input.ReadFd());
    ASSERT_TRUE(posix::ReadLink("/proc/self/fd/" + std::to_string(probe[1])).starts_with("pipe:"));
    // Another write end stays open, so that the read end does not hang up (which would wake it).
    const posix::UniqueFd otherWriteEnd(::fcntl(probe[1], F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(otherWriteEnd.IsValid());
    const posix::UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readOnly.IsValid());
    ASSERT_EQ(::dup3(readOnly.Get(), probe[1], O_CLOEXEC), probe[1]);
    const char byte = 1;
    ASSERT_EQ(::write(probe[1], &byte, 1), -1) << "the wake-up can no longer be written";
    watcher.Stop();  // returns, whether the watcher waits in poll or had not got there yet
    EXPECT_FALSE(source.IsCancellationRequested());
}

} // namespace
} // namespace kavel::cli
