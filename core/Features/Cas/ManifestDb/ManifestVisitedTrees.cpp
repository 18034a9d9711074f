/*
 * Answers whether a tree must be read again and records the trees that were read. Covers and Add
 * both first try to pack the hash into four integers, which picks one of two tables, so a given
 * text is sought where it was stored. The recorded checks are then compared with those asked for,
 * and Add empties both tables together when a new tree would pass their common bound.
 */
#include "core/Features/Cas/ManifestDb/ManifestVisitedTrees.h"

#include <algorithm>

namespace kavel {

ManifestVisitedTrees::ManifestVisitedTrees(std::size_t maxTrees) : m_maxTrees(std::max<std::size_t>(maxTrees, 1)) {}

std::size_t ManifestVisitedTrees::LimitForMemory(std::int64_t availableBytes) noexcept {
    if (availableBytes <= 0) return kMinTrees;
    // With 1 GiB free, a sixteenth is 64 MiB, which at 96 bytes a tree gives 699050 trees, within
    // the bounds.
    const auto trees = static_cast<std::uint64_t>(availableBytes) / 16 / kBytesPerTree;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(trees, kMinTrees, kMaxTrees));
}

bool ManifestVisitedTrees::TryPack(std::string_view hash, Packed& key) noexcept {
    if (hash.size() != 64) return false;
    key = {};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = hash[i];
        std::uint64_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint64_t>(c - 'A' + 10);
        } else {
            return false;  // lower case or no digit: kept as text, so that hashes still compare exactly
        }
        // Sixteen digits fill one word, most significant first: digits 0 to 15 go to key[0], 16 to
        // 31 to key[1].
        key[i / 16] = (key[i / 16] << 4) | digit;
    }
    return true;
}

bool ManifestVisitedTrees::CoversCheck(const Checked& checked, int depth, bool caseSensitive) noexcept {
    return checked.depth >= depth && (checked.namesOfCaseInsensitiveTree || caseSensitive);
}

bool ManifestVisitedTrees::Covers(std::string_view hash, int depth, bool caseSensitive) const {
    Packed key;
    if (TryPack(hash, key)) {
        const auto found = m_packed.find(key);
        return found != m_packed.end() && CoversCheck(found->second, depth, caseSensitive);
    }
    const auto found = m_other.find(std::string(hash));
    return found != m_other.end() && CoversCheck(found->second, depth, caseSensitive);
}

void ManifestVisitedTrees::Add(std::string_view hash, int depth, bool caseSensitive) {
    const Checked checked{depth, !caseSensitive};
    Packed key;
    const bool packed = TryPack(hash, key);
    const bool known = packed ? m_packed.contains(key) : m_other.contains(std::string(hash));
    // Replacing a known tree does not grow the set, so only a new one can cause a restart.
    if (!known && Size() >= m_maxTrees) {
        // Swapped with empty tables: clear() would keep the bucket arrays of the largest size met.
        std::unordered_map<Packed, Checked, PackedHasher>().swap(m_packed);
        std::unordered_map<std::string, Checked>().swap(m_other);
        ++m_restarts;
    }
    if (packed) {
        m_packed[key] = checked;
    } else {
        m_other[std::string(hash)] = checked;
    }
}

} // namespace kavel
