/*
 * Builds an ordered list of equal, deleted and inserted line runs by comparing line hashes. Diff
 * creates one DiffContext, whose segment list, counters, clock and timeout flag are shared by the
 * whole recursion. DiffRange walks the blocks from left to right, and the order of its Add calls
 * is the order of the result, so a block's parts must be emitted in file order. For large blocks,
 * OccurrenceTable finds the lines that are unique on each side and LongestIncreasingByRight drops
 * the pairs that cross.
 */
#include "core/Features/Diff/LineDiffEngine.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "core/Common/Base/Errors.h"
#include "core/Features/Diff/DiffTextProgressReporter.h"

// The run, step by step:
//  1. DiffRange over both whole files. Each call tests cancellation and the time budget, emits the
//     common prefix, measures the common suffix, solves the middle and emits the suffix.
//  2. The middle is a pure insertion or deletion, an exact LCS solution (small blocks), a split at
//     unique-line anchors with one recursive DiffRange per gap (large blocks, at most 64 levels), or
//     a replacement block (no anchors, too deep, or out of time).
//  3. Segments are appended through Add, which merges contiguous neighbours of one kind.

namespace kavel {

std::string ToString(DiffSegmentKind kind) {
    switch (kind) {
    case DiffSegmentKind::Equal: return "Equal";
    case DiffSegmentKind::Delete: return "Delete";
    case DiffSegmentKind::Insert: return "Insert";
    }
    // Reached only by a value outside the enumerators, which prints as its number.
    return std::to_string(static_cast<std::int32_t>(kind));
}

std::string DiffSegment::ToString() const {
    // The qualifier is needed because the member ToString hides the free function of the same
    // name.
    return "DiffSegment { Kind = " + kavel::ToString(Kind) + ", LeftStart = " + std::to_string(LeftStart) +
           ", LeftCount = " + std::to_string(LeftCount) + ", RightStart = " + std::to_string(RightStart) +
           ", RightCount = " + std::to_string(RightCount) + " }";
}

std::string LineDiffOptions::ToString() const {
    return "LineDiffOptions { ExactLines = " + std::to_string(ExactLines) + ", MaxAnchors = " +
           std::to_string(MaxAnchors) + ", TimeoutMs = " + std::to_string(TimeoutMs) + " }";
}

namespace {

// Lines between two cancellation tests of the anchor search (a block of a million lines is
// searched in well under a second, so a cancel is not held up by it).
constexpr std::int32_t kCancelMask = (1 << 16) - 1;

// A matched pair of lines. Both indexes count from the start of the file, not of the block.
struct Anchor {
    std::int32_t LeftIndex;
    std::int32_t RightIndex;
};

struct Occurrence {
    std::int32_t Count;  // counting stops at 2
    std::int32_t Index;  // first occurrence
};

// Hash -> Occurrence with the entries kept in first-insertion order. Open addressing over slots
// that point into the ordered entry list.
class OccurrenceTable {
public:
    struct Entry {
        std::uint64_t Hash;
        Occurrence Value;
    };

    explicit OccurrenceTable(std::size_t expected) {
        // The capacity is a power of two so that a mask can replace the modulo, and at least twice
        // the expected entries: 10 expected entries give 32 slots.
        std::size_t capacity = 16;
        while (capacity < expected * 2) capacity <<= 1;
        m_slots.assign(capacity, -1);
        m_entries.reserve(expected);
    }

    std::size_t Size() const noexcept { return m_entries.size(); }
    const std::vector<Entry>& Entries() const noexcept { return m_entries; }

