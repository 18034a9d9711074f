#include "gui/Services/SideBySideLineDiff.h"

#include <algorithm>
#include <future>
#include <limits>

#include "core/Common/Errors.h"
#include "core/Features/Diff/LineDiffEngine.h"

// Steps of Build:
//  1. Both texts are split into lines and every line's key hash is computed (the two sides on two
//     threads).
//  2. Keys are interned in one table shared by both sides: a line gets the id of the first line
//     with an equal key (equal hashes are confirmed by comparing the keys), so ids are equal
//     exactly when keys are.
//  3. The engine diffs two line indexes whose hashes are those ids.
//  4. The segments are walked once: Equal runs give Unchanged pairs; everything between two Equal
//     runs is one change block, paired as Modified rows first.

namespace kavel::gui {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// Lines between two cancellation tests while splitting and hashing.
constexpr std::size_t kCancelStride = 1 << 16;

bool IsKeySpace(char16_t c) noexcept {
    if (c == u' ' || (c >= u'\t' && c <= u'\r')) return true;
    if (c < 0x80) return false;
    return QChar::isSpace(c);
}

struct SideLines {
    std::vector<TextLineSpan> Lines;
    std::vector<std::uint64_t> Hashes;
};

SideLines SplitAndHash(QStringView text, const CancellationToken& token) {
    SideLines side;
    side.Lines = SideBySideLineDiff::SplitLines(text, token);
    side.Hashes.resize(side.Lines.size());
    for (std::size_t i = 0; i < side.Lines.size(); ++i) {
        if ((i % kCancelStride) == 0) token.ThrowIfCancellationRequested();
        side.Hashes[i] = SideBySideLineDiff::KeyHash(text.mid(side.Lines[i].Start, side.Lines[i].Length));
    }
    return side;
}

// Gives every distinct key a dense id. Open addressing over (hash, id) slots; the representative
// line of each id is kept to confirm equal hashes.
class KeyInterner {
public:
    explicit KeyInterner(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2) capacity <<= 1;
        m_slots.assign(capacity, Slot{0, -1});
        m_keys.reserve(expected / 2);
    }

    std::int32_t Intern(std::uint64_t hash, QStringView line) {
        std::size_t mask = m_slots.size() - 1;
        std::size_t at = static_cast<std::size_t>(Mix(hash)) & mask;
        while (m_slots[at].Id >= 0) {
            const Slot& slot = m_slots[at];
            if (slot.Hash == hash && SideBySideLineDiff::KeysEqual(m_keys[static_cast<std::size_t>(slot.Id)], line)) {
                return slot.Id;
            }
            at = (at + 1) & mask;
        }
        const auto id = static_cast<std::int32_t>(m_keys.size());
        m_slots[at] = Slot{hash, id};
        m_keys.push_back(line);
        if (m_keys.size() * 2 > m_slots.size()) Grow();
        return id;
    }

private:
    struct Slot {
        std::uint64_t Hash;
        std::int32_t Id;
    };

    static std::uint64_t Mix(std::uint64_t h) noexcept {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return h;
    }

    void Grow() {
        std::vector<Slot> old(m_slots.size() * 2, Slot{0, -1});
        old.swap(m_slots);
        const std::size_t mask = m_slots.size() - 1;
        for (const Slot& slot : old) {
            if (slot.Id < 0) continue;
            std::size_t at = static_cast<std::size_t>(Mix(slot.Hash)) & mask;
            while (m_slots[at].Id >= 0) at = (at + 1) & mask;
            m_slots[at] = slot;
        }
    }

    std::vector<Slot> m_slots;
    std::vector<QStringView> m_keys;  // the first line of each id
};

LineIndex ToLineIndex(const SideLines& side, QStringView text, KeyInterner& interner, const CancellationToken& token) {
    LineIndex index;
    index.Lines.resize(side.Lines.size());
    for (std::size_t i = 0; i < side.Lines.size(); ++i) {
        if ((i % kCancelStride) == 0) token.ThrowIfCancellationRequested();
        const TextLineSpan& span = side.Lines[i];
        const std::int32_t id = interner.Intern(side.Hashes[i], text.mid(span.Start, span.Length));
        index.Lines[i] = LineInfo{span.Start, span.Length, static_cast<std::uint64_t>(id)};
    }
    return index;
}

class PaneBuilder {
public:
    PaneBuilder(SideBySidePane& oldPane, SideBySidePane& newPane) : m_old(oldPane), m_new(newPane) {}

    void Unchanged(std::int32_t oldStart, std::int32_t newStart, std::int32_t count) {
        for (std::int32_t k = 0; k < count; ++k) {
            Row({oldStart + k, LineChangeKind::Unchanged}, {newStart + k, LineChangeKind::Unchanged});
        }
    }

