/*
 * A selected snapshot becomes editor text in two background steps: the note's path is checked
 * first, and the note is loaded only if that check passes. Requests go through one guard that
 * hands each a cancellation token. The continuations run on the presenter's thread and test the
 * token before they touch the editor, so a late result cannot replace newer text.
 */
#include "gui/Views/Interaction/NotesPresenter.h"

#include <QPlainTextEdit>
#include <QTextCursor>

#include "core/Common/Base/Errors.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/SnapshotNotesService.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Styles/Theme.h"

namespace kavel::gui {

NotesPresenter::NotesPresenter(QPlainTextEdit* editor, const SnapshotNotesService* service,
                               const KavelGuiPathService* paths, QObject* parent)
    : QObject(parent), m_editor(editor), m_service(service), m_paths(paths) {
    if (!editor) throw ArgumentNullError("editor");
    if (!service) throw ArgumentNullError("service");
    if (!paths) throw ArgumentNullError("paths");
    m_editor->setReadOnly(true);
    m_editor->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_editor->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_editor->setUndoRedoEnabled(false);
    // A widget rule wins over the theme's text-box selection in both palettes.
    m_editor->setStyleSheet(m_editor->styleSheet() + QStringLiteral("\nQPlainTextEdit { selection-background-color: ") +
                            CssColor(kSelectionBackground) + QStringLiteral("; selection-color: ") +
                            CssColor(kSelectionForeground) + QStringLiteral("; }"));
    // The colours are set for the active and the inactive group, so selected text looks the same
    // after the window loses focus.
    QPalette palette = m_editor->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Highlight, kSelectionBackground);
        palette.setColor(group, QPalette::HighlightedText, kSelectionForeground);
    }
    m_editor->setPalette(palette);
}

// Cancelling here marks the token of a load still under way, so the work holding it can see that
// its result is no longer wanted.
NotesPresenter::~NotesPresenter() { m_guard.Cancel(); }

void NotesPresenter::SetEditorText(QPlainTextEdit* editor, const QString& text) {
    editor->setPlainText(text);
    editor->moveCursor(QTextCursor::Start);
    editor->document()->clearUndoRedoStacks();
}

// The cancel comes first: otherwise a load in progress could still write its note into the editor
// just emptied.
void NotesPresenter::ClearNow() {
    m_guard.Cancel();
    SetEditorText(m_editor, QString());
}

QFuture<void> NotesPresenter::UpdateFromSelectionAsync(const QString& workspace,
                                                       const std::optional<QString>& comboSpace,
                                                       const QString& appSpace, const SnapshotListItem* item) {
    const QString ws = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
    if (!item || ws.isEmpty()) {
        ClearNow();
        return QtFuture::makeReadyFuture();
    }
    // A combo text of only blanks trims to empty and counts as absent, so the app's space is tried
    // next.
    QString space = comboSpace ? comboSpace->trimmed() : QString();
    if (space.isEmpty()) space = appSpace.trimmed();
    if (space.isEmpty()) space = QStringLiteral("main");
    // The id is copied out now, so the asynchronous load does not depend on the item pointer
    // staying valid while the list changes.
    const QString snapshotId = item->SnapshotId();
    return m_guard.RunLatest([this, ws, space, snapshotId](CancellationToken token) {
        return Load(ws, space, snapshotId, token);
    });
}

bool NotesPresenter::IsReadableNotePath(const KavelGuiPathService& paths, const QString& workspace,
                                        const QString& space, const QString& snapshotId) {
    return paths.TryGetSafeNotePath(workspace, space, snapshotId).has_value();
}

QFuture<void> NotesPresenter::Load(const QString& workspace, const QString& space, const QString& snapshotId,
                                   CancellationToken token) {
    // The worker gets the service pointer instead of this, so the path check does not touch the
    // presenter. The path service itself must outlive that check.
    const KavelGuiPathService* paths = m_paths;
    auto readable = RunInBackground([paths, workspace, space, snapshotId] {
        return IsReadableNotePath(*paths, workspace, space, snapshotId);
    });
    return readable
        .then(this,
              [this, workspace, space, snapshotId, token](bool ok) -> QFuture<void> {
                  // The selection may have moved on during the path check; a cancelled request
                  // then leaves the editor alone and starts no load.
                  if (token.IsCancellationRequested()) return QtFuture::makeReadyFuture();
                  if (!ok) {
                      SetEditorText(m_editor, QString());
                      return QtFuture::makeReadyFuture();
                  }
                  // This branch returns a future of its own, so the outer chain holds a future
                  // inside a future. The unwrap at the end flattens it, and the caller's future
                  // finishes only after the text or the error is shown.
                  return m_service->LoadNoteTextAsync(workspace, space, snapshotId, token)
                      .then(this,
                            [this, token](const SnapshotNoteLoadResult& result) {
                                if (!token.IsCancellationRequested()) SetEditorText(m_editor, result.Text);
                            })
                      .onFailed(this, [this, token](const std::exception& error) {
                          if (!token.IsCancellationRequested()) {
                              // A failed load shows its reason in place of the note, under the
                              // same token test, so an outdated error cannot cover a newer note.
                              SetEditorText(m_editor, SnapshotNotesService::FormatReadError(error));
                          }
                      });
              })
        .unwrap();
}

} // namespace kavel::gui
