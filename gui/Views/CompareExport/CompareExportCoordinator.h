#pragma once
// Opens the compare export window for one file or folder of a snapshot against the same path in
// the working folder (the Files tab's "Compare Export"). It checks its inputs, builds the request
// and shows the window; it extracts nothing (the export does). Refusals and failures are messages
// titled "Compare Export" over the owner's window (none without one). UI thread.

#include <QFuture>
#include <QString>
#include <functional>
#include <optional>

#include "gui/Actions/ActionSeams.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Views/CompareExport/CompareExportRequest.h"
#include "gui/Views/Interaction/SnapshotCompareLaunchers.h"

class QWidget;

namespace kavel::gui {

class CompareExportCoordinator final : public ISnapshotCompareLauncher {
public:
    // seams (none: the real ones) show the messages and serve the windows it opens.
    explicit CompareExportCoordinator(std::optional<ActionSeams> seams = std::nullopt);

    // Ends when the window has been shown and, with an owner window, closed again; or when a
    // message has been shown. status (may be empty) sees "" before every message and before the
    // window opens.
    QFuture<void> CompareSnapshotVsWorkingCopyAsync(QWidget* owner, const QString& workspace, const QString& space,
                                                    const QString& snapshotId, const QString& relativePath,
                                                    bool isDirectory,
                                                    std::function<void(const QString&)> status) override;
    QFuture<void> ShowMessageAsync(QWidget* owner, const std::optional<QString>& title,
                                   const std::optional<QString>& message, const std::optional<QString>& details,
                                   MessageWindowIcon icon) override;
    // Shows the window, modal over owner's window (centred on it) until it closes, or as an
    // ordinary window (returning at once) without one.
    QFuture<void> ShowCompareExportWindowAsync(QWidget* owner, CompareExportRequest request);

    static std::optional<QString> TryResolveWorkspaceFilePathSafe(const QString& root, const QString& relativePath);

    // A new window composition of the program, its actions on seams when given.
    static SnapshotCompareWindowComposition CreateComposition(const std::optional<ActionSeams>& seams);

private:
    std::optional<ActionSeams> m_seams;
};

} // namespace kavel::gui
