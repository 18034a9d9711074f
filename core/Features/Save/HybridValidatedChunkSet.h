#pragma once
// The validated-chunk set of a full-rescan save: ids stay in memory up to a count derived from the
// available memory (192 bytes per id), then new ids go to a temporary SQLite set. An id added to
// memory before the switch is consulted first afterwards. Safe for concurrent use.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/Features/Save/IValidatedChunkSet.h"
#include "core/Features/Save/SqliteValidatedChunkSet.h"

namespace kavel {

class HybridValidatedChunkSet final : public IValidatedChunkSet {
public:
    static constexpr std::int32_t kBytesPerId = 192;
    static constexpr std::int32_t kMinimumCount = 262144;

    // Throws ArgumentNullError "tempRoot". spillAfterCount overrides the memory-derived count (tests).
    HybridValidatedChunkSet(const std::string& tempRoot, const std::string& prefix, std::int64_t availableMemoryBytes,
                            std::int32_t spillAfterCount = 0);
    ~HybridValidatedChunkSet() override;

    bool TryMarkValidated(const std::string& chunkId) override;
    // Disposes the SQLite set (deleting its files). Later calls do nothing.
    void Dispose();

    std::int32_t SpillAfterCount() const noexcept { return m_spillAfter; }

private:
    void EnableSqlite();

    const std::string m_tempRoot;
    const std::string m_prefix;
    const std::int32_t m_spillAfter;

    std::mutex m_memoryMutex;  // guards m_memory
    std::unordered_set<std::string> m_memory;
    std::atomic<std::int32_t> m_count{0};

    std::mutex m_gate;  // guards the creation and disposal of m_sqlite
    std::shared_ptr<SqliteValidatedChunkSet> m_sqlite;
    std::atomic<bool> m_hasSqlite{false};
};

} // namespace kavel