    // The block of old lines [oldStart, oldEnd) against new lines [newStart, newEnd).
    void Block(std::int32_t oldStart, std::int32_t oldEnd, std::int32_t newStart, std::int32_t newEnd) {
        const std::int32_t deleted = oldEnd - oldStart;
        const std::int32_t inserted = newEnd - newStart;
        const std::int32_t paired = std::min(deleted, inserted);
        for (std::int32_t k = 0; k < paired; ++k) {
            Row({oldStart + k, LineChangeKind::Modified}, {newStart + k, LineChangeKind::Modified});
        }
        for (std::int32_t k = paired; k < deleted; ++k) Row({oldStart + k, LineChangeKind::Deleted}, {});
        for (std::int32_t k = paired; k < inserted; ++k) Row({}, {newStart + k, LineChangeKind::Inserted});
    }

private:
    void Row(LinePiece oldPiece, LinePiece newPiece) {
        m_old.Pieces.push_back(oldPiece);
        m_new.Pieces.push_back(newPiece);
    }

    SideBySidePane& m_old;
    SideBySidePane& m_new;
};

} // namespace

std::vector<TextLineSpan> SideBySideLineDiff::SplitLines(QStringView text, const CancellationToken& token) {
    std::vector<TextLineSpan> lines;
    const char16_t* data = text.utf16();
    const qsizetype size = text.size();
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < size) {
        const char16_t c = data[i];
        if (c != u'\n' && c != u'\r') {
            ++i;
            continue;
        }
        if ((lines.size() % kCancelStride) == 0) token.ThrowIfCancellationRequested();
        lines.push_back({start, i - start});
        i += (c == u'\r' && i + 1 < size && data[i + 1] == u'\n') ? 2 : 1;
        start = i;
    }
    if (start < size) lines.push_back({start, size - start});
    return lines;
}

std::uint64_t SideBySideLineDiff::KeyHash(QStringView line) noexcept {
    std::uint64_t hash = kFnvOffset;
    for (const QChar qc : line) {
        const char16_t c = qc.unicode();
        if (IsKeySpace(c)) continue;
        hash = (hash ^ static_cast<std::uint64_t>(c)) * kFnvPrime;
    }
    return hash;
}

bool SideBySideLineDiff::KeysEqual(QStringView a, QStringView b) noexcept {
    qsizetype i = 0;
    qsizetype j = 0;
    while (true) {
        while (i < a.size() && IsKeySpace(a[i].unicode())) ++i;
        while (j < b.size() && IsKeySpace(b[j].unicode())) ++j;
        if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
        if (a[i] != b[j]) return false;
        ++i;
        ++j;
    }
}

SideBySideDiff SideBySideLineDiff::Build(QStringView oldText, QStringView newText, const SideBySideDiffOptions& options,
                                         const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    auto newSideFuture = std::async(std::launch::async, [&] { return SplitAndHash(newText, token); });
    SideLines oldSide;
    try {
        oldSide = SplitAndHash(oldText, token);
    } catch (...) {
        newSideFuture.wait();
        throw;
    }
    SideLines newSide = newSideFuture.get();
    constexpr std::size_t kMaxLines = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (oldSide.Lines.size() > kMaxLines || newSide.Lines.size() > kMaxLines) {
        throw ArgumentError("The text has too many lines.");
    }

    KeyInterner interner(oldSide.Lines.size() + newSide.Lines.size());
    const LineIndex oldIndex = ToLineIndex(oldSide, oldText, interner, token);
    const LineIndex newIndex = ToLineIndex(newSide, newText, interner, token);
    oldSide.Hashes = {};
    newSide.Hashes = {};

    LineDiffOptions engineOptions;
    engineOptions.ExactLines = options.ExactLines;
    engineOptions.MaxAnchors = options.MaxAnchors;
    engineOptions.TimeoutMs = options.TimeoutMs;
    const LineDiffResult script = LineDiffEngine::Diff(oldIndex, newIndex, engineOptions, {}, token);

    SideBySideDiff diff;
    diff.TimedOut = script.TimedOut;
    diff.Old.Lines = std::move(oldSide.Lines);
    diff.New.Lines = std::move(newSide.Lines);
    const std::size_t rows = std::max(diff.Old.Lines.size(), diff.New.Lines.size());
    diff.Old.Pieces.reserve(rows);
    diff.New.Pieces.reserve(rows);

    PaneBuilder builder(diff.Old, diff.New);
    std::int32_t oldAt = 0;
    std::int32_t newAt = 0;
    for (const DiffSegment& segment : script.Segments) {
        if (segment.Kind != DiffSegmentKind::Equal) continue;
        builder.Block(oldAt, segment.LeftStart, newAt, segment.RightStart);
        builder.Unchanged(segment.LeftStart, segment.RightStart, segment.LeftCount);
        oldAt = segment.LeftStart + segment.LeftCount;
        newAt = segment.RightStart + segment.RightCount;
    }
    builder.Block(oldAt, static_cast<std::int32_t>(diff.Old.Lines.size()), newAt,
                  static_cast<std::int32_t>(diff.New.Lines.size()));
    return diff;
}

} // namespace kavel::gui
