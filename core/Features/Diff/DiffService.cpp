/*
 * Compares two streams of file rows by path and reports which paths are right-only, left-only,
 * changed or unchanged. The right side is read to its end first, into a map in memory or, when
 * memory runs short, into a temporary SQLite index. The left side is then streamed, and each row
 * looks up its path there and takes it out of the running. What stays unmatched on the right is
 * right-only. The index must finish its bulk load before the first lookup, and the unmatched paths
 * must be read before it is disposed.
 */
#include "core/Features/Diff/DiffService.h"

#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/KavelOsMemory.h"
#include "core/Features/Diff/DiffListLimit.h"
#include "core/Features/Diff/DiffPathUtil.h"
#include "core/Features/Diff/DiskBackedStringList.h"
#include "core/Features/Diff/MemoryStringList.h"
#include "core/Features/Diff/SqliteRightIndex.h"

namespace kavel {

namespace {

constexpr std::int64_t kProgressEvery = 4096;
constexpr std::int64_t kOneGiB = 1073741824;

// Map from path to right entry under a path comparer. Storing under an existing key replaces the
// value and keeps the key as first stored; enumeration gives the remaining keys in the order they
// were first stored.
class RightMap {
public:
    explicit RightMap(const DiffPathUtil::PathComparer& comparer)
        : m_map(0, Hasher{comparer}, Equal{comparer}) {}

    void Store(std::string path, const DiffRightEntry& entry) {
        auto found = m_map.find(path);
        if (found != m_map.end()) {
            found->second.entry = entry;
            return;
        }
        // The slot remembers its place in m_order so that Take can clear it without a search.
        // m_order keeps the address of the key inside the map; growth of an unordered_map moves no
        // elements, so the address holds until that key is erased.
        auto [it, inserted] = m_map.emplace(std::move(path), Slot{entry, m_order.size()});
        m_order.push_back(&it->first);
    }

    std::optional<DiffRightEntry> Take(const std::string& path) {
        auto found = m_map.find(path);
        if (found == m_map.end()) return std::nullopt;
        DiffRightEntry entry = std::move(found->second.entry);
        // Must come before the erase, which destroys both the key pointed to and the slot that
        // holds the index. The place is blanked and not removed, so the indexes in the other slots
        // stay right.
        m_order[found->second.order] = nullptr;
        m_map.erase(found);
        return entry;
    }

    template <typename Visit>
    void ForEach(Visit&& visit) const {
        for (const std::string* key : m_order) {
            if (key) visit(*key, m_map.find(*key)->second.entry);
        }
    }

    void Clear() {
        m_map.clear();
        m_order.clear();
        // clear() alone keeps the vector's capacity; this asks for that memory back too, since the
        // map is emptied to relieve memory.
        m_order.shrink_to_fit();
    }

    std::size_t Size() const { return m_map.size(); }

private:
    struct Slot {
        DiffRightEntry entry;
        std::size_t order;
    };
    struct Hasher {
        DiffPathUtil::PathComparer comparer;
        std::size_t operator()(const std::string& path) const noexcept { return comparer.Hash(path); }
    };
    struct Equal {
        DiffPathUtil::PathComparer comparer;
        bool operator()(const std::string& a, const std::string& b) const noexcept { return comparer.Equals(a, b); }
    };

    std::unordered_map<std::string, Slot, Hasher, Equal> m_map;
    std::vector<const std::string*> m_order;  // keys in first-stored order; null once removed
};

// An absent text counts as empty and outer white space is ignored. For content hashes, "AB12 " and
// "ab12" are therefore equal.
bool EqualsTrimIgnoreCase(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return TextUtil::EqualsOrdinalIgnoreCase(TextUtil::TrimView(a ? *a : std::string_view()),
                                             TextUtil::TrimView(b ? *b : std::string_view()));
}

bool EqualsTrimOrdinal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return TextUtil::TrimView(a ? *a : std::string_view()) == TextUtil::TrimView(b ? *b : std::string_view());
}

bool HasText(const std::optional<std::string>& text) { return text && !TextUtil::IsBlank(*text); }

// Null means that paths are only counted; DiffListLimit skips a null list.
std::unique_ptr<IPathSink> CreatePathSink(const DiffOptions& options) {
    if (!options.IncludeLists) return nullptr;
    if (options.ListLimit < 0 && options.SpoolUnlimitedListsToDisk) return DiskBackedStringList::CreateTemp();
    return std::make_unique<MemoryStringList>();
}

} // namespace

