/*
 * Lists the spaces of a workspace and carries out the four changes to them. Listing and changing
 * both go through TryValidateWorkspace first and stop when it fails. A listing is read on a
 * background task and turned into rows. The changes all end in ChangeAsync, which takes its
 * command word and texts from one table, checks the names and makes a single `kavel space` run.
 * The coroutines use Dialogs() and Commands() after they may have been suspended, so the action
 * must stay alive until the future finishes.
 */
#include "gui/Actions/WorkspaceEditSpaceAction.h"

#include <QFileInfo>

#include "gui/Actions/ActionUi.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"

namespace kavel::gui {

namespace {

// What each change says and runs.
struct ChangeTexts {
    const char* Command;         // the word after "space"
    const char* InvalidTitle;    // when a required name is empty
    const char* InvalidMessage;
    const char* InvalidDetails;
    const char* FailedTitle;     // when the run did not succeed
};

ChangeTexts TextsOf(int change) {
    // Indexed by the numeric value of Change, so the rows must keep the order Create, Use, Rename,
    // Delete: Rename is 2 and picks the third row. A new enumerator needs its row at the matching
    // position. The texts are decoded with fromLatin1, so they must stay within Latin-1.
    static const ChangeTexts texts[] = {
        {"create", "Invalid name", "Space name is empty.", "Enter a name and try again.", "Create failed"},
        {"use", "Invalid selection", "No space is selected.", "Select a space and try again.", "Switch failed"},
        {"rename", "Invalid name", "Old name or new name is empty.", "Select a space and enter a new name.",
         "Rename failed"},
        {"delete", "Invalid selection", "No space is selected.", "Select a space and try again.", "Delete failed"},
    };
    return texts[change];
}

} // namespace

QString WorkspaceEditSpaceAction::SpaceSnapshot::ToString() const {
    return QStringLiteral("SpaceSnapshot { Name = ") + Name + QStringLiteral(", IsCurrent = ") +
           (IsCurrent ? QStringLiteral("True") : QStringLiteral("False")) + QStringLiteral(" }");
}

QString WorkspaceEditSpaceAction::GetSnapshotsDir(const QString& workingFolder) {
    return KavelGuiPathService::Join(workingFolder, QStringLiteral(".kavel/snapshots"));
}

// Adds to the common readiness check a test that the snapshots folder is there. A missing path or
// a plain file gives the message and false; a link to a directory passes, because QFileInfo
// follows links.
QFuture<bool> WorkspaceEditSpaceAction::TryValidateWorkspace(QPointer<QWidget> owner, QString workingFolder) {
    auto pending1 = ActionUi::EnsureWorkspaceReadyAsync(Dialogs(), owner, workingFolder, QStringLiteral("Initialize"));
    if (!co_await pending1) co_return false;
    const QString snapshots = GetSnapshotsDir(workingFolder);
    if (QFileInfo(snapshots).isDir()) co_return true;
    auto pending10 = ActionUi::ShowMessageAsync(Dialogs(), owner, QStringLiteral("Workspace corrupted"),
                                                QStringLiteral("The workspace does not contain '.kavel/snapshots'."),
                                                snapshots, MessageWindowIcon::Error);
    co_await pending10;
    co_return false;
}

QFuture<std::optional<QList<WorkspaceEditSpaceAction::SpaceSnapshot>>> WorkspaceEditSpaceAction::TryListAsync(
    QWidget* control, QString workingFolder, CancellationToken token) {
    const QPointer<QWidget> owner = OwnerOf(control);
    auto pending2 = TryValidateWorkspace(owner, workingFolder);
    if (!co_await pending2) co_return std::nullopt;

    // Keeps the exception until after the handler, since co_await is not allowed inside a catch
    // block and the message has to be awaited.
    std::exception_ptr error;
    SpaceListing listing;
    try {
        auto pending3 = RunInBackground([workingFolder, token] {
            // The token may be cancelled between queueing the task and its start, in which case
            // the read is not begun at all.
            token.ThrowIfCancellationRequested();
            return WorkspaceSnapshotIndexService::ReadSpaceListing(workingFolder, token);
        });
        listing = co_await pending3;
        // A cancellation that arrives once the read is complete still discards the listing, so the
        // caller does not get rows it no longer wants.
        token.ThrowIfCancellationRequested();
    } catch (const OperationCanceledError&) {
        co_return std::nullopt;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        auto pending4 = ActionUi::ShowMessageAsync(Dialogs(), owner, QStringLiteral("Space load failed"),
                                                   QStringLiteral("Failed to read spaces from the workspace."),
                                                   ActionUi::FullErrorText(error), MessageWindowIcon::Error);
        co_await pending4;
        co_return std::nullopt;
    }
    QList<SpaceSnapshot> rows;
    rows.reserve(listing.Names.size());
    for (const QString& name : listing.Names) {
        // When no current space is known, no row is marked; the test for an empty Current keeps an
        // empty name from matching it.
        rows.append(SpaceSnapshot{name, !listing.Current.isEmpty() && name == listing.Current});
    }
    co_return rows;
}

QFuture<bool> WorkspaceEditSpaceAction::TryCreateAsync(QWidget* control, QString workingFolder, QString newName,
                                                       CancellationToken token) {
    return ChangeAsync(control, workingFolder, Change::Create, {newName}, token);
}

QFuture<bool> WorkspaceEditSpaceAction::TryUseAsync(QWidget* control, QString workingFolder, QString name,
                                                    CancellationToken token) {
    return ChangeAsync(control, workingFolder, Change::Use, {name}, token);
}

QFuture<bool> WorkspaceEditSpaceAction::TryRenameAsync(QWidget* control, QString workingFolder, QString oldName,
                                                       QString newName, CancellationToken token) {
    // The list order becomes the argument order, so the old name has to come before the new one.
    return ChangeAsync(control, workingFolder, Change::Rename, {oldName, newName}, token);
}

QFuture<bool> WorkspaceEditSpaceAction::TryDeleteAsync(QWidget* control, QString workingFolder, QString name,
                                                       CancellationToken token) {
    return ChangeAsync(control, workingFolder, Change::Delete, {name}, token);
}

// Shared path of the four changes: check the workspace, trim the names, refuse empty ones, run,
// report. Renaming " a " to "b" runs space rename a b. Since the workspace is checked first, an
// unusable one is dealt with before a missing name is mentioned.
QFuture<bool> WorkspaceEditSpaceAction::ChangeAsync(QWidget* control, QString workingFolder, Change change,
                                                    QStringList names, CancellationToken token) {
    const QPointer<QWidget> owner = OwnerOf(control);
    const ChangeTexts texts = TextsOf(static_cast<int>(change));
    auto pending5 = TryValidateWorkspace(owner, workingFolder);
    if (!co_await pending5) co_return false;

    QStringList arguments{QStringLiteral("space"), QString::fromLatin1(texts.Command)};
    bool missing = false;
    for (const QString& name : names) {
        const QString trimmed = name.trimmed();
        // One empty name is enough to refuse the whole change. The argument list is still
        // completed, but it is dropped when the refusal returns below.
        missing = missing || trimmed.isEmpty();
        arguments << trimmed;
    }
    if (missing) {
        auto pending6 = ActionUi::ShowMessageAsync(Dialogs(), owner, QString::fromLatin1(texts.InvalidTitle),
                                                   QString::fromLatin1(texts.InvalidMessage),
                                                   QString::fromLatin1(texts.InvalidDetails), MessageWindowIcon::Warning);
        co_await pending6;
        co_return false;
    }

    const QString failedTitle = QString::fromLatin1(texts.FailedTitle);
    const QString failedMessage = QStringLiteral("'kavel space ") + QString::fromLatin1(texts.Command) +
                                  QStringLiteral("' failed.");
    auto pending7 = ActionUi::RunCommandAsync(Commands(), ActionUi::KavelCommand(workingFolder, arguments), token);
    const CommandRunOutcome outcome = co_await pending7;
    if (outcome.Error) {
        // The runner could not start kavel or is busy with another command.
        auto pending8 = ActionUi::ShowMessageAsync(Dialogs(), owner, failedTitle, failedMessage, outcome.ErrorMessage(),
                                                   MessageWindowIcon::Error);
        co_await pending8;
        co_return false;
    }
    // From here the run was either cancelled or unsuccessful, and its Result can be dereferenced
    // because the Error case has already returned. Both cases share the title and message; only
    // the icon tells them apart.
    if (outcome.Succeeded()) co_return true;
    auto pending9 = ActionUi::ShowCommandResultAsync(
        Dialogs(), owner, failedTitle, failedMessage,
        outcome.Cancelled() ? MessageWindowIcon::Warning : MessageWindowIcon::Error, workingFolder,
        CommandLineFormatter::Format(arguments), ActionUi::FormatTail(*outcome.Result, 120, 24000));
    co_await pending9;
    co_return false;
}

} // namespace kavel::gui
