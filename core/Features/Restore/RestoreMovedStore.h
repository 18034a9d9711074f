#pragma once
// The restore journal of one run: records in memory, spilled once to moved.sqlite when an estimate
// of their memory (128 bytes per record plus 2 per path character, checked every 100,000 records)
// reaches a fifth of the available memory. Recording never fails because of the spill machinery: a
// failed spill stays in memory; a failed insert or commit moves the records that the database lost
// back to memory (after the committed ones), and every later record stays in memory. Used by one
// thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Features/Restore/RestoreMovedItem.h"
#include "core/Features/Restore/SqliteMovedStore.h"

namespace kavel {

class RestoreMovedStore {
public:
    static constexpr std::int64_t kSpillCheckInterval = 100000;
    static constexpr std::int64_t kBytesPerItem = 128;

    // Gives the available memory in bytes (0 when unknown).
    using MemoryProbe = std::function<std::int64_t()>;

    // dbPath: where moved.sqlite goes when the journal spills (blank -> ArgumentNullError "dbPath").
    // Nothing is created on disk until then. memoryProbe: empty for KavelOsMemory.
    RestoreMovedStore(std::string dbPath, int initialCapacity, MemoryProbe memoryProbe = {});
    ~RestoreMovedStore();
    RestoreMovedStore(const RestoreMovedStore&) = delete;
    RestoreMovedStore& operator=(const RestoreMovedStore&) = delete;

    void Add(RestoreMovedItem item);
    // Every record, newest first.
    void ForEachReverse(const std::function<void(const RestoreMovedItem&)>& visit);
    std::vector<RestoreMovedItem> EnumerateReverse();
    // Closes the database if there is one, ignoring failures. The caller deletes its folder.
    void Dispose() noexcept;

    std::int64_t Count() const noexcept { return m_count; }
    bool IsSpilled() const noexcept { return m_sqlite != nullptr; }
    SqliteMovedStore* SqliteStoreForTesting() { return m_sqlite.get(); }

    // count * 128 + characters * 2, the largest value on overflow.
    static std::int64_t EstimateBytes(std::int64_t count, std::int64_t characters) noexcept;

private:
    void AddToMemory(RestoreMovedItem item);
    bool ShouldSwitchToSqlite();
    bool TrySwitchToSqlite() noexcept;
    void OnSqliteFailure() noexcept;

    std::string m_dbPath;
    MemoryProbe m_memoryProbe;
    std::vector<RestoreMovedItem> m_memory;
    std::unique_ptr<SqliteMovedStore> m_sqlite;
    std::int64_t m_count = 0;
    std::int64_t m_memoryCharacters = 0;
    std::int64_t m_nextCheck = kSpillCheckInterval;
    bool m_spillFailed = false;
    bool m_sqliteFailed = false;
};

} // namespace kavel
