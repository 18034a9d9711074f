/*
 * Collects ids in a queue and, once enough have come, moves them to a buffered text file that
 * clean-up reads back. Record follows m_mode: 0 and 1 push to the queue, 2 appends to the file
 * under the gate. StartSpill takes the queue mutex while it holds the gate, so code holding the
 * queue mutex must not take the gate. An id pushed after the drain stays queued, and
 * EnumerateForCleanup still visits it.
 */
#include "core/Features/Save/CreatedChunkIdLog.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Save/SaveService.h"

namespace kavel {

namespace {

constexpr std::size_t kWriteBufferBytes = 65536;

} // namespace

CreatedChunkIdLog::CreatedChunkIdLog(const std::string& tempRoot, std::int64_t availableMemoryBytes,
                                     const std::string& prefix, std::int32_t spillAfterCount)
    : m_tempRoot(tempRoot), m_prefix(TextUtil::IsBlank(prefix) ? "created_chunks" : prefix),
      m_spillAfter(SaveService::ResolveSpillAfterCount(spillAfterCount, availableMemoryBytes, kBytesPerId,
                                                        kMinimumCount)) {
    if (TextUtil::IsBlank(tempRoot)) throw ArgumentNullError("tempRoot");
}

CreatedChunkIdLog::~CreatedChunkIdLog() { Dispose(); }

void CreatedChunkIdLog::Record(const std::string& chunkId) {
    if (chunkId.empty()) return;
    const int mode = m_mode.load(std::memory_order_acquire);
    if (mode == 2) {
        std::lock_guard gate(m_gate);
        if (!m_fd && !OpenLogFileLocked()) return;
        AppendLineLocked(chunkId);
        return;
    }
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.push_back(chunkId);
    }
    // Not counted: another thread is already starting the spill, and its drain or the clean-up
    // picks this id up.
    if (mode == 1) return;
    const std::int32_t n = m_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    // Retries a spill whose file could not be opened: with a threshold of 131072, the next attempt
    // comes at count 135168, not at the next id.
    if (n >= m_spillAfter && (n == m_spillAfter || n % kRetrySpillEvery == 0)) StartSpill();
}

void CreatedChunkIdLog::StartSpill() {
    int expected = 0;
    // The exchange lets one thread at a time start the spill; the others return with their id
    // already queued.
    if (!m_mode.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    try {
        std::lock_guard gate(m_gate);
        if (!m_fd && !OpenLogFileLocked()) {
            m_mode.store(0, std::memory_order_release);
            return;
        }
        // Set before the swap, so a Record that sees mode 2 waits at the gate until the drained
        // ids are appended.
        m_mode.store(2, std::memory_order_release);
        std::deque<std::string> drained;
        {
            std::lock_guard lock(m_queueMutex);
            drained.swap(m_queue);
        }
        for (const auto& id : drained)
            if (!id.empty()) AppendLineLocked(id);
    } catch (...) {
        // ids lost here only leave their chunks to gc instead of a failed save's clean-up
    }
}

bool CreatedChunkIdLog::OpenLogFileLocked() {
    if (m_fd) return true;
    std::string path;
    try {
        posix::MakeDirectories(m_tempRoot, 0755, posix::FlushNewEntry);
        path = SaveService::NewScratchFilePath(m_tempRoot, m_prefix, ".log");
        m_fd = posix::OpenFile(path, posix::OpenMode::CreateOrTruncate, 0644, posix::FollowLinks::No);
        // Set only once the file is open, so clean-up is not handed a path that failed to open.
        m_path = path;
        m_buffer.reserve(kWriteBufferBytes);
        return true;
    } catch (...) {
        m_fd.Reset();
        return false;
    }
}

void CreatedChunkIdLog::AppendLineLocked(const std::string& id) {
    m_buffer += id;
    m_buffer += '\n';
    if (m_buffer.size() >= kWriteBufferBytes) FlushLocked();
}

void CreatedChunkIdLog::FlushLocked() {
    if (!m_fd || m_buffer.empty()) return;
    try {
        posix::WriteAll(m_fd.Get(), m_buffer.data(), m_buffer.size(), m_path.value_or(""));
    } catch (...) {
        // ids lost here only leave their chunks to gc instead of a failed save's clean-up
    }
    // Cleared after a failed write too, so the buffer cannot grow without bound while writes keep
    // failing.
    m_buffer.clear();
}

void CreatedChunkIdLog::SealForCleanup() {
    std::lock_guard gate(m_gate);
    FlushLocked();
    m_fd.Reset();
}

void CreatedChunkIdLog::EnumerateForCleanup(const std::function<void(const std::string&)>& visit) {
    SealForCleanup();
    std::vector<std::string> queued;
    {
        std::lock_guard lock(m_queueMutex);
        // Copied so that visit runs without the queue mutex held.
        queued.assign(m_queue.begin(), m_queue.end());
    }
    for (const auto& id : queued) visit(id);
    std::optional<std::string> path = LogFilePath();
    if (!path) return;
    std::optional<std::string> text;
    try {
        text = posix::TryReadAllText(*path, posix::FollowLinks::No);
    } catch (...) {
        // an unreadable log leaves its chunks for gc
    }
    if (!text) return;
    for (const auto& line : TextUtil::Split(*text, '\n', TextUtil::SplitOptions::TrimAndRemoveEmpty)) visit(line);
}

void CreatedChunkIdLog::Dispose() {
    SealForCleanup();
    // Taken only after SealForCleanup has released it, because std::mutex is not recursive.
    std::lock_guard gate(m_gate);
    if (m_path) {
        try {
            posix::RemoveFile(*m_path);
        } catch (...) {
            // a log that stays is a scratch file nothing reads again
        }
    }
}

std::optional<std::string> CreatedChunkIdLog::LogFilePath() const {
    std::lock_guard gate(m_gate);
    return m_path;
}

} // namespace kavel
