/*
 * Keeps recently used tree payloads within an item limit and a byte limit. The map finds a payload
 * by hash, and the list orders the same hashes by use; each map item holds its list position, so a
 * hit moves to the front without a search. Add and Trim must change map, list and byte total
 * together.
 */
#include "core/Features/Cas/ManifestDb/TreePayloadLruCache.h"

#include "core/Common/Base/Errors.h"

namespace kavel {

namespace {
std::int64_t LengthOf(const TreePayloadLruCache::Payload& payload) {
    return payload ? static_cast<std::int64_t>(payload->size()) : 0;
}
} // namespace

TreePayloadLruCache::TreePayloadLruCache(std::int32_t maxItems, std::int32_t maxBytes)
    : m_maxItems(maxItems), m_maxBytes(maxBytes) {
    if (maxItems <= 0) throw ArgumentOutOfRangeError("maxItems");
    if (maxBytes <= 0) throw ArgumentOutOfRangeError("maxBytes");
}

bool TreePayloadLruCache::TryGet(const std::string& treeHash, Payload& payload) {
    auto it = m_items.find(treeHash);
    if (it == m_items.end()) {
        payload.reset();
        return false;
    }
    // Splicing relinks the node without copying it, so the stored position stays valid.
    m_recency.splice(m_recency.begin(), m_recency, it->second.position);
    payload = it->second.payload;
    return true;
}

void TreePayloadLruCache::Add(const std::string& treeHash, Payload payload) {
    auto it = m_items.find(treeHash);
    if (it != m_items.end()) {
        m_recency.splice(m_recency.begin(), m_recency, it->second.position);
        return;
    }
    m_recency.push_front(treeHash);
    m_totalBytes += LengthOf(payload);
    m_items.emplace(treeHash, Item{std::move(payload), m_recency.begin()});
    Trim();
}

void TreePayloadLruCache::Trim() {
    // The newest payload is at the front and goes last, and only if it alone exceeds the byte
    // limit.
    while (!m_recency.empty() &&
           (m_items.size() > static_cast<std::size_t>(m_maxItems) || m_totalBytes > m_maxBytes)) {
        auto it = m_items.find(m_recency.back());
        m_totalBytes -= LengthOf(it->second.payload);
        m_items.erase(it);
        m_recency.pop_back();
    }
}

} // namespace kavel
