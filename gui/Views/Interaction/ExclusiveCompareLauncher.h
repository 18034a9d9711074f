#pragma once
// A compare launcher that runs another one inside the main view's exclusive run (without the busy
// overlay): while a comparison window of the Files tab is open no autosave tick runs, whose kavel
// run would otherwise meet the window's kavel runs at the repository lock. A request that finds the
// run taken (an autosave tick or another command is running) shows nothing and clears the caller's
// status line, as the main view's other exclusive commands do. Messages go to the inner launcher.
// UI thread only.

#include <QPointer>
#include <memory>

#include "gui/Views/Interaction/ExclusiveRunGate.h"
#include "gui/Views/Interaction/SnapshotCompareLaunchers.h"

namespace kavel::gui {

class ExclusiveCompareLauncher final : public ISnapshotCompareLauncher {
public:
    // inner is required (ArgumentNullError "inner"); without a gate (or once it is gone) requests run
    // ungated.
    ExclusiveCompareLauncher(std::shared_ptr<ISnapshotCompareLauncher> inner, ExclusiveRunGate* gate);

    // The three launchers, each wrapped over the same gate.
    static SnapshotCompareLaunchers Wrap(const SnapshotCompareLaunchers& launchers, ExclusiveRunGate* gate);

    QFuture<void> CompareSnapshotVsWorkingCopyAsync(QWidget* owner, const QString& workspace, const QString& space,
                                                    const QString& snapshotId, const QString& relativePath,
                                                    bool isDirectory,
                                                    std::function<void(const QString&)> status) override;
    QFuture<void> ShowMessageAsync(QWidget* owner, const std::optional<QString>& title,
                                   const std::optional<QString>& message, const std::optional<QString>& details,
                                   MessageWindowIcon icon) override;

    const std::shared_ptr<ISnapshotCompareLauncher>& Inner() const { return m_inner; }

private:
    std::shared_ptr<ISnapshotCompareLauncher> m_inner;
    QPointer<ExclusiveRunGate> m_gate;
};

} // namespace kavel::gui