    // Counts one occurrence of hash at index.
    void Add(std::uint64_t hash, std::int32_t index) {
        // Find returns either the slot that holds this hash or the free slot where it belongs, so
        // one probe serves both lookup and insertion.
        std::size_t slot = Find(hash);
        if (m_slots[slot] >= 0) {
            Occurrence& o = m_entries[static_cast<std::size_t>(m_slots[slot])].Value;
            if (o.Count == 1) o.Count = 2;
            return;
        }
        m_slots[slot] = static_cast<std::int32_t>(m_entries.size());
        m_entries.push_back(Entry{hash, Occurrence{1, index}});
        // Growing above half load keeps free slots in the table, which the probe loop in Find
        // needs to end. With 16 slots the ninth distinct hash doubles them to 32.
        if (m_entries.size() * 2 > m_slots.size()) Grow();
    }

    // The pointer leads into the entry vector, so a later Add that makes the vector grow
    // invalidates it.
    const Occurrence* Get(std::uint64_t hash) const {
        std::size_t slot = Find(hash);
        return m_slots[slot] >= 0 ? &m_entries[static_cast<std::size_t>(m_slots[slot])].Value : nullptr;
    }

private:
    // Folds the high bits into the low ones, because the slot mask looks at the low bits alone.
    static std::uint64_t Mix(std::uint64_t h) noexcept {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return h;
    }

    // Linear probing with wrap-around. The full hash is compared, so two hashes that share a slot
    // stay separate entries.
    std::size_t Find(std::uint64_t hash) const noexcept {
        const std::size_t mask = m_slots.size() - 1;
        std::size_t slot = static_cast<std::size_t>(Mix(hash)) & mask;
        while (m_slots[slot] >= 0 && m_entries[static_cast<std::size_t>(m_slots[slot])].Hash != hash) {
            slot = (slot + 1) & mask;
        }
        return slot;
    }

    // Only the slots are rebuilt. The entries keep their places, so insertion order survives, and
    // since their hashes are distinct the first free slot is enough without a comparison.
    void Grow() {
        std::vector<std::int32_t> old;
        old.swap(m_slots);
        m_slots.assign(old.size() * 2, -1);
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            std::size_t slot = static_cast<std::size_t>(Mix(m_entries[i].Hash)) & mask;
            while (m_slots[slot] >= 0) slot = (slot + 1) & mask;
            m_slots[slot] = static_cast<std::int32_t>(i);
        }
    }

    std::vector<std::int32_t> m_slots;
    std::vector<Entry> m_entries;
};

// The state of one run. It holds references to the two line vectors, the options and the token, so
// these must outlive it.
class DiffContext {
public:
    DiffContext(const LineIndex& left, const LineIndex& right, const LineDiffOptions& options,
                const DiffTextProgressSink& sink, const CancellationToken& token)
        : m_start(std::chrono::steady_clock::now()), m_reporter(sink), m_left(left.Lines), m_right(right.Lines),
          m_options(options), m_token(token) {}

    void DiffRange(std::int32_t aStart, std::int32_t aEnd, std::int32_t bStart, std::int32_t bEnd, int depth);

    void ReportProgress(bool force) {
        DiffTextProgress p;
        p.Phase = DiffTextProgressPhase::Diffing;
        p.Ranges = m_ranges;
        p.Anchors = m_anchors;
        p.TimedOut = m_timedOut;
        m_reporter.Report(p, force);
    }

    // Once the budget is spent the flag stays set and the clock is not read again, so every later
    // block takes the replacement path. The forced report is therefore sent once. An elapsed time
    // equal to the budget already counts as spent.
    bool HasTimedOut() {
        if (m_timedOut) return true;
        if (m_options.TimeoutMs <= 0) return false;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
        if (elapsed < m_options.TimeoutMs) return false;
        m_timedOut = true;
        ReportProgress(true);
        return true;
    }

    // Compares with the last segment only, which is enough because callers add in file order.
    // Equal(0,1,0,1) followed by Equal(1,1,1,1) becomes Equal(0,2,0,2), which lets the exact walk
    // emit single lines.
    void Add(const DiffSegment& segment) {
        if (!m_segments.empty()) {
            DiffSegment& last = m_segments.back();
            if (last.Kind == segment.Kind && CanMerge(last, segment)) {
                last.LeftCount += segment.LeftCount;
                last.RightCount += segment.RightCount;
                return;
            }
        }
        m_segments.push_back(segment);
    }

