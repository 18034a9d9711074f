#include "core/Common/Posix/PosixHost.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/PosixBeneath.h"

namespace kavel::posix {

namespace {

// Ctrl+C, a polite request to end (what a supervisor sends first) and the hang-up of a closed
// terminal or dropped remote session are all a cancel: the command rolls back what it started and
// exits with the cancel code instead of dying mid-write.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_interruptAttached = 0;

// Only sets the interrupt's flag (RequestInterrupt): the run's waits run its callbacks.
extern "C" void OnInterrupt(int) {
    if (g_interruptAttached != 0) RequestInterrupt();
}

int OpenFlags(OpenMode mode) {
    switch (mode) {
    case OpenMode::Read: return O_RDONLY;
    case OpenMode::ReadWrite: return O_RDWR;
    case OpenMode::CreateNew: return O_RDWR | O_CREAT | O_EXCL;
    case OpenMode::CreateOrTruncate: return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::CreateOrOpen: return O_RDWR | O_CREAT;
    case OpenMode::Append: return O_WRONLY | O_CREAT | O_APPEND;
    }
    return O_RDONLY;
}

int OpenAtRaw(int dirFd, const char* name, int flags, unsigned permissions) {
    int fd;
    do {
        fd = ::openat(dirFd, name, flags | O_CLOEXEC | O_NOFOLLOW, permissions);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

ClosedStandardDescriptors ReopenClosedStandardDescriptors() noexcept {
    ClosedStandardDescriptors closed;
    bool* const flags[] = {&closed.Input, &closed.Output, &closed.Error};
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        *flags[fd] = true;
        int opened;
        do {
            opened = ::open("/dev/null", O_RDONLY);
        } while (opened < 0 && errno == EINTR);
        if (opened < 0) continue;
        // The lowest free descriptor is fd itself, since the ones below it are open.
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    return closed;
}

WakePipe::WakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno(errno, "pipe");
    m_read.Reset(fds[0]);
    m_write.Reset(fds[1]);
}

bool WakePipe::Notify() const noexcept {
    const char byte = 1;
    while (true) {
        if (::write(m_write.Get(), &byte, 1) == 1) return true;
        if (errno == EINTR) continue;
        // A full pipe already wakes the reader.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

std::size_t WakePipe::Drain() const noexcept {
    std::size_t total = 0;
    char buffer[64];
    while (true) {
        const ssize_t n = ::read(m_read.Get(), buffer, sizeof buffer);
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return total;
}

std::vector<PollState> WaitReadable(const std::vector<int>& fds, int timeoutMs) {
    std::vector<pollfd> polls(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) polls[i] = pollfd{fds[i], POLLIN, 0};
    int ready;
    do {
        ready = ::poll(polls.data(), polls.size(), timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) ThrowErrno(errno, "poll");
    std::vector<PollState> states(fds.size(), PollState::Idle);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        const short events = polls[i].revents;
        if (events & POLLIN) {
            states[i] = PollState::Readable;
        } else if (events & POLLHUP) {
            // A hang-up without data still ends in a read of 0 bytes: report it as readable.
            states[i] = PollState::Readable;
        } else if (events & (POLLERR | POLLNVAL)) {
            states[i] = PollState::Closed;
        }
    }
    return states;
}

void InstallInterruptNotifier() {
    g_interruptAttached = 1;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kInterruptSignals) {
        // Ignored at start, SIGINT (a shell's background job) and SIGHUP (nohup) stay ignored: who
        // started the run asked for it. SIGTERM is always a cancel.
        if (signal != SIGTERM) {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) != 0) ThrowErrno(errno, "sigaction");
            if (current.sa_handler == SIG_IGN) continue;
        }
        if (::sigaction(signal, &action, nullptr) != 0) ThrowErrno(errno, "sigaction");
    }
}

void DetachInterruptNotifier() noexcept { g_interruptAttached = 0; }

void IgnoreWriteRefusalSignals() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGPIPE, SIGXFSZ}) ::sigaction(signal, &action, nullptr);
}

bool IsAccessDenied(int errorNumber) noexcept { return errorNumber == EACCES || errorNumber == EPERM; }

bool IsOtherFileSystem(int errorNumber) noexcept { return errorNumber == EXDEV; }
bool IsReadOnlyFileSystem(int errorNumber) noexcept { return errorNumber == EROFS; }

bool IsWriteRefused(int errorNumber) noexcept {
    return IsAccessDenied(errorNumber) || IsReadOnlyFileSystem(errorNumber);
}

std::string UnsafeLinkMessage(const std::string& path) {
    return "The path '" + path + "' is a symbolic link or not the expected kind of entry; it is blocked for safety.";
}

UniqueFd OpenDirectoryBeneath(const std::string& root, std::string_view relative, bool create) {
    const UniqueFd top = OpenDirectory(root, FollowLinks::Yes);
    return OpenFolderBeneath(top.Get(), root, relative, create);
}

UniqueFd OpenFileAt(int dirFd, const std::string& name, OpenMode mode, unsigned permissions,
                    const std::string& pathForErrors) {
    const int fd = OpenAtRaw(dirFd, name.c_str(), OpenFlags(mode) | (mode == OpenMode::Read ? O_NONBLOCK : 0),
                             permissions);
    if (fd < 0) {
        if (errno == ELOOP) throw IoError(UnsafeLinkMessage(pathForErrors), errno);
        ThrowErrno(errno, pathForErrors);
    }
    return UniqueFd(fd);
}

UniqueFd CreateNewFileAt(int dirFd, const std::string& name, unsigned permissions, const std::string& pathForErrors) {
    const int fd = OpenAtRaw(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, permissions);
    if (fd < 0) {
        if (errno == EEXIST) return UniqueFd();
        ThrowErrno(errno, pathForErrors);
    }
    return UniqueFd(fd);
}

} // namespace kavel::posix
