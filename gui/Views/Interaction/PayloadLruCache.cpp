/*
 * Pairs a hash map with a linked list: the map finds a key's node, and the list's order records
 * how lately it was used. Put and TryGet bring a node to the front, and EvictIfNeeded takes nodes
 * from the back. Map, list and byte total have to change together under the one mutex.
 */
#include "gui/Views/Interaction/PayloadLruCache.h"

#include "core/Common/Base/Errors.h"

namespace kavel::gui {

PayloadLruCache::PayloadLruCache(std::int32_t maxEntries, std::int64_t maxBytes)
    : m_maxEntries(maxEntries), m_maxBytes(maxBytes) {
    if (maxEntries <= 0) throw ArgumentOutOfRangeError("maxEntries");
    if (maxBytes <= 0) throw ArgumentOutOfRangeError("maxBytes");
}

bool PayloadLruCache::TryGet(const QString& key, QByteArray& payload) {
    payload = QByteArray();
    if (key.isEmpty()) return false;
    std::lock_guard lock(m_mutex);
    const auto found = m_map.constFind(key);
    if (found == m_map.constEnd()) return false;
    // splice relinks the node without copying it or invalidating its iterator, so the map entry
    // needs no update.
    m_recency.splice(m_recency.begin(), m_recency, found.value());
    payload = found.value()->Value;
    return true;
}

void PayloadLruCache::Put(const QString& key, const QByteArray& payload) {
    if (key.isEmpty() || payload.isEmpty()) return;
    std::lock_guard lock(m_mutex);
    const auto found = m_map.find(key);
    if (found != m_map.end()) {
        m_currentBytes -= found.value()->Size;
        m_recency.erase(found.value());
        m_map.erase(found);
    }
    m_recency.push_front(Entry{key, payload, static_cast<std::int32_t>(payload.size())});
    m_map.insert(key, m_recency.begin());
    m_currentBytes += payload.size();
    EvictIfNeeded();
}

void PayloadLruCache::EvictIfNeeded() {
    while ((m_map.size() > m_maxEntries || m_currentBytes > m_maxBytes) && !m_recency.empty()) {
        // last refers into the node that pop_back destroys, so its key and size are used first.
        // With a limit of 100 bytes, adding 50 to an old 60 and a newer 30 gives 140; dropping the
        // 60 leaves 80.
        const Entry& last = m_recency.back();
        m_map.remove(last.Key);
        m_currentBytes -= last.Size;
        if (m_currentBytes < 0) m_currentBytes = 0;
        m_recency.pop_back();
    }
}

void PayloadLruCache::Clear() {
    std::lock_guard lock(m_mutex);
    m_map.clear();
    m_recency.clear();
    m_currentBytes = 0;
}

std::int32_t PayloadLruCache::Count() const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::int32_t>(m_map.size());
}

std::int64_t PayloadLruCache::CurrentBytes() const {
    std::lock_guard lock(m_mutex);
    return m_currentBytes;
}

} // namespace kavel::gui
