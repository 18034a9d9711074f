#pragma once
// The buffer behind kavel's standard output: a stream buffer that writes to one descriptor with
// write(2), whole lines at a time on a terminal and in 16 KiB pieces otherwise (as the C library
// buffers standard output).
//
// The first write that fails ends writing for good: what is buffered and everything written later
// is dropped, every later write reports the failure to its stream (which sets badbit), and the
// buffer keeps the cause. A buffer made for a descriptor that was not open never writes at all: the
// number may by then belong to another file.
//
// Any thread may write or flush (a progress line on standard error flushes standard output first);
// the buffer keeps no put area, so every write passes its lock.

#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

namespace kavel::posix {

class DescriptorOutputBuffer final : public std::streambuf {
public:
    static constexpr std::size_t kBufferSize = 16 * 1024;

    enum class State { Open, ClosedAtStart };

    DescriptorOutputBuffer(int fd, State state);
    // Writes what is still buffered; a failure is only kept.
    ~DescriptorOutputBuffer() override;
    DescriptorOutputBuffer(const DescriptorOutputBuffer&) = delete;
    DescriptorOutputBuffer& operator=(const DescriptorOutputBuffer&) = delete;

    // Whether a write failed (or the descriptor was closed at the start).
    bool Failed() const;
    // Whether the failure is a pipe whose reading end is closed (EPIPE).
    bool BrokenPipe() const;
    // The system's words for the failure ("No space left on device"); empty while nothing failed.
    std::string FailureText() const;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    // Writes count bytes; false, after dropping what is buffered, when that fails. m_mutex held.
    bool WriteLocked(const char* data, std::size_t count);
    // Writes the buffered bytes. m_mutex held.
    bool DrainLocked();

    const int m_fd;
    const bool m_lineBuffered;
    mutable std::mutex m_mutex;  // guards m_error and m_pending
    int m_error;                 // errno of the failed write; 0 while none failed
    std::vector<char> m_pending;
};

} // namespace kavel::posix
