#pragma once
// Loads a snapshot's note.md for read-only display on a pool thread: a note over 5 MiB is cut to
// its first 5 MiB under a notice, and every line is cut to 16,000 characters.

#include <QFuture>
#include <QString>
#include <cstdint>
#include <exception>

#include "core/Common/Base/Cancellation.h"
#include "gui/Services/KavelGuiPathService.h"

namespace kavel::gui {

struct SnapshotNoteLoadResult {
    QString Text;
    std::int64_t FileSize = 0;
    std::int64_t DisplayLimit = 5242880;
    bool IsTruncated = false;

    bool operator==(const SnapshotNoteLoadResult&) const = default;
};

class SnapshotNotesService {
public:
    static constexpr std::int64_t kDisplayLimit = 5242880;
    static constexpr qsizetype kMaxLineCharacters = 16000;

    explicit SnapshotNotesService(const KavelGuiPathService* paths);
    virtual ~SnapshotNotesService() = default;

    // The empty result for a blank workspace or snapshot id or a missing note (one that is a link,
    // or below a linked folder, counts as missing); a blank space is "main". Cancellation fails the
    // future with OperationCanceledError; read errors fail it with their own error.
    virtual QFuture<SnapshotNoteLoadResult> LoadNoteTextAsync(const QString& workspace, const QString& space,
                                                              const QString& snapshotId, CancellationToken token) const;

    // "(failed to read note.md: <message>)".
    static QString FormatReadError(const std::exception& error);

    static SnapshotNoteLoadResult LoadNoteTextCore(const QString& path, const CancellationToken& token);
    static QString TruncateLongLines(const QString& text);
    static QString BuildPreviewHeader(std::int64_t length);
    // n B below 1,024, else KB, MB or GB with one decimal, in the current locale.
    static QString FormatBytes(std::int64_t bytes);

private:
    static QString ReadFirstBytes(const QString& path, std::int64_t limit, const CancellationToken& token);

    const KavelGuiPathService* m_paths;
};

} // namespace kavel::gui
