#pragma once
// A least-recently-used cache of tree payloads keyed by tree hash (compared exactly), bounded by
// an item count and a byte total. Every tree walk owns one (512 payloads, 32 MiB); a cache is
// never shared between walks or threads, so it has no lock.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavel {

class TreePayloadLruCache {
public:
    // Payloads are shared so that a walk can keep decoding one after it was evicted.
    using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

    // The limits of every walk's cache.
    static constexpr std::int32_t kWalkMaxItems = 512;
    static constexpr std::int32_t kWalkMaxBytes = 32 * 1024 * 1024;
    // The byte limit of the checking walks (verify, validate): a repeated subtree is rare there,
    // and their memory stays the same whether the folders hold a hundred files or thousands.
    static constexpr std::int32_t kCheckWalkMaxBytes = 1024 * 1024;

    // Both limits must be above 0 (out-of-range error naming maxItems, then maxBytes).
    TreePayloadLruCache(std::int32_t maxItems, std::int32_t maxBytes);

    // On a hit, marks the hash most recently used, sets payload and gives true; on a miss sets
    // payload to nothing and gives false.
    bool TryGet(const std::string& treeHash, Payload& payload);
    // Adds a payload as the most recently used one. A hash already present is only marked used
    // (its payload is kept). May evict others, or the new payload itself when it alone is too big.
    void Add(const std::string& treeHash, Payload payload);
    // Evicts least recently used payloads until both limits hold.
    void Trim();

    std::size_t Count() const noexcept { return m_items.size(); }
    std::int64_t TotalBytes() const noexcept { return m_totalBytes; }

private:
    struct Item {
        Payload payload;
        std::list<std::string>::iterator position;
    };

    std::int32_t m_maxItems;
    std::int32_t m_maxBytes;
    std::list<std::string> m_recency;  // most recently used first
    std::unordered_map<std::string, Item> m_items;
    std::int64_t m_totalBytes = 0;
};

} // namespace kavel
