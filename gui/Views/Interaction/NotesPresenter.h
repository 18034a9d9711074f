#pragma once
// Shows the note.md of one snapshot read-only in a text editor. Loads off the UI thread and lets
// only the latest request reach the editor. Reads only a note whose real path lies under the
// workspace's .kavel/snapshots, for a space and a snapshot id that are valid folder names; anything
// else shows an empty text. UI thread only.

#include <QColor>
#include <QFuture>
#include <QObject>
#include <QString>
#include <optional>

#include "gui/Services/AsyncCtsGuard.h"

class QPlainTextEdit;

namespace kavel::gui {

class KavelGuiPathService;
class SnapshotListItem;
class SnapshotNotesService;

class NotesPresenter : public QObject {
    Q_OBJECT
public:
    // The selection colours of the note text: readable in both themes.
    static inline const QColor kSelectionBackground = QColor(0x0D, 0x16, 0x30);
    static inline const QColor kSelectionForeground = QColor(0xE6, 0xE8, 0xEB);

    // An ArgumentNullError naming "editor", "service" or "paths" for the first missing one. Makes
    // the editor read-only and word-wrapped and sets its selection colours.
    NotesPresenter(QPlainTextEdit* editor, const SnapshotNotesService* service, const KavelGuiPathService* paths,
                   QObject* parent = nullptr);
    ~NotesPresenter() override;

    // Shows the note of item: the space is comboSpace when not blank, else appSpace, else "main".
    // No item or a blank workspace empties the editor at once. Completes when the note is shown.
    QFuture<void> UpdateFromSelectionAsync(const QString& workspace, const std::optional<QString>& comboSpace,
                                           const QString& appSpace, const SnapshotListItem* item);
    // Cancels the load in progress; the editor keeps its text.
    void CancelPending() { m_guard.Cancel(); }
    // Cancels the load in progress and empties the editor.
    void ClearNow();
    void Dispose() { CancelPending(); }

    // Replaces the whole text (caret at the start, no undo history).
    static void SetEditorText(QPlainTextEdit* editor, const QString& text);
    // Whether the note of (space, id) may be read: KavelGuiPathService::TryGetSafeNotePath gives it
    // (a note.md that is a link, or lies below a linked folder, is no note). Touches the file system.
    static bool IsReadableNotePath(const KavelGuiPathService& paths, const QString& workspace, const QString& space,
                                   const QString& snapshotId);

private:
    QFuture<void> Load(const QString& workspace, const QString& space, const QString& snapshotId,
                       CancellationToken token);

    QPlainTextEdit* m_editor;
    const SnapshotNotesService* m_service;
    const KavelGuiPathService* m_paths;
    AsyncCtsGuard m_guard;
};

} // namespace kavel::gui
