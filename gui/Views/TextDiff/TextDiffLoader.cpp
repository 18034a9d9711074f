/*
 * Turns two paths into the aligned, coloured rows of a side-by-side diff. SideStatus measures a
 * side, ReadSideBytes fetches its bytes, and the verdict of SniffBytes on its head goes to Decode,
 * which needs it only when no byte-order mark is present. BuildRows drives this order and reads
 * the right side in a second task while the calling thread reads the left. Uncut row texts point
 * into the two decoded texts, so the result holds texts and rows together. CountColumns runs on
 * finished rows, with a grid the caller supplies.
 */
#include "gui/Views/TextDiff/TextDiffLoader.h"

#include <QStringDecoder>
#include <algorithm>
#include <future>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "gui/Views/TextDiff/DiffOverviewBar.h"

// BuildRows, step by step:
//  1. Both sides are measured with lstat (a link counts with its target text, anything but a file
//     or a link as absent); a side above 512 MiB refuses the load.
//  2. The sniff of each existing side (left first) refuses non-text.
//  3. Each text is read and decoded (the sniff's UTF-16 verdict is kept for files without a mark).
//  4. The side-by-side line diff pairs the lines.
//  5. One row per pane position: numbers, the kinds' colours, texts cut at 60,000 characters, the
//     change flags and counts.

namespace kavel::gui {

namespace {

constexpr std::size_t kReadBlock = 1 << 20;

// Folds an empty path, a missing entry, a directory or other special kind and a failed lstat into
// one answer, nullopt, which the callers treat as an empty side instead of an error.
std::optional<posix::FileStatus> SideStatus(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    try {
        auto status = posix::Lstat(path.toStdString());
        if (!status) return std::nullopt;
        if (status->kind != posix::FileKind::Regular && status->kind != posix::FileKind::Symlink) return std::nullopt;
        return status;
    } catch (const KavelError&) {
        return std::nullopt;
    }
}

// Up to limit bytes of the side (a link: its target text). More bytes than limit on disk is not an
// error here: the caller looks at the size it got.
QByteArray ReadSideBytes(const QString& path, const posix::FileStatus& status, std::size_t limit,
                         const CancellationToken& token) {
    const std::string native = path.toStdString();
    if (status.kind == posix::FileKind::Symlink) {
        const std::string target = posix::ReadLink(native);
        return QByteArray(target.data(), static_cast<qsizetype>(std::min(target.size(), limit)));
    }
    // The status came from lstat, so the open refuses links as well: a link that took the file's
    // place in between is not read through.
    posix::UniqueFd fd = posix::OpenFile(native, posix::OpenMode::Read, 0644, posix::FollowLinks::No);
    // The size lstat gave in one read straight into the buffer; then whatever the file grew by.
    QByteArray bytes(static_cast<qsizetype>(std::min<std::uint64_t>(status.size, limit)), Qt::Uninitialized);
    const std::size_t first = posix::ReadFull(fd.Get(), bytes.data(), static_cast<std::size_t>(bytes.size()), native);
    bytes.truncate(static_cast<qsizetype>(first));
    // Fewer bytes than lstat reported means the file shrank or limit was reached: a sniff of a 1
    // MiB file stops here with 8,192 bytes. A reported size of 0 goes on, so content that lstat
    // does not account for is still read.
    if (first < status.size) return bytes;
    std::vector<char> block(std::min(kReadBlock, limit));
    while (static_cast<std::size_t>(bytes.size()) < limit) {
        token.ThrowIfCancellationRequested();
        // Never asks for more than is left up to limit, so the result cannot exceed it; a read
        // shorter than asked marks the end of the file.
        const std::size_t want = std::min(block.size(), limit - static_cast<std::size_t>(bytes.size()));
        const std::size_t got = posix::ReadFull(fd.Get(), block.data(), want, native);
        bytes.append(block.data(), static_cast<qsizetype>(got));
        if (got < want) break;
    }
    return bytes;
}

bool StartsWith(const QByteArray& bytes, std::initializer_list<unsigned char> prefix) {
    if (bytes.size() < static_cast<qsizetype>(prefix.size())) return false;
    qsizetype i = 0;
    for (const unsigned char b : prefix) {
        if (static_cast<unsigned char>(bytes[i++]) != b) return false;
    }
    return true;
}

// The length of the well-formed UTF-8 sequence that starts at i (a byte of 0x80 or more), or 0.
qsizetype Utf8SequenceLength(QByteArrayView bytes, qsizetype i) {
    // Reading past the end gives 0, which is no continuation byte, so a sequence cut off by the
    // end of the data is rejected without a separate length test.
    const auto at = [&](qsizetype k) { return i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0; };
    const auto tail = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
    const unsigned char lead = at(0);
    const unsigned char second = at(1);
    if (lead >= 0xC2 && lead <= 0xDF) return tail(second) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The second byte has a narrower range after some leads: 0xE0 0x80 0x80 would be a
        // three-byte form of U+0000, so 0xE0 needs at least 0xA0.
        const bool ok = lead == 0xE0 ? second >= 0xA0 && second <= 0xBF
                        : lead == 0xED ? second >= 0x80 && second <= 0x9F  // no surrogates
                                       : tail(second);
        return ok && tail(at(2)) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const bool ok = lead == 0xF0 ? second >= 0x90 && second <= 0xBF
                        : lead == 0xF4 ? second >= 0x80 && second <= 0x8F  // nothing above U+10FFFF
                                       : tail(second);
        return ok && tail(at(2)) && tail(at(3)) ? 4 : 0;
    }
    return 0;
}

} // namespace

