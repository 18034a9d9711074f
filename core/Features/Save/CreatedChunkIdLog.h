#pragma once
// Records the ids of the chunk files a save run created, so that a failed run can delete them
// again. Ids stay in memory up to a count derived from the available memory (256 bytes per id),
// then go to a text file "<prefix>_<32 hex>.log" in the temporary folder, one id per line.
// Record() is safe from any thread; every file operation takes the gate. Failures of the file part
// are ignored (the ids then stay in memory, or a late id is dropped).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Posix/Posix.h"

namespace kavel {

class CreatedChunkIdLog {
public:
    static constexpr std::int32_t kBytesPerId = 256;
    static constexpr std::int32_t kMinimumCount = 131072;
    static constexpr std::int32_t kRetrySpillEvery = 4096;

    // Throws ArgumentNullError "tempRoot". spillAfterCount overrides the memory-derived count (tests).
    CreatedChunkIdLog(const std::string& tempRoot, std::int64_t availableMemoryBytes, const std::string& prefix,
                      std::int32_t spillAfterCount = 0);
    ~CreatedChunkIdLog();
    CreatedChunkIdLog(const CreatedChunkIdLog&) = delete;
    CreatedChunkIdLog& operator=(const CreatedChunkIdLog&) = delete;

    // Records one id; empty ids are ignored. Never fails.
    void Record(const std::string& chunkId);
    // Flushes and closes the log file, keeping its path.
    void SealForCleanup();
    // Seals, then calls visit for every recorded id: the queued ones first, then the file's lines.
    void EnumerateForCleanup(const std::function<void(const std::string&)>& visit);
    // Seals and deletes the log file. Later calls do nothing more.
    void Dispose();

    std::optional<std::string> LogFilePath() const;
    std::int32_t SpillAfterCount() const noexcept { return m_spillAfter; }

private:
    void StartSpill();
    bool OpenLogFileLocked();
    void AppendLineLocked(const std::string& id);
    void FlushLocked();

    const std::string m_tempRoot;
    const std::string m_prefix;
    const std::int32_t m_spillAfter;

    std::mutex m_queueMutex;  // guards m_queue
    std::deque<std::string> m_queue;
    std::atomic<std::int32_t> m_count{0};
    std::atomic<int> m_mode{0};  // 0 memory, 1 starting to spill, 2 file

    mutable std::mutex m_gate;  // guards the file part below
    posix::UniqueFd m_fd;
    std::string m_buffer;
    std::optional<std::string> m_path;
};

} // namespace kavel