    // Expects two segments of the same kind. A deletion takes no right lines, so both parts must
    // stand at the same right position, and an insertion likewise at the same left position.
    static bool CanMerge(const DiffSegment& previous, const DiffSegment& next) {
        const bool leftContiguous = previous.LeftStart + previous.LeftCount == next.LeftStart;
        const bool rightContiguous = previous.RightStart + previous.RightCount == next.RightStart;
        switch (previous.Kind) {
        case DiffSegmentKind::Equal: return leftContiguous && rightContiguous;
        case DiffSegmentKind::Delete: return leftContiguous && previous.RightStart == next.RightStart;
        case DiffSegmentKind::Insert: return rightContiguous && previous.LeftStart == next.LeftStart;
        }
        return false;
    }

    // Moves the list out, so call it once, after the last Add.
    std::vector<DiffSegment> TakeSegments() { return std::move(m_segments); }
    bool TimedOut() const noexcept { return m_timedOut; }

private:
    bool HashEquals(std::int32_t i, std::int32_t j) const noexcept {
        return m_left[static_cast<std::size_t>(i)].Hash == m_right[static_cast<std::size_t>(j)].Hash;
    }

    bool CanUseExact(std::int64_t n, std::int64_t m) const noexcept {
        if (n < 0 || m < 0) return false;
        // The lower bound of 1 means a block of one line against one line can still be solved
        // exactly.
        const std::int64_t exact = std::max<std::int64_t>(1, m_options.ExactLines);
        // Both limits apply. With ExactLines 10000, 5000 by 5000 lines gives 25,000,000 cells and
        // passes, while 10000 by 10000 passes the sum test but fails on cells. The 64-bit
        // parameters keep the product from overflowing.
        return n + m <= 2 * exact && n * m <= LineDiffEngine::kMaxExactCells;
    }

    // The insertion stands at aEnd, after the deleted lines. Ranges 2..5 and 7..9 (ends exclusive)
    // give Delete(2,3,7,0) and Insert(5,0,7,2). An empty side adds nothing.
    void EmitReplacement(std::int32_t aStart, std::int32_t aEnd, std::int32_t bStart, std::int32_t bEnd) {
        if (aEnd > aStart) Add({DiffSegmentKind::Delete, aStart, aEnd - aStart, bStart, 0});
        if (bEnd > bStart) Add({DiffSegmentKind::Insert, aEnd, 0, bStart, bEnd - bStart});
    }

    void DiffExact(std::int32_t aStart, std::int32_t aEnd, std::int32_t bStart, std::int32_t bEnd);
    std::vector<Anchor> FindUniqueAnchors(std::int32_t aStart, std::int32_t aEnd, std::int32_t bStart, std::int32_t bEnd);
    static std::vector<Anchor> LongestIncreasingByRight(const std::vector<Anchor>& anchors);

