#include "core/Features/Restore/RestoreMovedStore.h"

#include <limits>

#include "core/Common/Errors.h"
#include "core/Common/KavelOsMemory.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/TextUtil.h"

namespace kavel {

RestoreMovedStore::RestoreMovedStore(std::string dbPath, int initialCapacity, MemoryProbe memoryProbe)
    : m_dbPath(std::move(dbPath)), m_memoryProbe(std::move(memoryProbe)) {
    if (TextUtil::IsBlank(m_dbPath)) throw ArgumentNullError("dbPath");
    if (!m_memoryProbe) m_memoryProbe = [] { return KavelOsMemory::TryGetAvailableMemoryBytesBestEffort(); };
    m_memory.reserve(static_cast<std::size_t>(initialCapacity < 0 ? 0 : initialCapacity));
}

RestoreMovedStore::~RestoreMovedStore() { Dispose(); }

std::int64_t RestoreMovedStore::EstimateBytes(std::int64_t count, std::int64_t characters) noexcept {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (count > kMax / kBytesPerItem || characters > kMax / 2) return kMax;
    const std::int64_t a = count * kBytesPerItem;
    const std::int64_t b = characters * 2;
    return a > kMax - b ? kMax : a + b;
}

void RestoreMovedStore::AddToMemory(RestoreMovedItem item) {
    m_memoryCharacters += static_cast<std::int64_t>(item.TargetPath.size() + item.StashPath.size());
    m_memory.push_back(std::move(item));
}

void RestoreMovedStore::OnSqliteFailure() noexcept {
    m_sqliteFailed = true;
    // Records the database lost with its open transaction come back to memory, in order; they are
    // newer than every committed row.
    for (auto& lost : m_sqlite->TakeUncommitted()) AddToMemory(std::move(lost));
}

void RestoreMovedStore::Add(RestoreMovedItem item) {
    ++m_count;
    if (m_sqlite && !m_sqliteFailed) {
        try {
            m_sqlite->Add(item);
        } catch (...) {
            OnSqliteFailure();
            AddToMemory(std::move(item));
            return;
        }
        if (m_sqlite->CommitDue()) {
            try {
                m_sqlite->CommitAndRestartTransaction();
            } catch (...) {
                OnSqliteFailure();  // the item was part of the lost transaction
            }
        }
        return;
    }
    AddToMemory(std::move(item));
    if (!m_spillFailed && !m_sqlite && ShouldSwitchToSqlite()) {
        if (!TrySwitchToSqlite()) m_spillFailed = true;
    }
}

bool RestoreMovedStore::ShouldSwitchToSqlite() {
    if (m_count < kSpillCheckInterval || m_count < m_nextCheck) return false;
    m_nextCheck = m_count + kSpillCheckInterval;
    const std::int64_t available = m_memoryProbe();
    const std::int64_t budget = available > 0 ? available / 5 : 0;
    return EstimateBytes(m_count, m_memoryCharacters) >= budget;
}

bool RestoreMovedStore::TrySwitchToSqlite() noexcept {
    std::unique_ptr<SqliteMovedStore> store;
    try {
        posix::MakeDirectories(KavelPaths::GetDirectoryName(m_dbPath));
        store = std::make_unique<SqliteMovedStore>(m_dbPath);
        for (const auto& item : m_memory) store->Add(item);
        store->CommitAndRestartTransaction();
    } catch (...) {
        if (store) store->Dispose();
        return false;
    }
    m_sqlite = std::move(store);
    m_memory.clear();
    m_memory.shrink_to_fit();
    m_memoryCharacters = 0;
    return true;
}

void RestoreMovedStore::ForEachReverse(const std::function<void(const RestoreMovedItem&)>& visit) {
    for (auto it = m_memory.rbegin(); it != m_memory.rend(); ++it) visit(*it);
    if (m_sqlite) m_sqlite->ForEachReverse(visit);
}

std::vector<RestoreMovedItem> RestoreMovedStore::EnumerateReverse() {
    std::vector<RestoreMovedItem> items;
    ForEachReverse([&](const RestoreMovedItem& item) { items.push_back(item); });
    return items;
}

void RestoreMovedStore::Dispose() noexcept {
    if (m_sqlite) m_sqlite->Dispose();
}

} // namespace kavel
