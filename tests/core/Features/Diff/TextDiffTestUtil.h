#pragma once
// Helpers for the text diff tests: in-memory line indexes from line lists, and the partition check
// every line diff result must pass.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Features/Diff/LineDiffEngine.h"
#include "core/Features/Diff/LineIndex.h"

namespace kavel::test {

inline std::uint64_t FnvOf(const std::string& bytes) {
    std::uint64_t h = kFnvOffsetBasis;
    for (unsigned char b : bytes) h = (h ^ b) * kFnvPrime;
    return h;
}

// An index over lines that are not backed by a file (offsets as if joined with LF).
inline LineIndex IndexOf(const std::vector<std::string>& lines) {
    LineIndex index;
    std::int64_t offset = 0;
    for (const auto& line : lines) {
        index.Lines.push_back(LineInfo{offset, static_cast<std::int64_t>(line.size()), FnvOf(line)});
        offset += static_cast<std::int64_t>(line.size()) + 1;
    }
    return index;
}

inline std::string JoinLf(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Segments in order, none empty, no equal-kind neighbours, covering both sides exactly once, and
// Equal segments pairing lines with equal hashes.
inline void ExpectPartition(const std::vector<DiffSegment>& segments, const LineIndex& left, const LineIndex& right) {
    std::int64_t l = 0;
    std::int64_t r = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const DiffSegment& s = segments[i];
        ASSERT_EQ(s.LeftStart, l) << s.ToString();
        ASSERT_EQ(s.RightStart, r) << s.ToString();
        ASSERT_GT(s.LeftCount + s.RightCount, 0) << s.ToString();
        if (i > 0) {
            ASSERT_NE(segments[i - 1].Kind, s.Kind) << s.ToString();
        }
        switch (s.Kind) {
        case DiffSegmentKind::Equal:
            ASSERT_EQ(s.LeftCount, s.RightCount);
            for (std::int32_t k = 0; k < s.LeftCount; ++k) {
                ASSERT_EQ(left.Lines[static_cast<std::size_t>(s.LeftStart + k)].Hash,
                          right.Lines[static_cast<std::size_t>(s.RightStart + k)].Hash);
            }
            break;
        case DiffSegmentKind::Delete: ASSERT_EQ(s.RightCount, 0); break;
        case DiffSegmentKind::Insert: ASSERT_EQ(s.LeftCount, 0); break;
        }
        l += s.LeftCount;
        r += s.RightCount;
    }
    ASSERT_EQ(l, left.Count());
    ASSERT_EQ(r, right.Count());
}

} // namespace kavel::test
