#pragma once
// The space manager's operations: listing the spaces of a workspace (its folders under
// .kavel/snapshots and the current-space file, read on a worker) and creating, switching to,
// renaming and deleting a space with one `kavel space ...` run each. The changes show no progress
// window and no success message (the caller reloads the list); they show a message only for
// invalid input or a command that did not succeed. Called on the UI thread; never throws.

#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/Common/Base/Cancellation.h"
#include "gui/Actions/CommandAction.h"

class QWidget;

namespace kavel::gui {

class WorkspaceEditSpaceAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    struct SpaceSnapshot {
        QString Name;
        bool IsCurrent = false;
        bool operator==(const SpaceSnapshot&) const = default;
        QString ToString() const;
    };

    // The spaces in the order of the main view's space box (the current one included even without
    // a folder), or none when the workspace is not usable, reading failed (shown) or token was
    // cancelled (nothing shown).
    QFuture<std::optional<QList<SpaceSnapshot>>> TryListAsync(QWidget* control, QString workingFolder,
                                                              CancellationToken token = {});
    // True when the `kavel space ...` run exited with 0. Names are trimmed; kavel decides the rest.
    QFuture<bool> TryCreateAsync(QWidget* control, QString workingFolder, QString newName, CancellationToken token = {});
    QFuture<bool> TryUseAsync(QWidget* control, QString workingFolder, QString name, CancellationToken token = {});
    QFuture<bool> TryRenameAsync(QWidget* control, QString workingFolder, QString oldName, QString newName,
                                 CancellationToken token = {});
    QFuture<bool> TryDeleteAsync(QWidget* control, QString workingFolder, QString name, CancellationToken token = {});

    static QString GetSnapshotsDir(const QString& workingFolder);

private:
    enum class Change { Create, Use, Rename, Delete };

    QFuture<bool> TryValidateWorkspace(QPointer<QWidget> owner, QString workingFolder);
    QFuture<bool> ChangeAsync(QWidget* control, QString workingFolder, Change change, QStringList names,
                              CancellationToken token);
};

} // namespace kavel::gui
