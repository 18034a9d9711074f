#pragma once
// The activity log window's operations on the workspace: verifying the log's hash chain, pruning
// and clearing it (`kavel activity ...` in a progress window through the window's own runner) and
// opening its settings file or folder with the shell opener. The window asks before prune and
// clear; the action asks nothing. Called on the UI thread; never throws.

#include <QFuture>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "gui/Actions/CommandAction.h"

class QWidget;

namespace kavel::gui {

class KavelGuiPathService;

class WorkspaceActivityAction : public CommandAction {
public:
    WorkspaceActivityAction(std::shared_ptr<ICommandService> commands, const KavelGuiPathService* paths)
        : CommandAction(std::move(commands)), m_paths(paths) {
        if (m_paths == nullptr) throw ArgumentNullError("paths");
    }
    const KavelGuiPathService* Paths() const { return m_paths; }

    // True when the command exited with 0; the outcome has been shown.
    QFuture<bool> TryVerifyAsync(QWidget* control, QString workingFolder);
    QFuture<bool> TryPruneAsync(QWidget* control, QString workingFolder);
    QFuture<bool> TryClearAsync(QWidget* control, QString workingFolder);
    // True when the file or folder exists and the shell opener was started for it.
    QFuture<bool> TryOpenSettingsJsonAsync(QWidget* control, QString workingFolder);
    QFuture<bool> TryOpenActivityFolderAsync(QWidget* control, QString workingFolder);

    static QStringList BuildVerifyArgList() { return {QStringLiteral("activity"), QStringLiteral("verify")}; }
    static QStringList BuildPruneArgList() { return {QStringLiteral("activity"), QStringLiteral("prune")}; }
    static QStringList BuildClearArgList() {
        return {QStringLiteral("activity"), QStringLiteral("clear"), QStringLiteral("--force")};
    }

private:
    enum class Run { Verify, Prune, Clear };

    QFuture<bool> RunAsync(QWidget* control, QString workingFolder, Run run);
    QFuture<bool> TryOpenPathAsync(QPointer<QWidget> owner, QString path, QString failureTitle, QString failureMessage);

    const KavelGuiPathService* m_paths;
};

} // namespace kavel::gui
