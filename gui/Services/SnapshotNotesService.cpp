/*
 * Turns a snapshot's note into text that a viewer can show without choking on huge files or lines.
 * LoadNoteTextAsync settles blank input and early cancellation at once, then resolves the path and
 * calls LoadNoteTextCore in the background. The core reads the whole file or only its beginning,
 * shortens long lines and, for a cut file, puts a notice on top. The service keeps no state
 * besides the path service pointer, so loads can overlap.
 */
#include "gui/Services/SnapshotNotesService.h"

#include <QFile>
#include <QLocale>
#include <QStringDecoder>

#include "core/Common/Base/Errors.h"
#include "gui/Services/BackgroundTask.h"

namespace kavel::gui {

namespace {

[[noreturn]] void ThrowReadError(const QFile& file) {
    throw IoError("Could not read '" + file.fileName().toStdString() + "': " + file.errorString().toStdString());
}

} // namespace

// The pointer is not owned: the path service must outlive this object and the loads it has
// started.
SnapshotNotesService::SnapshotNotesService(const KavelGuiPathService* paths) : m_paths(paths) {
    if (!m_paths) throw ArgumentNullError("paths");
}

QFuture<SnapshotNoteLoadResult> SnapshotNotesService::LoadNoteTextAsync(const QString& workspace, const QString& space,
                                                                        const QString& snapshotId,
                                                                        CancellationToken token) const {
    // The workspace as given (a folder name may begin or end with spaces); blank means none.
    const QString ws = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
    // Tested before the token, so blank input gives the empty result even when already cancelled.
    if (ws.isEmpty() || snapshotId.trimmed().isEmpty()) return QtFuture::makeReadyFuture(SnapshotNoteLoadResult{});
    if (token.IsCancellationRequested()) return FailedFuture<SnapshotNoteLoadResult>(std::make_exception_ptr(OperationCanceledError()));
    // The task captures this pointer instead of the service itself, so a running load does not
    // touch the service object.
    const KavelGuiPathService* paths = m_paths;
    return RunInBackground([paths, ws, space, snapshotId, token] {
        // A note.md that is missing, not a regular file or a link (also through a linked folder) is no note.
        const std::optional<QString> path = paths->TryGetSafeNotePath(ws, space, snapshotId);
        if (!path) return SnapshotNoteLoadResult{};
        return LoadNoteTextCore(*path, token);
    });
}

QString SnapshotNotesService::FormatReadError(const std::exception& error) {
    return QStringLiteral("(failed to read note.md: ") + QString::fromUtf8(error.what()) + QLatin1Char(')');
}

SnapshotNoteLoadResult SnapshotNotesService::LoadNoteTextCore(const QString& path, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) ThrowReadError(file);
    // Measured once, so the choice of branch, the notice and IsTruncated agree even if the file
    // changes during the read.
    const std::int64_t length = file.size();
    QString text;
    if (length <= kDisplayLimit) {
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) ThrowReadError(file);
        // A byte-order mark selects its encoding and is not part of the text.
        QStringDecoder decoder(QStringConverter::encodingForData(bytes).value_or(QStringConverter::Utf8));
        text = decoder.decode(bytes);
    } else {
        file.close();
        text = ReadFirstBytes(path, kDisplayLimit, token);
    }
    token.ThrowIfCancellationRequested();
    // Runs before the notice is added, so the limit applies to the note's own lines only.
    text = TruncateLongLines(text);
    const bool truncated = length > kDisplayLimit;
    if (truncated) text = BuildPreviewHeader(length) + text;
    return {text, length, kDisplayLimit, truncated};
}

QString SnapshotNotesService::ReadFirstBytes(const QString& path, std::int64_t limit, const CancellationToken& token) {
    if (limit < 1) return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) ThrowReadError(file);
    // The buffer starts uninitialised; only the first filled bytes may be used, hence the truncate
    // after the loop.
    QByteArray buffer(static_cast<qsizetype>(limit), Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < buffer.size()) {
        token.ThrowIfCancellationRequested();
        // A read may return less than asked, so the loop goes on until the buffer is full or the
        // file ends. Steps of at most 1 MiB let cancellation take effect between them: 5 MiB needs
        // at least five.
        const qint64 read = file.read(buffer.data() + filled, std::min<qsizetype>(buffer.size() - filled, 1 << 20));
        if (read < 0) ThrowReadError(file);
        if (read == 0) break;
        filled += read;
    }
    buffer.truncate(filled);
    return QString::fromUtf8(buffer);
}

// Columns count UTF-16 units. A line of 16,005 units keeps 16,000, gets the marker once and loses
// 5; one of exactly 16,000 stays as it is. Line endings are copied even after a cut, so the number
// of lines does not change.
QString SnapshotNotesService::TruncateLongLines(const QString& text) {
    if (text.isEmpty()) return {};
    QString out;
    out.reserve(text.size());
    qsizetype column = 0;
    bool cut = false;
    for (const QChar c : text) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            out += c;
            column = 0;
            cut = false;
        } else if (!cut) {
            if (column >= kMaxLineCharacters) {
                out += QStringLiteral(" ... (line truncated)");
                cut = true;
            } else {
                out += c;
                ++column;
            }
        }
    }
    return out;
}

// The 5 MB in the wording is fixed text and must be changed together with kDisplayLimit.
QString SnapshotNotesService::BuildPreviewHeader(std::int64_t length) {
    return QStringLiteral("This note is large. Showing first 5 MB only.\r\n\r\nFile size: ") + FormatBytes(length) +
           QStringLiteral("\r\nDisplay limit: 5 MB\r\nOpen... to view the full note.\r\n\r\n---\r\n\r\n");
}

// Units step by 1,024: 1,536 bytes give 1.5 KB and 5,242,880 give 5.0 MB, with the locale's
// decimal sign. GB is the last unit, however large the size.
QString SnapshotNotesService::FormatBytes(std::int64_t bytes) {
    const QLocale locale;
    if (bytes < 1024) return locale.toString(static_cast<qlonglong>(bytes)) + QStringLiteral(" B");
    const double k = static_cast<double>(bytes) / 1024.0;
    const double m = k / 1024.0;
    if (k < 1024) return locale.toString(k, 'f', 1) + QStringLiteral(" KB");
    if (m < 1024) return locale.toString(m, 'f', 1) + QStringLiteral(" MB");
    return locale.toString(m / 1024.0, 'f', 1) + QStringLiteral(" GB");
}

} // namespace kavel::gui
