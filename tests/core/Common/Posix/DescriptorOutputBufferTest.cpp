#include "core/Common/Posix/DescriptorOutputBuffer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "core/Common/Posix/Posix.h"

namespace kavel {
namespace {

using posix::DescriptorOutputBuffer;

// What the descriptor holds, waiting (up to 10 s) until it holds at least wanted bytes: a terminal
// passes bytes on a moment after they were written.
std::string ReadAvailable(int fd, std::size_t wanted = 0) {
    std::string text;
    char buffer[4096];
    while (true) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, text.size() < wanted ? 10000 : 0) != 1 || !(ready.revents & POLLIN)) return text;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// A pipe: every byte arrives, in order, in whole pieces (nothing before the buffer fills or is
// flushed); a terminal gets each line as soon as it ends.
TEST(DescriptorOutputBufferTest, PipeGetsFullPiecesTerminalGetsLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix::UniqueFd readEnd(fds[0]);
    posix::UniqueFd writeEnd(fds[1]);
    std::string expected;
    std::string received;
    {
        DescriptorOutputBuffer buffer(writeEnd.Get(), DescriptorOutputBuffer::State::Open);
        std::ostream out(&buffer);
        out << "first line\n" << 42 << '\n';
        EXPECT_EQ(ReadAvailable(readEnd.Get()), "");
        std::thread reader([&] {
            char chunk[8192];
            ssize_t n;
            while ((n = ::read(readEnd.Get(), chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<std::size_t>(n));
        });
        expected = "first line\n42\n";
        for (int i = 0; expected.size() < 5 * DescriptorOutputBuffer::kBufferSize; ++i) {
            const std::string line = "line " + std::to_string(i) + "\n";
            out << line;
            expected += line;
        }
        out.write(expected.data(), 3);  // a write after the buffer's own pieces keeps its place
        expected += expected.substr(0, 3);
        const std::string large(3 * DescriptorOutputBuffer::kBufferSize, 'x');
        out << large;
        expected += large;
        out.flush();
        EXPECT_TRUE(out.good());
        EXPECT_FALSE(buffer.Failed());
        writeEnd.Reset();
        reader.join();
    }
    EXPECT_EQ(received, expected);

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
    posix::UniqueFd terminal(master);
    posix::UniqueFd slave(::open(::ptsname(master), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(slave.IsValid());
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave.Get(), &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave.Get(), TCSANOW, &raw), 0);
    DescriptorOutputBuffer buffer(slave.Get(), DescriptorOutputBuffer::State::Open);
    std::ostream out(&buffer);
    out << "done 1" << '\n' << "working";
    EXPECT_EQ(ReadAvailable(terminal.Get(), 7), "done 1\n");
    out << " 2\n";
    EXPECT_EQ(ReadAvailable(terminal.Get(), 10), "working 2\n");
}

// The first failed write ends writing for good and keeps its cause; a descriptor that was closed at
// the start is never written to, whatever now has its number.
TEST(DescriptorOutputBufferTest, FailureStopsWritingAndKeepsItsCause) {
    ::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* name;
        DescriptorOutputBuffer::State state;
        bool closeReader;
        std::string cause;
        bool brokenPipe;
    };
    const Case cases[] = {
        {"reader gone", DescriptorOutputBuffer::State::Open, true, "Broken pipe", true},
        {"closed at start", DescriptorOutputBuffer::State::ClosedAtStart, false, "Bad file descriptor", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
        posix::UniqueFd readEnd(fds[0]);
        posix::UniqueFd writeEnd(fds[1]);
        if (c.closeReader) readEnd.Reset();
        DescriptorOutputBuffer buffer(writeEnd.Get(), c.state);
        std::ostream out(&buffer);
        EXPECT_EQ(buffer.Failed(), c.state == DescriptorOutputBuffer::State::ClosedAtStart);
        out << std::string(2 * DescriptorOutputBuffer::kBufferSize, 'x');  // past one piece: written now
        out << "more\n" << 7;
        out.flush();
        EXPECT_TRUE(out.bad());
        EXPECT_TRUE(buffer.Failed());
        EXPECT_EQ(buffer.BrokenPipe(), c.brokenPipe);
        EXPECT_EQ(buffer.FailureText(), c.cause);
        if (readEnd.IsValid()) {
            EXPECT_EQ(ReadAvailable(readEnd.Get()), "");
        }
    }

    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    posix::UniqueFd device(full);
    DescriptorOutputBuffer buffer(device.Get(), DescriptorOutputBuffer::State::Open);
    std::ostream out(&buffer);
    out << "line\n";
    EXPECT_TRUE(out.good());  // only buffered so far
    out.flush();
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(buffer.FailureText(), "No space left on device");
}

} // namespace
} // namespace kavel