// Saturates at the maximum. This fits the call below, whose operands are not negative and so can
// only overflow upwards.
std::int64_t DiffService::SafeAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

std::int64_t DiffService::ReadAvailableMemory(const DiffOptions& options) {
    if (options.MemoryProbe && *options.MemoryProbe) return (*options.MemoryProbe)();
    return KavelOsMemory::TryGetAvailableMemoryBytesBestEffort();
}

// Sets the levels of available memory at which the right side leaves memory. They are fixed from
// one reading before the load, and Diff compares later readings with them.
DiffService::RightSpoolPolicy DiffService::ComputeRightSpoolPolicy(const DiffOptions& options) {
    RightSpoolPolicy policy;
    if (!options.EnableRightSpool) {
        policy.UseThreshold = std::numeric_limits<std::int64_t>::min();
        policy.ReserveThreshold = std::numeric_limits<std::int64_t>::min();
        return policy;
    }
    const std::int64_t available = ReadAvailableMemory(options);
    // Without a usable reading there is no level to compare with, so the right side goes to the
    // index from the first row.
    if (available <= 0) {
        policy.UseThreshold = std::numeric_limits<std::int64_t>::max();
        policy.ReserveThreshold = std::numeric_limits<std::int64_t>::max();
        policy.CheckEvery = options.SpoolCheckEvery;
        policy.StartSpilled = true;
        return policy;
    }
    const std::int64_t budget = options.SpoolBedroomBytes <= 0 ? kOneGiB : options.SpoolBedroomBytes;
    const std::int64_t reserve = options.SpoolTransitionReserveBytes < 0 ? 0 : options.SpoolTransitionReserveBytes;
    const std::int64_t d = SafeAdd(budget, reserve);
    std::int64_t numerator = options.SpoolUseFractionNumerator;
    std::int64_t denominator = options.SpoolUseFractionDenominator;
    // A share above 1 would push the threshold below budget plus reserve, so such a pair is
    // replaced as a whole, like a zero or negative one.
    if (numerator <= 0 || denominator <= 0 || numerator > denominator) {
        numerator = 2;
        denominator = 3;
    }
    // With 6 GiB available and the defaults, d is 1.5 GiB, headroom 4.5 GiB and used 3 GiB, so the
    // move comes once available memory falls to 3 GiB. With 1 GiB available, headroom is 0 and the
    // reserve threshold of 1.5 GiB is already met at the first check.
    const std::int64_t headroom = available > d ? available - d : 0;
    // numerator * headroom may exceed 64 bits only for absurd readings; divide first then.
    std::int64_t used = 0;
    if (__builtin_mul_overflow(numerator, headroom, &used)) {
        // Cannot overflow, because the numerator is at most the denominator; the price is a
        // slightly smaller, rounded result.
        used = headroom / denominator * numerator;
    } else {
        used /= denominator;
    }
    policy.UseThreshold = available - used;
    policy.ReserveThreshold = d;
    policy.CheckEvery = options.SpoolCheckEvery <= 0 ? 4096 : options.SpoolCheckEvery;
    return policy;
}

// Hashes decide when both sides have one. Without them, a symlink is compared by link kind and
// exact target, with absent fields read as empty, and other kinds by size alone: two files of 10
// bytes count as the same, and a missing size on either side counts as different.
bool DiffService::IsSameContent(const DiffFile& left, const RightEntry& right) {
    if (static_cast<std::int32_t>(left.Kind) != right.Kind) return false;
    if (left.Kind == DiffEntryKind::Symlink) {
        if (HasText(left.ContentHash) && HasText(right.Hash)) return EqualsTrimOrdinal(left.ContentHash, right.Hash);
        return TextUtil::EqualsOrdinalIgnoreCase(left.LinkKind.value_or(""), right.LinkKind.value_or("")) &&
               left.LinkTarget.value_or("") == right.LinkTarget.value_or("");
    }
    if (HasText(left.ContentHash) && HasText(right.Hash)) return EqualsTrimIgnoreCase(left.ContentHash, right.Hash);
    return left.Size && right.Size && *left.Size == *right.Size;
}