QString TextDiffLoader::TooLargeMessage(std::int64_t leftBytes, std::int64_t rightBytes) {
    return QStringLiteral("File too large for in-app text diff (limit %1MB). Left: %2MB, Right: %3MB")
        .arg(kRefuseAboveBytes / 1048576)
        .arg(leftBytes / 1048576)
        .arg(rightBytes / 1048576);
}

TextDiffLoader::Sniff TextDiffLoader::SniffBytes(const QByteArray& head) {
    const qsizetype n = std::min<qsizetype>(head.size(), kSniffBytes);
    if (n == 0) return Sniff::Text;
    // A mark decides before zeros are counted: 0xFF 0xFE 0x41 0x00 is marked UTF-16, but its zero
    // byte in so short a buffer would otherwise end as Binary.
    if (StartsWith(head, {0xFF, 0xFE, 0x00, 0x00}) || StartsWith(head, {0x00, 0x00, 0xFE, 0xFF}) ||
        StartsWith(head, {0xEF, 0xBB, 0xBF}) || StartsWith(head, {0xFF, 0xFE}) || StartsWith(head, {0xFE, 0xFF})) {
        return Sniff::Text;
    }
    qsizetype zeros = 0, evenZeros = 0, oddZeros = 0;
    for (qsizetype i = 0; i < n; ++i) {
        if (head[i] != 0) continue;
        ++zeros;
        ++((i % 2 == 0) ? evenZeros : oddZeros);
    }
    if (zeros == 0) return Sniff::Text;
    const qsizetype evens = (n + 1) / 2;
    const qsizetype odds = n / 2;
    // In UTF-16 the high byte of a Latin character is zero. 100 such characters in little-endian
    // order give 200 bytes with 100 zeros, all at odd offsets: oddRatio 1.0, evenRatio 0.0. Under
    // 64 bytes the ratios are not consulted and a zero byte means Binary.
    if (n >= 64 && evens > 0 && odds > 0) {
        const double evenRatio = static_cast<double>(evenZeros) / evens;
        const double oddRatio = static_cast<double>(oddZeros) / odds;
        if (oddRatio > 0.2 && evenRatio < 0.02) return Sniff::Utf16LittleEndianWithoutBom;
        if (evenRatio > 0.2 && oddRatio < 0.02) return Sniff::Utf16BigEndianWithoutBom;
    }
    return Sniff::Binary;
}

TextDiffLoader::Sniff TextDiffLoader::SniffSide(const QString& path) {
    const auto status = SideStatus(path);
    if (!status) return Sniff::Text;
    return SniffBytes(ReadSideBytes(path, *status, kSniffBytes, {}));
}

std::optional<std::int64_t> TextDiffLoader::SideLength(const QString& path) {
    const auto status = SideStatus(path);
    if (!status) return std::nullopt;
    return static_cast<std::int64_t>(status->size);
}