    std::chrono::steady_clock::time_point m_start;
    std::vector<DiffSegment> m_segments;
    DiffTextProgressReporter m_reporter;
    const std::vector<LineInfo>& m_left;
    const std::vector<LineInfo>& m_right;
    const LineDiffOptions& m_options;
    const CancellationToken& m_token;
    std::int32_t m_ranges = 0;
    std::int32_t m_anchors = 0;
    bool m_timedOut = false;
};

// Ranges are half-open and in file coordinates. Left A B C against right A X C: the prefix and the
// suffix take one line each, and the middle goes to DiffExact, giving Equal(0,1,0,1),
// Delete(1,1,1,0), Insert(2,0,1,1), Equal(2,1,2,1).
void DiffContext::DiffRange(std::int32_t aStart, std::int32_t aEnd, std::int32_t bStart, std::int32_t bEnd, int depth) {
    m_token.ThrowIfCancellationRequested();
    ++m_ranges;
    ReportProgress(false);
    // Tested before trimming, so after a timeout even equal lines in the remaining ranges are
    // reported as replaced. The segments still cover both files completely.
    if (HasTimedOut()) {
        EmitReplacement(aStart, aEnd, bStart, bEnd);
        return;
    }
    if (aStart == aEnd && bStart == bEnd) return;

    std::int32_t p = 0;
    while (aStart + p < aEnd && bStart + p < bEnd && HashEquals(aStart + p, bStart + p)) ++p;
    if (p > 0) {
        Add({DiffSegmentKind::Equal, aStart, p, bStart, p});
        // Moving the starts past the prefix keeps the suffix from counting the same lines twice.
        // For left A A and right A the prefix takes one line, the right range is then empty, and
        // the suffix is 0.
        aStart += p;
        bStart += p;
    }
    std::int32_t s = 0;
    while (aStart + s < aEnd && bStart + s < bEnd && HashEquals(aEnd - 1 - s, bEnd - 1 - s)) ++s;
    const std::int32_t aMid = aEnd - s;
    const std::int32_t bMid = bEnd - s;
    const std::int32_t n = aMid - aStart;
    const std::int32_t m = bMid - bStart;

    if (n > 0 && m > 0) {
        // The first call has depth 0, so anchors can split blocks at depths 0 to 63.
        if (depth >= LineDiffEngine::kMaxDepth) {
            EmitReplacement(aStart, aMid, bStart, bMid);
        } else if (CanUseExact(n, m)) {
            DiffExact(aStart, aMid, bStart, bMid);
        } else {
            std::vector<Anchor> anchors = FindUniqueAnchors(aStart, aMid, bStart, bMid);
            m_anchors += static_cast<std::int32_t>(anchors.size());
            ReportProgress(false);
            if (anchors.empty()) {
                EmitReplacement(aStart, aMid, bStart, bMid);
            } else {
                std::int32_t a = aStart;
                std::int32_t b = bStart;
                // Anchors rise strictly on both sides, so no gap has a negative length. Each gap
                // also leaves out at least the anchor line on either side, so the ranges shrink
                // with every level.
                for (const Anchor& anchor : anchors) {
                    DiffRange(a, anchor.LeftIndex, b, anchor.RightIndex, depth + 1);
                    Add({DiffSegmentKind::Equal, anchor.LeftIndex, 1, anchor.RightIndex, 1});
                    a = anchor.LeftIndex + 1;
                    b = anchor.RightIndex + 1;
                }
                // The gap behind the last anchor, which may be empty.
                DiffRange(a, aMid, b, bMid, depth + 1);
            }
        }
    } else if (n > 0) {
        Add({DiffSegmentKind::Delete, aStart, n, bStart, 0});
    } else if (m > 0) {
        Add({DiffSegmentKind::Insert, aStart, 0, bStart, m});
    }
    // The suffix was measured before the middle was solved but has to be added after it to keep
    // file order.
    if (s > 0) Add({DiffSegmentKind::Equal, aMid, s, bMid, s});
}

// Fills the table from the end of the block to its start, so that the walk afterwards can run
// forward and add segments in file order.
void DiffContext::DiffExact(std::int32_t aStart, std::int32_t aEnd, std::int32_t bStart, std::int32_t bEnd) {
    const std::int32_t n = aEnd - aStart;
    const std::int32_t m = bEnd - bStart;
    if (n == 0) {
        if (m > 0) Add({DiffSegmentKind::Insert, aStart, 0, bStart, m});
        return;
    }
    if (m == 0) {
        Add({DiffSegmentKind::Delete, aStart, n, bStart, 0});
        return;
    }
    const std::size_t width = static_cast<std::size_t>(m) + 1;
    // Cell (i, j) holds the length of the longest common subsequence of the left lines from i on
    // and the right lines from j on. The extra last row and column stay 0 and stand for an
    // exhausted side.
    std::vector<std::int32_t> table((static_cast<std::size_t>(n) + 1) * width, 0);
    auto at = [&](std::int32_t i, std::int32_t j) -> std::int32_t& {
        return table[static_cast<std::size_t>(i) * width + static_cast<std::size_t>(j)];
    };
    for (std::int32_t i = n - 1; i >= 0; --i) {
        m_token.ThrowIfCancellationRequested();
        if (HasTimedOut()) {
            // No segment of this block has been added while the table is being filled, so a
            // replacement of the whole block is still correct here. The walk below does not test
            // the time, because by then part of the block is already in the list.
            EmitReplacement(aStart, aEnd, bStart, bEnd);
            return;
        }
        const std::uint64_t leftHash = m_left[static_cast<std::size_t>(aStart + i)].Hash;
        std::int32_t* row = &at(i, 0);
        const std::int32_t* below = &at(i + 1, 0);
        for (std::int32_t j = m - 1; j >= 0; --j) {
            if (leftHash == m_right[static_cast<std::size_t>(bStart + j)].Hash) {
                // Column j + 1 exists even for the last right line because each row has m + 1
                // cells.
                row[j] = below[j + 1] + 1;
            } else {
                row[j] = std::max(below[j], row[j + 1]);
            }
        }
    }
    std::int32_t i = 0;
    std::int32_t j = 0;
    while (i < n && j < m) {
        m_token.ThrowIfCancellationRequested();
        if (HashEquals(aStart + i, bStart + j)) {
            Add({DiffSegmentKind::Equal, aStart + i, 1, bStart + j, 1});
            ++i;
            ++j;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            // A tie prefers the deletion, so deleted lines come before inserted ones. For left A B
            // and right B A both neighbour cells hold 1, and the walk gives delete A, equal B,
            // insert A.
            Add({DiffSegmentKind::Delete, aStart + i, 1, bStart + j, 0});
            ++i;
        } else {
            Add({DiffSegmentKind::Insert, aStart + i, 0, bStart + j, 1});
            ++j;
        }
    }
    // The loop ends when one side is used up, so at most one of these two adds a segment.
    if (i < n) Add({DiffSegmentKind::Delete, aStart + i, n - i, bStart + j, 0});
    if (j < m) Add({DiffSegmentKind::Insert, aStart + i, 0, bStart + j, m - j});
}

// Uniqueness is judged within the block, not the file. A line that repeats in a large block may be
// unique in one of its gaps, so deeper calls can find new anchors. An empty result makes DiffRange
// emit a replacement block.
std::vector<Anchor> DiffContext::FindUniqueAnchors(std::int32_t aStart, std::int32_t aEnd, std::int32_t bStart,
                                                   std::int32_t bEnd) {
    const std::int32_t maxAnchors = m_options.MaxAnchors;
    if (maxAnchors <= 0) return {};
    const auto countSide = [&](const std::vector<LineInfo>& lines, std::int32_t start, std::int32_t end,
                               OccurrenceTable& table) {
        for (std::int32_t i = start; i < end; ++i) {
            if (((i - start) & kCancelMask) == 0) m_token.ThrowIfCancellationRequested();
            // Limits the memory of the table. Repeats of a known hash do not make it larger, so a
            // long block with few distinct lines can still be searched.
            if (table.Size() > static_cast<std::size_t>(maxAnchors)) return false;
            table.Add(lines[static_cast<std::size_t>(i)].Hash, i);
        }
        return true;
    };
    OccurrenceTable leftTable(static_cast<std::size_t>(std::min(maxAnchors, aEnd - aStart)));
    if (!countSide(m_left, aStart, aEnd, leftTable)) return {};
    OccurrenceTable rightTable(static_cast<std::size_t>(std::min(maxAnchors, bEnd - bStart)));
    if (!countSide(m_right, bStart, bEnd, rightTable)) return {};

    std::vector<Anchor> anchors;
    std::size_t visited = 0;
    for (const auto& entry : leftTable.Entries()) {
        if ((visited++ & kCancelMask) == 0) m_token.ThrowIfCancellationRequested();
        if (entry.Value.Count != 1) continue;
        const Occurrence* other = rightTable.Get(entry.Hash);
        // A hash that is unique on the left but missing or repeated on the right gives no clear
        // partner and is passed over.
        if (other != nullptr && other->Count == 1) anchors.push_back(Anchor{entry.Value.Index, other->Index});
    }
    if (anchors.empty()) return anchors;
    std::sort(anchors.begin(), anchors.end(), [](const Anchor& x, const Anchor& y) {
        return x.LeftIndex != y.LeftIndex ? x.LeftIndex < y.LeftIndex : x.RightIndex < y.RightIndex;
    });
    // Pairs that cross cannot all be equal lines of one ordered result, so only an increasing
    // chain is kept.
    return LongestIncreasingByRight(anchors);
}

// Patience-style longest strictly increasing subsequence by RightIndex. Of several longest
// sequences it keeps the one ending at the anchor placed last at the top length.
std::vector<Anchor> DiffContext::LongestIncreasingByRight(const std::vector<Anchor>& anchors) {
    // Right indexes 4, 1, 3, 2 give the chain 1, 2: the 1 replaces the 4 at length one, and the 2
    // later replaces the 3 at length two.
    const std::size_t k = anchors.size();
    // tails[x] is the position in anchors of the smallest right index that ends a chain of length
    // x + 1. The right indexes at these positions rise, which makes the binary search valid.
    std::vector<std::int32_t> tails(k, 0);
    std::vector<std::int32_t> prev(k, -1);
    std::size_t length = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const std::int32_t r = anchors[i].RightIndex;
        // Finds the first tail whose right index is not below r. Replacing that tail, instead of
        // extending past an equal one, keeps chains strictly increasing.
        std::size_t lo = 0;
        std::size_t hi = length;
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (anchors[static_cast<std::size_t>(tails[mid])].RightIndex < r) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        // The predecessor is recorded now, because tails[lo - 1] may be replaced by a later
        // anchor.
        if (lo > 0) prev[i] = tails[lo - 1];
        tails[lo] = static_cast<std::int32_t>(i);
        if (lo == length) ++length;
    }
    std::vector<Anchor> result;
    result.reserve(length);
    // Needs at least one anchor, otherwise length - 1 would wrap around. FindUniqueAnchors returns
    // early when there are none. The links lead from the end to the start, hence the reversal
    // below.
    for (std::int32_t at = tails[length - 1]; at != -1; at = prev[static_cast<std::size_t>(at)]) {
        result.push_back(anchors[static_cast<std::size_t>(at)]);
    }
    std::reverse(result.begin(), result.end());
    return result;
}

} // namespace

LineDiffResult LineDiffEngine::Diff(const LineIndex& left, const LineIndex& right, const LineDiffOptions& options,
                                    const DiffTextProgressSink& sink, const CancellationToken& token) {
    constexpr std::int64_t kMaxLines = std::numeric_limits<std::int32_t>::max();
    // Checked before the casts below, which would otherwise cut the counts down to 32 bits.
    if (left.Count() > kMaxLines) throw ArgumentError("Line index has too many lines.", "left");
    if (right.Count() > kMaxLines) throw ArgumentError("Line index has too many lines.", "right");
    DiffContext context(left, right, options, sink, token);
    context.DiffRange(0, static_cast<std::int32_t>(left.Count()), 0, static_cast<std::int32_t>(right.Count()), 0);
    // Forced so that the final counters are passed on even when the last reports inside the
    // recursion were not forced.
    context.ReportProgress(true);
    LineDiffResult result;
    result.TimedOut = context.TimedOut();
    result.Segments = context.TakeSegments();
    return result;
}

} // namespace kavel
