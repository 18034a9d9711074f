#pragma once
// The trees a run of walks over many snapshots of one manifest has read already, so that a tree
// shared by many snapshots (or reached from several folders of one) is read once
// (ManifestDbReader::VisitNewTrees).
//
// A tree counts as read for a walk only when the checks it passed cover that walk's: a tree read
// at some depth below its root covers any depth up to that one (every folder below it was checked
// against the depth limit from there), and a tree whose names were checked as names of a tree that
// is not case-sensitive (no '\') covers either kind of snapshot. A tree met deeper, or under the
// stricter rule, is read again.
//
// The set keeps at most maxTrees trees: adding one more forgets every tree it holds and starts
// over, so that memory stays bounded however many trees a store has; a forgotten tree is only read
// again (its hash is already in what the caller kept of it). Hashes of 64 upper-case hexadecimal
// digits (as the system writes them) take 32 bytes; any other text is kept as it is. Hashes compare
// exactly. Not thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavel {

class ManifestVisitedTrees {
public:
    // Memory one tree of the set takes at most, its share of the table included.
    static constexpr std::size_t kBytesPerTree = 96;
    // Bounds of LimitForMemory: 64 Ki trees (6 MiB) to 1 Mi trees (96 MiB).
    static constexpr std::size_t kMinTrees = 64 * 1024;
    static constexpr std::size_t kMaxTrees = 1024 * 1024;

    // maxTrees: at least 1.
    explicit ManifestVisitedTrees(std::size_t maxTrees);

    // The number of trees a set may hold with availableBytes of memory free (0: unknown): a
    // sixteenth of it, within kMinTrees and kMaxTrees.
    static std::size_t LimitForMemory(std::int64_t availableBytes) noexcept;

    // Whether hash was read at depth or deeper, with checks at least as strict as caseSensitive asks.
    bool Covers(std::string_view hash, int depth, bool caseSensitive) const;
    // Records that hash was read at depth with caseSensitive's checks (replacing what was known).
    void Add(std::string_view hash, int depth, bool caseSensitive);

    std::size_t Size() const noexcept { return m_packed.size() + m_other.size(); }
    // How many times the set forgot everything to stay within its bound.
    std::uint64_t Restarts() const noexcept { return m_restarts; }

private:
    struct Checked {
        std::int32_t depth = 0;
        bool namesOfCaseInsensitiveTree = false;
    };
    using Packed = std::array<std::uint64_t, 4>;
    struct PackedHasher {
        std::size_t operator()(const Packed& key) const noexcept { return static_cast<std::size_t>(key[0] ^ key[3]); }
    };
    static bool TryPack(std::string_view hash, Packed& key) noexcept;
    static bool CoversCheck(const Checked& checked, int depth, bool caseSensitive) noexcept;

    std::size_t m_maxTrees;
    std::unordered_map<Packed, Checked, PackedHasher> m_packed;
    std::unordered_map<std::string, Checked> m_other;
    std::uint64_t m_restarts = 0;
};

} // namespace kavel
