#pragma once
// Writes snapshot content back into the working folder (kavel restore) after a confirmation: the
// whole snapshot (WorkspaceRestoreAction) or chosen files and folders (WorkspaceRestorePathAction).
// Files that are not in the snapshot are left alone.

#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

#include "gui/Actions/CommandAction.h"

class QWidget;

namespace kavel::gui {

class WorkspaceRestoreAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    // A blank selector restores "@0".
    QFuture<bool> TryRestoreAsync(QWidget* control, QString workingFolder, QString space, QString selector);
    static QStringList BuildRestoreArgList(const QString& space, const QString& selector);
};

class WorkspaceRestorePathAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    struct RestorePath {
        QString RelativePath;
        bool IsDirectory = false;
        bool operator==(const RestorePath&) const = default;
    };

    static constexpr int kMaxConfirmItems = 40;

    // The paths come before the selector; a blank selector restores from "@0".
    QFuture<bool> TryRestorePathsAsync(QWidget* control, QString workingFolder, QString space,
                                       QList<RestorePath> paths, QString selector);
    // Normalised, distinct items; throws ArgumentError naming the first bad path.
    static QList<RestorePath> NormalizeAndValidatePaths(const QList<RestorePath>& paths);
    static QString BuildConfirmDetails(const QString& workingFolder, const QString& space, const QString& selector,
                                       const QList<RestorePath>& paths);
    // Folders end with "/", files never do.
    static QStringList BuildRestoreArgList(const QString& space, const QString& selector,
                                           const QList<RestorePath>& paths);
};

} // namespace kavel::gui
