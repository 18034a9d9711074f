#include "gui/Services/SideBySideLineDiff.h"

#include <algorithm>
#include <future>
#include <limits>

#include "core/Common/Base/Errors.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "core/Features/Diff/LineDiffEngine.h"

// Steps of Build:
//  1. Both texts are split into lines and every line's key hash is computed (the two sides on two
//     threads).
//  2. Keys are interned over both sides (8 shards by hash, in parallel): equal hashes are
//     confirmed by comparing the keys, so ids are equal exactly when keys are.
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

// The lines of one side as the engine takes them; Hash holds the key hash, then the key's id.
std::vector<LineInfo> SplitAndHash(QStringView text, const CancellationToken& token) {
    const std::vector<TextLineSpan> spans = SideBySideLineDiff::SplitLines(text, token);
    std::vector<LineInfo> lines(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if ((i % kCancelStride) == 0) token.ThrowIfCancellationRequested();
        lines[i] = LineInfo{spans[i].Start, spans[i].Length,
                            SideBySideLineDiff::KeyHash(text.mid(spans[i].Start, spans[i].Length))};
    }
    return lines;
}

// Gives every distinct key an id. Open addressing over (hash, id) slots; the representative line
// of each id is kept to confirm equal hashes.
class KeyInterner {
public:
    explicit KeyInterner(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2) capacity <<= 1;
        m_slots.assign(capacity, Slot{0, -1});
        m_keys.reserve(expected / 2);
    }

    // The id of line's key: a new one (the next local id) for a key not seen before.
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

// Replaces every key hash of both sides by the key's id, in kShards shards (by the hash's top bits)
// interned in parallel: id = local id x kShards + shard, so ids are equal exactly when keys are.
// Shards read every hash and write only their own lines' ids (into separate arrays: the hashes
// stay as they are until every shard has ended).
void InternKeys(std::vector<LineInfo>& oldLines, QStringView oldText, std::vector<LineInfo>& newLines,
                QStringView newText, const CancellationToken& token) {
    constexpr unsigned kShardBits = 3;
    constexpr std::uint64_t kShards = 1u << kShardBits;
    const std::size_t expected = (oldLines.size() + newLines.size()) / kShards + 16;
    std::vector<std::uint64_t> oldIds(oldLines.size());
    std::vector<std::uint64_t> newIds(newLines.size());
    const auto internShard = [&](std::uint64_t shard) {
        KeyInterner interner(expected);
        const auto side = [&](const std::vector<LineInfo>& lines, QStringView text, std::vector<std::uint64_t>& ids) {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if ((i % kCancelStride) == 0) token.ThrowIfCancellationRequested();
                const LineInfo& line = lines[i];
                if ((line.Hash >> (64 - kShardBits)) != shard) continue;
                ids[i] = static_cast<std::uint64_t>(interner.Intern(line.Hash, text.mid(line.Offset, line.Length))) *
                             kShards + shard;
            }
        };
        side(oldLines, oldText, oldIds);
        side(newLines, newText, newIds);
    };
    std::vector<AsyncTask<void>> workers;
    for (std::uint64_t shard = 1; shard < kShards; ++shard) {
        // Where the system refuses a thread, the shard is interned here.
        workers.push_back(StartAsync([&internShard, shard] { internShard(shard); }, WhenRefused::RunHere));
    }
    std::exception_ptr failure;
    try {
        internShard(0);
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& worker : workers) {
        try {
            worker.Get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    for (std::size_t i = 0; i < oldLines.size(); ++i) oldLines[i].Hash = oldIds[i];
    for (std::size_t i = 0; i < newLines.size(); ++i) newLines[i].Hash = newIds[i];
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
    auto newSideFuture = StartAsync([&] { return SplitAndHash(newText, token); }, WhenRefused::RunHere);
    LineIndex oldIndex;
    try {
        oldIndex.Lines = SplitAndHash(oldText, token);
    } catch (...) {
        newSideFuture.Wait();
        throw;
    }
    LineIndex newIndex;
    newIndex.Lines = newSideFuture.Get();
    constexpr auto kMaxLines = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (oldIndex.Lines.size() > kMaxLines || newIndex.Lines.size() > kMaxLines) {
        throw ArgumentError("The text has too many lines.");
    }
    InternKeys(oldIndex.Lines, oldText, newIndex.Lines, newText, token);

    LineDiffOptions engineOptions;
    engineOptions.ExactLines = options.ExactLines;
    engineOptions.MaxAnchors = options.MaxAnchors;
    engineOptions.TimeoutMs = options.TimeoutMs;
    const LineDiffResult script = LineDiffEngine::Diff(oldIndex, newIndex, engineOptions, {}, token);

    SideBySideDiff diff;
    diff.TimedOut = script.TimedOut;
    const auto spans = [](const LineIndex& index) {
        std::vector<TextLineSpan> lines(index.Lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = {index.Lines[i].Offset, index.Lines[i].Length};
        return lines;
    };
    diff.Old.Lines = spans(oldIndex);
    oldIndex.Lines = {};
    diff.New.Lines = spans(newIndex);
    newIndex.Lines = {};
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
