#pragma once
// The worker half of a text diff load: the size limits, the non-text sniff, reading and decoding
// both sides, the side-by-side line diff and the display rows. Nothing here touches a widget; the
// window (TextDiffWindow) runs BuildRows on a worker and applies the result on the UI thread.
//
// A side is read exactly as found on disk, never through a symbolic link: a link (kavel extract
// recreates a saved link as a link) shows its target text as its only line, whatever it points at.
// A side that does not exist, or is not a regular file or a link, is compared as an empty text.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include "core/Common/Base/Cancellation.h"
#include "gui/Services/SideBySideLineDiff.h"
#include "gui/Views/TextDiff/TextDiffLineGrid.h"
#include "gui/Views/TextDiff/TextDiffRows.h"

namespace kavel::gui {

class TextDiffLoader {
public:
    TextDiffLoader() = delete;

    static constexpr std::int64_t kAskAboveBytes = 268435456;     // 256 MiB: larger files need a yes
    static constexpr std::int64_t kRefuseAboveBytes = 536870912;  // 512 MiB: larger files are refused
    static constexpr qsizetype kMaxDisplayedLine = 60000;
    static constexpr int kSniffBytes = 8192;
    static constexpr std::size_t kCancelStride = 2048;
    static QString TruncationSuffix() { return QStringLiteral(" \u2026 (truncated)"); }
    static QString BinaryMessage() { return QStringLiteral("Binary files are not supported in this text diff view."); }
    // "File too large for in-app text diff (limit 512MB). Left: <l>MB, Right: <r>MB"
    static QString TooLargeMessage(std::int64_t leftBytes, std::int64_t rightBytes);

    enum class Sniff {
        Text,
        Binary,
        Utf16LittleEndianWithoutBom,
        Utf16BigEndianWithoutBom,
    };
    // Looks at the first 8,192 bytes: empty, a byte-order mark or no zero byte is text; at least 64
    // bytes whose zeros sit almost only at odd (even) offsets are UTF-16 LE (BE) without a mark;
    // anything else with a zero byte is binary.
    static Sniff SniffBytes(const QByteArray& head);
    // SniffBytes of the side's first bytes (a link's target text); an absent side is text.
    static Sniff SniffSide(const QString& path);
    static bool LooksBinary(const QString& path) { return SniffSide(path) == Sniff::Binary; }

    // The side's length as the load sees it (a link: the length of its target text); none when the
    // side is absent or cannot be measured.
    static std::optional<std::int64_t> SideLength(const QString& path);
    // The whole text of a side decoded: a byte-order mark selects UTF-8, UTF-16 or UTF-32; without
    // one, sniff's UTF-16 verdict or UTF-8. In UTF-8, each byte that is not part of a well-formed
    // sequence becomes U+DC80 + byte (shown as "\xHH"), so texts that differ in such bytes differ.
    // An absent side is "".
    // Throws IoError when reading fails, InvalidOperationError past the refusal size.
    static QString ReadSideText(const QString& path, Sniff sniff, const CancellationToken& token);
    static QString Decode(const QByteArray& bytes, Sniff sniff);

    // The whole load on the calling thread: sizes (refusal above 512 MiB), the sniff (left first),
    // both texts, the line diff and the rows, in the light or dark colours of light. Throws
    // OperationCanceledError when token is cancelled (tested at the start, after each text, inside
    // the line diff and every 2,048 rows), InvalidOperationError for the size and non-text
    // refusals, other errors for failed reads.
    static std::shared_ptr<TextDiffBuildResult> BuildRows(const QString& leftPath, const QString& rightPath,
                                                          bool light, const CancellationToken& token,
                                                          const SideBySideDiffOptions& options = {});
    // MaxLineColumns of result: the widest row on grid's columns. Throws OperationCanceledError
    // once token is cancelled (tested at every row).
    static void CountColumns(TextDiffBuildResult& result, TextDiffLineGrid& grid, const CancellationToken& token);
};

} // namespace kavel::gui