QString TextDiffLoader::Decode(const QByteArray& bytes, Sniff sniff) {
    QStringConverter::Encoding encoding = QStringConverter::Utf8;
    qsizetype skip = 0;
    // The UTF-32 little-endian mark begins with the two bytes of the UTF-16 one, so it has to be
    // tested first; otherwise such a file would be decoded as UTF-16 with a leading U+0000.
    if (StartsWith(bytes, {0xFF, 0xFE, 0x00, 0x00})) {
        encoding = QStringConverter::Utf32LE;
        skip = 4;
    } else if (StartsWith(bytes, {0x00, 0x00, 0xFE, 0xFF})) {
        encoding = QStringConverter::Utf32BE;
        skip = 4;
    } else if (StartsWith(bytes, {0xEF, 0xBB, 0xBF})) {
        skip = 3;
    } else if (StartsWith(bytes, {0xFF, 0xFE})) {
        encoding = QStringConverter::Utf16LE;
        skip = 2;
    } else if (StartsWith(bytes, {0xFE, 0xFF})) {
        encoding = QStringConverter::Utf16BE;
        skip = 2;
    } else if (sniff == Sniff::Utf16LittleEndianWithoutBom) {
        encoding = QStringConverter::Utf16LE;
    } else if (sniff == Sniff::Utf16BigEndianWithoutBom) {
        encoding = QStringConverter::Utf16BE;
    }
    const QByteArrayView body = QByteArrayView(bytes).sliced(skip);
    if (encoding == QStringConverter::Utf8 &&
        std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return QString::fromLatin1(body);  // ASCII: the same text, decoded several times faster
    }
    // Stateless: an incomplete sequence at the end becomes a replacement character too.
    const auto decode = [encoding](QByteArrayView part) {
        // The mark has been skipped already, and ConvertInitialBom keeps a further U+FEFF at the
        // start of a part as a character. Without it, the decoder would drop one that happens to
        // follow an undecodable byte.
        QStringDecoder decoder(encoding, QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
        return QString(decoder.decode(part));
    };
    if (encoding != QStringConverter::Utf8 || body.isValidUtf8()) return decode(body);
    // Each byte that is not part of a UTF-8 sequence stands for itself (U+DC80 + byte), so that
    // lines differing only there differ.
    QString text;
    text.reserve(body.size());
    qsizetype run = 0;
    qsizetype i = 0;
    // Bytes from run to i are well formed and not yet decoded; they are flushed in one piece when
    // a bad byte turns up. For 0x61 0xE9 0x62, the 0xE9 has no continuation byte, so "a" is
    // flushed, U+DCE9 is appended, and "b" follows after the loop.
    while (i < body.size()) {
        const auto byte = static_cast<unsigned char>(body[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        const qsizetype length = Utf8SequenceLength(body, i);
        if (length > 0) {
            i += length;
            continue;
        }
        text += decode(body.sliced(run, i - run));
        text += QChar(static_cast<char16_t>(0xDC00 + byte));
        run = ++i;
    }
    text += decode(body.sliced(run));
    return text;
}

QString TextDiffLoader::ReadSideText(const QString& path, Sniff sniff, const CancellationToken& token) {
    const auto status = SideStatus(path);
    if (!status) return QString();
    // One byte more than allowed is requested, so that a file which grew after BuildRows measured
    // it is noticed: 536,870,912 bytes pass, 536,870,913 throw.
    QByteArray bytes = ReadSideBytes(path, *status, static_cast<std::size_t>(kRefuseAboveBytes) + 1, token);
    if (bytes.size() > kRefuseAboveBytes) {
        throw InvalidOperationError(TooLargeMessage(bytes.size(), 0).toStdString());
    }
    token.ThrowIfCancellationRequested();
    return Decode(bytes, sniff);
}

std::shared_ptr<TextDiffBuildResult> TextDiffLoader::BuildRows(const QString& leftPath, const QString& rightPath,
                                                               bool light, const CancellationToken& token,
                                                               const SideBySideDiffOptions& options) {
    token.ThrowIfCancellationRequested();
    const std::int64_t leftSize = SideLength(leftPath).value_or(0);
    const std::int64_t rightSize = SideLength(rightPath).value_or(0);
    if (leftSize > kRefuseAboveBytes || rightSize > kRefuseAboveBytes) {
        throw InvalidOperationError(TooLargeMessage(leftSize, rightSize).toStdString());
    }
    const Sniff leftSniff = SniffSide(leftPath);
    if (leftSniff == Sniff::Binary) throw InvalidOperationError(BinaryMessage().toStdString());
    const Sniff rightSniff = SniffSide(rightPath);
    if (rightSniff == Sniff::Binary) throw InvalidOperationError(BinaryMessage().toStdString());

    // Both sides are read and decoded at the same time.
    auto result = std::make_shared<TextDiffBuildResult>();
    // The task holds references to this call's locals and parameters, so the function must not be
    // left before it ends. The catch below waits for it before passing the left side's error on.
    auto rightReading = StartAsync([&] { return ReadSideText(rightPath, rightSniff, token); }, WhenRefused::RunHere);
    try {
        result->LeftSource = std::make_shared<const QString>(ReadSideText(leftPath, leftSniff, token));
    } catch (...) {
        rightReading.Wait();
        throw;
    }
    result->RightSource = std::make_shared<const QString>(rightReading.Get());
    token.ThrowIfCancellationRequested();

    const QString& leftText = *result->LeftSource;
    const QString& rightText = *result->RightSource;
    const SideBySideDiff diff = SideBySideLineDiff::Build(leftText, rightText, options, token);

    const std::size_t rows = std::max(diff.Old.Pieces.size(), diff.New.Pieces.size());
    result->Rows.reserve(rows);
    result->RowKinds.assign(rows, 0);
    result->RowCount = static_cast<std::int64_t>(rows);
    // Up to 60,000 units, the text is a view without a copy, valid as long as LeftSource and
    // RightSource live and stay unchanged. A line of 60,001 units becomes an owned copy of the
    // first 60,000 plus the suffix, and the count rises per pane text, not per row.
    const auto displayed = [&](QStringView piece) {
        if (piece.size() <= kMaxDisplayedLine) return QString::fromRawData(piece.data(), piece.size());
        ++result->TruncatedLineCount;
        return piece.left(kMaxDisplayedLine).toString() + TruncationSuffix();
    };
    const LinePiece filler;
    for (std::size_t i = 0; i < rows; ++i) {
        if ((i % kCancelStride) == 0) token.ThrowIfCancellationRequested();
        const LinePiece& left = i < diff.Old.Pieces.size() ? diff.Old.Pieces[i] : filler;
        const LinePiece& right = i < diff.New.Pieces.size() ? diff.New.Pieces[i] : filler;
        // The kinds are bits: a row with a Deleted left and an Inserted right raises both counters
        // and carries both flags.
        std::uint8_t kind = 0;
        if (left.Kind == LineChangeKind::Deleted) {
            ++result->DeletedCount;
            kind |= DiffOverviewBar::kDeleted;
        }
        if (right.Kind == LineChangeKind::Inserted) {
            ++result->InsertedCount;
            kind |= DiffOverviewBar::kInserted;
        }
        // Tested on the two panes together, so a row with both lines Modified counts once.
        if (left.Kind == LineChangeKind::Modified || right.Kind == LineChangeKind::Modified) {
            ++result->ModifiedCount;
            kind |= DiffOverviewBar::kModified;
        }
        result->RowKinds[i] = kind;
        DiffRow row;
        // Line is zero-based; a piece without a line has -1 there, which gives 0 and is shown as
        // no number.
        row.LeftNumber = left.Line + 1;
        row.RightNumber = right.Line + 1;
        row.LeftText = displayed(diff.Old.PieceText(leftText, left));
        row.RightText = displayed(diff.New.PieceText(rightText, right));
        row.Left = TextDiffColors::StyleFor(left.Kind, light);
        row.Right = TextDiffColors::StyleFor(right.Kind, light);
        result->MaxLineLength = std::max<std::int64_t>({result->MaxLineLength, row.LeftText.size(), row.RightText.size()});
        result->Rows.push_back(std::move(row));
    }
    return result;
}

void TextDiffLoader::CountColumns(TextDiffBuildResult& result, TextDiffLineGrid& grid, const CancellationToken& token) {
    std::int64_t widest = 0;
    for (const DiffRow& row : result.Rows) {
        token.ThrowIfCancellationRequested();  // a long line of shaped words can take a while
        widest = std::max<std::int64_t>({widest, grid.LineColumns(row.LeftText), grid.LineColumns(row.RightText)});
    }
    // Stored only after the last row, so a cancelled count leaves the earlier value in place;
    // without rows the result is 0.
    result.MaxLineColumns = widest;
}

} // namespace kavel::gui
