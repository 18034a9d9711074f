#pragma once
// The Files tab's diff of one file or folder of the shown snapshot against the same path in the
// working folder: checks the inputs, resolves the item inside the workspace (never outside it),
// builds the DiffRequest and opens the diff options window on it. Refusals and failures end in one
// message titled "Diff" over the caller's window. Keeps no state; UI thread only.

#include <QFuture>
#include <QString>
#include <functional>
#include <optional>

#include "gui/Views/Interaction/DiffRequest.h"
#include "gui/Views/Interaction/SnapshotCompareLaunchers.h"

class QWidget;

namespace kavel::gui {

class DiffCoordinator final : public ISnapshotCompareLauncher {
public:
    // Completes when the diff window has closed (or, without an owner window, once it is shown), or
    // when the message has closed. The status callback receives the empty text right before a
    // message or the window is shown. The file system is asked on a pool thread.
    QFuture<void> CompareSnapshotVsWorkingCopyAsync(QWidget* owner, const QString& workspace, const QString& space,
                                                    const QString& snapshotId, const QString& relativePath,
                                                    bool isDirectory,
                                                    std::function<void(const QString&)> status) override;

    // Opens DiffWindow for request: modal over the owner's window until it closes, or without an
    // owner centred on the screen (completing at once).
    static QFuture<void> ShowDiffWindowAsync(QWidget* owner, DiffRequest request);
    // The containment rule of ComparePathRules: the full path, or none outside the workspace.
    static std::optional<QString> TryResolveWorkspacePathSafe(const QString& workspaceRoot,
                                                              const std::optional<QString>& relativePath);
};

} // namespace kavel::gui
