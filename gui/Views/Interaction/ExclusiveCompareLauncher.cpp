/*
 * Puts compare requests behind the main view's ExclusiveRunGate and passes messages straight to
 * the wrapped launcher. The gate is held through a QPointer, so once it is destroyed requests go
 * directly to the inner launcher. Wrap gives the launchers one shared gate, so an open comparison
 * from one of them makes a request through another be dropped.
 */
#include "gui/Views/Interaction/ExclusiveCompareLauncher.h"

#include "core/Common/Base/Errors.h"
#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

ExclusiveCompareLauncher::ExclusiveCompareLauncher(std::shared_ptr<ISnapshotCompareLauncher> inner,
                                                   ExclusiveRunGate* gate)
    : m_inner(std::move(inner)), m_gate(gate) {
    if (!m_inner) throw ArgumentNullError("inner");
}

SnapshotCompareLaunchers ExclusiveCompareLauncher::Wrap(const SnapshotCompareLaunchers& launchers,
                                                        ExclusiveRunGate* gate) {
    // A null member of launchers makes this throw, since the constructor refuses a null inner.
    return {std::make_shared<ExclusiveCompareLauncher>(launchers.Diff, gate),
            std::make_shared<ExclusiveCompareLauncher>(launchers.TextDiff, gate),
            std::make_shared<ExclusiveCompareLauncher>(launchers.CompareExport, gate)};
}

QFuture<void> ExclusiveCompareLauncher::CompareSnapshotVsWorkingCopyAsync(
    QWidget* owner, const QString& workspace, const QString& space, const QString& snapshotId,
    const QString& relativePath, bool isDirectory, std::function<void(const QString&)> status) {
    // A local copy of the pointer keeps launch independent of this object: [=] copies it with the
    // arguments, so the inner launcher stays alive as long as the operation is held.
    const std::shared_ptr<ISnapshotCompareLauncher> inner = m_inner;
    auto launch = [=] {
        return inner->CompareSnapshotVsWorkingCopyAsync(owner, workspace, space, snapshotId, relativePath, isDirectory,
                                                        status);
    };
    if (!m_gate) return launch();
    // The gate runs the operation at once when it is free.
    bool ran = false;
    // Capturing ran by reference works because the gate calls the operation before its first
    // suspension, thus before this call returns; an operation started later would write to a dead
    // local. If ran is still false, the gate was taken.
    QFuture<void> run = m_gate->RunExclusiveAsync(
        [&ran, launch] {
            ran = true;
            return launch();
        },
        false);
    if (!ran && status) status(QString());
    return run;
}

QFuture<void> ExclusiveCompareLauncher::ShowMessageAsync(QWidget* owner, const std::optional<QString>& title,
                                                         const std::optional<QString>& message,
                                                         const std::optional<QString>& details,
                                                         MessageWindowIcon icon) {
    return m_inner->ShowMessageAsync(owner, title, message, details, icon);
}

} // namespace kavel::gui
