#include "core/Common/Posix/DescriptorOutputBuffer.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace kavel::posix {

namespace {

// Writes every byte, waiting where the descriptor is non-blocking and full. Returns 0, or the errno
// of the write that failed.
int WriteFully(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (written == 0) return EIO;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        // Somebody made the descriptor non-blocking: wait until it takes bytes again (a closed
        // reader or a hang-up shows in the next write).
        pollfd wait{fd, POLLOUT, 0};
        while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
        }
    }
    return 0;
}

} // namespace

DescriptorOutputBuffer::DescriptorOutputBuffer(int fd, State state)
    : m_fd(fd), m_lineBuffered(state == State::Open && ::isatty(fd) == 1),
      m_error(state == State::ClosedAtStart ? EBADF : 0) {
    if (m_error == 0) m_pending.reserve(kBufferSize);
}

DescriptorOutputBuffer::~DescriptorOutputBuffer() {
    std::lock_guard lock(m_mutex);
    DrainLocked();
}

bool DescriptorOutputBuffer::Failed() const {
    std::lock_guard lock(m_mutex);
    return m_error != 0;
}

bool DescriptorOutputBuffer::BrokenPipe() const {
    std::lock_guard lock(m_mutex);
    return m_error == EPIPE;
}

std::string DescriptorOutputBuffer::FailureText() const {
    std::lock_guard lock(m_mutex);
    return m_error != 0 ? std::strerror(m_error) : std::string();
}

bool DescriptorOutputBuffer::WriteLocked(const char* data, std::size_t count) {
    if (m_error == 0 && count > 0) m_error = WriteFully(m_fd, data, count);
    if (m_error == 0) return true;
    m_pending.clear();
    m_pending.shrink_to_fit();
    return false;
}

bool DescriptorOutputBuffer::DrainLocked() {
    const bool written = WriteLocked(m_pending.data(), m_pending.size());
    m_pending.clear();
    return written;
}

DescriptorOutputBuffer::int_type DescriptorOutputBuffer::overflow(int_type c) {
    std::lock_guard lock(m_mutex);
    if (m_error != 0) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    m_pending.push_back(byte);
    if ((m_pending.size() >= kBufferSize || (m_lineBuffered && byte == '\n')) && !DrainLocked()) {
        return traits_type::eof();
    }
    return c;
}

std::streamsize DescriptorOutputBuffer::xsputn(const char* text, std::streamsize count) {
    std::lock_guard lock(m_mutex);
    if (m_error != 0) return 0;
    if (count <= 0) return 0;
    const auto size = static_cast<std::size_t>(count);
    if (m_pending.size() + size > kBufferSize && !DrainLocked()) return 0;
    if (size >= kBufferSize) {
        // Too big to be worth copying: straight to the descriptor, after what was buffered.
        return WriteLocked(text, size) ? count : 0;
    }
    m_pending.insert(m_pending.end(), text, text + size);
    // A short count tells the stream that the text did not arrive.
    if (m_lineBuffered && std::memchr(text, '\n', size) && !DrainLocked()) return 0;
    return count;
}

int DescriptorOutputBuffer::sync() {
    std::lock_guard lock(m_mutex);
    return DrainLocked() ? 0 : -1;
}

} // namespace kavel::posix
