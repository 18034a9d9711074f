#pragma once
// System calls of the command-line host: the wake-up pipe and poll loop behind the
// standard-input cancel watcher, the SIGINT/SIGTERM/SIGHUP handler that requests the interrupt, the
// ignored SIGPIPE and SIGXFSZ, and opening workspace files relative to a folder without ever following a
// symbolic link.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Posix/Posix.h"

namespace kavel::posix {

// A non-blocking pipe: Notify() writes one byte (async-signal-safe), the read end wakes poll.
class WakePipe {
public:
    WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    int ReadFd() const noexcept { return m_read.Get(); }
    int WriteFd() const noexcept { return m_write.Get(); }
    // Writes one byte, again after EINTR; never blocks. False when the write failed (a full pipe
    // already wakes the reader, and counts as done): a waiter must not rely on this wake alone.
    bool Notify() const noexcept;
    // Reads every pending byte; returns how many there were.
    std::size_t Drain() const noexcept;

private:
    UniqueFd m_read;
    UniqueFd m_write;
};

// What WaitReadable saw on one descriptor.
enum class PollState {
    Idle,      // nothing yet
    Readable,  // data (or end of file) can be read
    Closed,    // hung up with nothing left, an error, or not an open descriptor
};

// Waits until at least one descriptor is readable or closed (forever when timeoutMs < 0).
// Returns one state per descriptor, in the order given.
std::vector<PollState> WaitReadable(const std::vector<int>& fds, int timeoutMs = -1);

// Which standard descriptors were closed when the process started.
struct ClosedStandardDescriptors {
    bool Input = false;
    bool Output = false;
    bool Error = false;
};
// Opens /dev/null, read-only, on each of the descriptors 0, 1 and 2 that is closed, so that no
// descriptor the run opens later (a pipe, a database) becomes standard input, output or error.
// Reading such a descriptor gives end of input and writing it fails with EBADF, as on the closed
// one. Returns which were closed. Never fails.
ClosedStandardDescriptors ReopenClosedStandardDescriptors() noexcept;

// Makes SIGINT, SIGTERM and SIGHUP request the interrupt (RequestInterrupt, Cancellation.h: the
// InterruptTarget's source counts as cancelled) instead of ending the process; SIGINT and SIGHUP
// only when they are not ignored at that moment (a shell's background job keeps ignoring SIGINT, a
// run started under nohup SIGHUP).
void InstallInterruptNotifier();
// From now on those signals do nothing. The run is over and its exit code stands; a signal in its
// last moments must not end it with the signal's status instead.
void DetachInterruptNotifier() noexcept;

// Makes a write that the system refuses with a signal fail with an error instead of ending the
// process: to a pipe whose reading end is closed, EPIPE (SIGPIPE ignored); past the file-size limit
// (ulimit -f), EFBIG, "File too large" naming the file (SIGXFSZ ignored). The run unwinds and removes
// what it made.
void IgnoreWriteRefusalSignals() noexcept;

// True for the errors that mean access is denied (EACCES, EPERM).
bool IsAccessDenied(int errorNumber) noexcept;
// True for the error of a move between two file systems (EXDEV).
bool IsOtherFileSystem(int errorNumber) noexcept;
// True for the error of a write to a file system mounted read-only (EROFS).
bool IsReadOnlyFileSystem(int errorNumber) noexcept;
// True when a write was refused by permission or by a read-only mount: IsAccessDenied or
// IsReadOnlyFileSystem.
bool IsWriteRefused(int errorNumber) noexcept;

// Opens the folder root/relative ('/'-separated, may be empty for root itself) component by
// component with O_NOFOLLOW. With create, missing components are created (mode 0755). A component
// that is a symbolic link or not a folder throws IoError "... is blocked for safety." naming its path.
UniqueFd OpenDirectoryBeneath(const std::string& root, std::string_view relative, bool create);

// Opens name inside the folder dirFd without following a final link (O_NOFOLLOW, O_CLOEXEC).
// pathForErrors names the file in error messages. A final symbolic link throws the
// "blocked for safety" IoError. OpenMode::Read never blocks in the open (a FIFO there does not hold it).
UniqueFd OpenFileAt(int dirFd, const std::string& name, OpenMode mode, unsigned permissions,
                    const std::string& pathForErrors);
// Creates name inside dirFd with O_CREAT | O_EXCL | O_NOFOLLOW; an invalid UniqueFd when something
// (of any kind, links included) already exists there.
UniqueFd CreateNewFileAt(int dirFd, const std::string& name, unsigned permissions, const std::string& pathForErrors);

// The message of the error thrown for a symbolic link or non-folder met where a real entry is required.
std::string UnsafeLinkMessage(const std::string& path);

} // namespace kavel::posix
