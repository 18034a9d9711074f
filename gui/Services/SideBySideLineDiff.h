#pragma once
// The side-by-side line diff of the text diff window: two texts in, two panes of line pieces out,
// aligned row by row (both panes always have the same number of pieces).
//
// Lines end at CR LF, CR or LF; a text ending with a terminator has no empty last line (the empty
// text has none at all). Two lines match when their keys are equal: the key of a line is the line
// with every white-space character removed, case kept. The edit script comes from the line diff
// engine of kavel diff-text (LineDiffEngine), run over line ids that stand for the keys (equal ids
// exactly when the keys are equal: keys with equal hashes are compared character by character).
// It is minimal up to the engine's exact-search size and inside its time budget; past those, large
// blocks are split at lines unique on both sides or become a deletion followed by an insertion.
//
// Each change block of d deleted and a inserted lines gives min(d, a) Modified pairs, then the
// remaining deletions opposite Imaginary fillers or the remaining insertions opposite them. A
// matched pair is Unchanged on both panes and each side keeps its own text.

#include <QString>
#include <QStringView>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/Common/Base/Cancellation.h"

namespace kavel::gui {

enum class LineChangeKind : std::uint8_t {
    Unchanged = 0,
    Deleted = 1,    // a line of the old text only
    Inserted = 2,   // a line of the new text only
    Imaginary = 3,  // an empty filler opposite a line of the other side
    Modified = 4,   // a changed line paired with its counterpart
};

// One line of a text: the offset of its first UTF-16 unit and its length without the terminator.
struct TextLineSpan {
    qsizetype Start = 0;
    qsizetype Length = 0;
    bool operator==(const TextLineSpan&) const = default;
};

// One row of one pane: a line of that side (its index in the side's lines) or an Imaginary filler.
struct LinePiece {
    std::int32_t Line = -1;  // -1 exactly for Imaginary
    LineChangeKind Kind = LineChangeKind::Imaginary;
    bool operator==(const LinePiece&) const = default;
};

struct SideBySidePane {
    std::vector<TextLineSpan> Lines;  // every line of the side's text, in order
    std::vector<LinePiece> Pieces;    // one per row

    // The text of piece (empty for a filler) inside text, the side's whole text.
    QStringView PieceText(QStringView text, const LinePiece& piece) const {
        if (piece.Line < 0) return {};
        const TextLineSpan& span = Lines[static_cast<std::size_t>(piece.Line)];
        return text.mid(span.Start, span.Length);
    }
};

struct SideBySideDiff {
    SideBySidePane Old;
    SideBySidePane New;
    bool TimedOut = false;  // the time budget ran out: some blocks were not searched for matches
};

struct SideBySideDiffOptions {
    // Passed to the engine: exact-search size, anchor bound, time budget (ms; <= 0: none). The
    // anchor bound is the largest a text can need (every line distinct), so that a big file with
    // few changes is split at its unique lines instead of being replaced whole: the engine's
    // tables then grow with the line count, which the window's size gate bounds.
    std::int32_t ExactLines = 10000;
    std::int32_t MaxAnchors = std::numeric_limits<std::int32_t>::max();
    std::int32_t TimeoutMs = 5000;
};

class SideBySideLineDiff {
public:
    SideBySideLineDiff() = delete;

    // Runs on the calling thread (a worker). Throws OperationCanceledError once token is cancelled
    // (tested while splitting, hashing and inside the engine) and ArgumentError for a text of more
    // than 2^31 - 1 lines.
    static SideBySideDiff Build(QStringView oldText, QStringView newText, const SideBySideDiffOptions& options,
                                const CancellationToken& token);

    static std::vector<TextLineSpan> SplitLines(QStringView text, const CancellationToken& token = {});
    // The key rules: white space (QChar::isSpace) is skipped, every other UTF-16 unit counts.
    static std::uint64_t KeyHash(QStringView line) noexcept;
    static bool KeysEqual(QStringView a, QStringView b) noexcept;
};

} // namespace kavel::gui
