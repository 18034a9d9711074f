/*
 * Answers whether an id is new, first from a memory set and, after the count reaches the
 * threshold, from a SQLite set as well. The ids already in memory are not moved over, so both sets
 * are needed to recognise a repeat.
 */
#include "core/Features/Save/HybridValidatedChunkSet.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Save/SaveService.h"

namespace kavel {

HybridValidatedChunkSet::HybridValidatedChunkSet(const std::string& tempRoot, const std::string& prefix,
                                                 std::int64_t availableMemoryBytes, std::int32_t spillAfterCount)
    : m_tempRoot(tempRoot), m_prefix(TextUtil::IsBlank(prefix) ? "validated_chunks" : prefix),
      m_spillAfter(SaveService::ResolveSpillAfterCount(spillAfterCount, availableMemoryBytes, kBytesPerId,
                                                        kMinimumCount)) {
    if (TextUtil::IsBlank(tempRoot)) throw ArgumentNullError("tempRoot");
}

HybridValidatedChunkSet::~HybridValidatedChunkSet() { Dispose(); }

bool HybridValidatedChunkSet::TryMarkValidated(const std::string& chunkId) {
    if (chunkId.empty()) return false;
    if (m_hasSqlite.load(std::memory_order_acquire)) {
        {
            std::lock_guard lock(m_memoryMutex);
            if (m_memory.contains(chunkId)) return false;
        }
        // The shared pointer is copied under the gate and used outside it: Dispose in another
        // thread cannot destroy the set during the call, and callers do not queue at the gate.
        std::shared_ptr<SqliteValidatedChunkSet> sqlite;
        {
            std::lock_guard gate(m_gate);
            sqlite = m_sqlite;
        }
        return sqlite ? sqlite->TryMarkValidated(chunkId) : true;
    }
    {
        std::lock_guard lock(m_memoryMutex);
        if (!m_memory.insert(chunkId).second) return false;
    }
    // Equality makes one thread try the switch, once; if it fails, later ids stay in memory.
    if (m_count.fetch_add(1, std::memory_order_acq_rel) + 1 == m_spillAfter) EnableSqlite();
    return true;
}

void HybridValidatedChunkSet::EnableSqlite() {
    std::lock_guard gate(m_gate);
    if (m_sqlite) return;
    try {
        m_sqlite = SqliteValidatedChunkSet::CreateTemp(m_tempRoot, m_prefix, true);
        // Stored after the pointer, so a thread that reads true does not miss the new set.
        m_hasSqlite.store(true, std::memory_order_release);
    } catch (...) {
        // Stays in memory for the rest of the run.
    }
}

void HybridValidatedChunkSet::Dispose() {
    std::lock_guard gate(m_gate);
    if (m_sqlite) {
        try {
            m_sqlite->Dispose();
        } catch (...) {
            // the set only saves work within this run; a file it leaves is scratch
        }
        m_sqlite.reset();
    }
}

} // namespace kavel
