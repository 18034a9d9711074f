#pragma once
// Recently read tree payloads, keyed by tree hash, bounded by an entry count and by the sum of the
// payload sizes (both limits inclusive); the least recently used entries go first. Look-up,
// promotion, insertion and each eviction take constant time. Safe to call from any thread.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <cstdint>
#include <list>
#include <mutex>

namespace kavel::gui {

class PayloadLruCache {
public:
    struct Entry {
        QString Key;
        QByteArray Value;
        std::int32_t Size = 0;

        bool operator==(const Entry&) const = default;
    };

    // maxEntries <= 0 is an ArgumentOutOfRangeError naming "maxEntries"; otherwise maxBytes <= 0
    // is one naming "maxBytes".
    PayloadLruCache(std::int32_t maxEntries, std::int64_t maxBytes);

    // True with the payload on a hit (which counts as a use); false with an empty array otherwise.
    bool TryGet(const QString& key, QByteArray& payload);
    // Stores or replaces the entry, then evicts down to the limits. A blank key or an empty
    // payload is ignored; a payload larger than the byte limit is not kept (and evicts the rest).
    void Put(const QString& key, const QByteArray& payload);
    void Clear();

    std::int32_t Count() const;
    std::int64_t CurrentBytes() const;

private:
    using Recency = std::list<Entry>;
    void EvictIfNeeded();  // under m_mutex

    const std::int32_t m_maxEntries;
    const std::int64_t m_maxBytes;
    mutable std::mutex m_mutex;  // guards m_map, m_recency and m_currentBytes
    QHash<QString, Recency::iterator> m_map;
    Recency m_recency;  // most recently used first
    std::int64_t m_currentBytes = 0;
};

} // namespace kavel::gui