// An unknown time on either side is not a change. Known times are compared exactly, without
// tolerance.
bool DiffService::IsMtimeChanged(const DiffFile& left, const RightEntry& right) {
    return left.Kind == DiffEntryKind::RegularFile && right.Kind == static_cast<std::int32_t>(DiffEntryKind::RegularFile) &&
           left.LastWriteTimeUtc && right.MtimeTicks && *left.LastWriteTimeUtc != *right.MtimeTicks;
}

DiffResult DiffService::Diff(DiffFileStream left, DiffFileStream right, const std::optional<DiffOptions>& maybeOptions,
                             const DiffProgressSink& progress, const CancellationToken& token) const {
    const DiffOptions options = maybeOptions.value_or(DiffOptions());
    const DiffPathUtil::PathComparer comparer = DiffPathUtil::GetPathComparer(options.PathComparison);
    // The index gets the same case rule as the map; otherwise moving to it would alter which paths
    // match.
    const bool ignoreCase = comparer.IgnoreCase();
    const DiffPathUtil::PrefixFilter filter =
        DiffPathUtil::CreatePrefixFilter(DiffPathUtil::NormalizePrefix(options.PathPrefix, options.PathPrefixRule), comparer);
    auto report = [&](const DiffProgress& value) {
        if (progress) progress(value);
    };

    DiffProgress state;
    state.Phase = DiffProgressPhase::LoadingRight;
    report(state);

    // Everything that holds a spill file lives in these owners until the result takes the lists;
    // an error or cancellation leaves through their destructors, which delete the files.
    RightMap map(comparer);
    std::unique_ptr<SqliteRightIndex> index;
    std::int64_t sequence = 0;
    const RightSpoolPolicy policy = ComputeRightSpoolPolicy(options);
    if (policy.StartSpilled) {
        index = SqliteRightIndex::CreateTemp(ignoreCase);
        index->BeginBulkLoad();
    }

    std::int64_t loadedRight = 0;
    while (true) {
        token.ThrowIfCancellationRequested();
        std::optional<DiffFile> row = right.Next();
        if (!row) break;
        // Only leading "./" pairs are dropped here. A '\' stays part of the name, so a\b and a/b
        // remain two paths.
        std::string path = DiffPathUtil::NormalizePath(row->Path, BackslashRule::NameCharacter);
        if (!filter.IsMatch(path)) continue;
        const DiffRightEntry entry = DiffRightEntry::FromDiffFile(*row);
        if (index) {
            index->AddOrUpdate(path, entry, sequence++);
        } else {
            map.Store(std::move(path), entry);
        }
        ++loadedRight;
        // Memory is read only every CheckEvery accepted rows, at 4096, 8192 and so on, and no more
        // once the index exists. The test for a positive value also guards the modulo against
        // zero.
        if (!index && options.EnableRightSpool && policy.CheckEvery > 0 && loadedRight % policy.CheckEvery == 0) {
            const std::int64_t available = ReadAvailableMemory(options);
            // A failed reading in mid-load leaves the rows in the map, unlike a failed first
            // reading, which starts with the index.
            if (available > 0 && (available <= policy.UseThreshold || available <= policy.ReserveThreshold)) {
                index = SqliteRightIndex::CreateTemp(ignoreCase);
                index->BeginBulkLoad();
                // Copies the map in first-stored order and moves sequence on by the returned
                // value, so that later rows are numbered after the copied ones.
                sequence += index->BulkInsertFrom(
                    [&](const std::function<void(const std::string&, const DiffRightEntry&)>& add) {
                        map.ForEach(add);
                    },
                    sequence);
                // Only now, with the copy complete, may the map let go of its rows.
                map.Clear();
            }
        }
        if (loadedRight % kProgressEvery == 0) {
            state.LoadedRight = loadedRight;
            report(state);
        }
    }
    state.LoadedRight = loadedRight;
    report(state);
    if (index) {
        index->EndBulkLoad();
        index->BeginCompare();
    }
    state.Phase = DiffProgressPhase::Comparing;
    report(state);

    std::int64_t rightOnly = 0;
    std::int64_t leftOnly = 0;
    std::int64_t changed = 0;
    std::int64_t unchanged = 0;
    std::int64_t mtimeChanged = 0;
    std::unique_ptr<IPathSink> rightOnlyList = CreatePathSink(options);
    std::unique_ptr<IPathSink> leftOnlyList = CreatePathSink(options);
    std::unique_ptr<IPathSink> changedList = CreatePathSink(options);
    std::unique_ptr<IPathSink> mtimeList = options.Detail ? CreatePathSink(options) : nullptr;
    // The four lists draw on one limit in the order paths are found, and right-only paths come
    // last. With a limit of 200, 150 changed and 50 left-only paths use it up: further right-only
    // paths are counted but not listed, and the lists are marked truncated.
    DiffListLimit lists(options.ListLimit);

    auto fill = [&](DiffProgress& value) {
        value.RightOnly = rightOnly;
        value.LeftOnly = leftOnly;
        value.Changed = changed;
        value.Unchanged = unchanged;
    };

    std::int64_t comparedLeft = 0;
    while (true) {
        token.ThrowIfCancellationRequested();
        std::optional<DiffFile> row = left.Next();
        if (!row) break;
        const std::string path = DiffPathUtil::NormalizePath(row->Path, BackslashRule::NameCharacter);
        if (!filter.IsMatch(path)) continue;
        ++comparedLeft;
        // The map removes the matched entry while the index marks it. Either way the final pass no
        // longer meets it.
        const std::optional<DiffRightEntry> found = index ? index->TryGetAndMarkMatched(path) : map.Take(path);
        if (found && IsSameContent(*row, *found)) {
            ++unchanged;
            // Times are looked at only for equal content, so such a path counts as both unchanged
            // and mtime-changed.
            if (options.Detail && IsMtimeChanged(*row, *found)) {
                ++mtimeChanged;
                lists.TryAdd(mtimeList.get(), path);
            }
        } else if (found) {
            ++changed;
            lists.TryAdd(changedList.get(), path);
        } else {
            ++leftOnly;
            lists.TryAdd(leftOnlyList.get(), path);
        }
        if (comparedLeft % kProgressEvery == 0) {
            state.ComparedLeft = comparedLeft;
            fill(state);
            state.RightOnly = 0;
            report(state);
        }
    }

    state.Phase = DiffProgressPhase::Finalizing;
    state.ComparedLeft = comparedLeft;
    fill(state);
    report(state);

    std::int64_t n = 0;
    // Shared by the map and the index, so counting, the list limit, cancellation and progress work
    // alike wherever the right side ended up.
    auto addRightOnly = [&](const std::string& path) {
        token.ThrowIfCancellationRequested();
        ++rightOnly;
        lists.TryAdd(rightOnlyList.get(), path);
        if (++n % kProgressEvery == 0) {
            fill(state);
            report(state);
        }
    };
    if (index) {
        index->ForEachUnmatchedPath(token, addRightOnly);
        index->EndCompare(true);
    } else {
        map.ForEach([&](const std::string& path, const DiffRightEntry&) { addRightOnly(path); });
    }

    state.Phase = DiffProgressPhase::Done;
    fill(state);
    report(state);
    // The temporary index is released only after its unmatched paths have been read.
    if (index) index->Dispose();
    map.Clear();

    // Counting uses 64 bits but the result holds 32, so 3000000000 rows are given as 2147483647
    // and do not wrap to a negative number.
    auto clamp = [](std::int64_t value) {
        return static_cast<std::int32_t>(std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
    };
    DiffResult result;
    result.RightOnlyCount = clamp(rightOnly);
    result.LeftOnlyCount = clamp(leftOnly);
    result.ChangedCount = clamp(changed);
    result.UnchangedCount = clamp(unchanged);
    result.MtimeChangedCount = clamp(mtimeChanged);
    result.Truncated = lists.Truncated();
    // Lists that were not collected arrive as null and read as empty, so a caller must use the
    // counts to tell "none found" from "not listed".
    result.SetLists(std::move(rightOnlyList), std::move(leftOnlyList), std::move(changedList), std::move(mtimeList));
    return result;
}

} // namespace kavel
