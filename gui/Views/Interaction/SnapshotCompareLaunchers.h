#pragma once
// The windows that compare an item of a snapshot with the working copy, as the Files tab reaches
// them: the diff window, the text diff window and the compare export window. Each launcher checks
// its own arguments, shows its own refusals and never fails its caller.

#include <QFuture>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "gui/Views/Widgets/MessageWindow.h"

class QWidget;

namespace kavel::gui {

class ISnapshotCompareLauncher {
public:
    virtual ~ISnapshotCompareLauncher() = default;

    // Opens the comparison of relativePath in the snapshot against the working folder. status
    // (may be empty) receives progress texts. UI thread.
    virtual QFuture<void> CompareSnapshotVsWorkingCopyAsync(QWidget* owner, const QString& workspace,
                                                            const QString& space, const QString& snapshotId,
                                                            const QString& relativePath, bool isDirectory,
                                                            std::function<void(const QString&)> status) = 0;
    // A message with one OK button over the owner's window ("Message" without a title); nothing
    // when there is no owner. Completes when the window closes.
    virtual QFuture<void> ShowMessageAsync(QWidget* owner, const std::optional<QString>& title,
                                           const std::optional<QString>& message,
                                           const std::optional<QString>& details, MessageWindowIcon icon);

    // The options of such a message: OK only, "Message" without a title, "" without a message.
    static MessageWindowOptions MessageOptions(const std::optional<QString>& title,
                                               const std::optional<QString>& message,
                                               const std::optional<QString>& details, MessageWindowIcon icon);
};

// The three launchers the Files tab uses.
struct SnapshotCompareLaunchers {
    std::shared_ptr<ISnapshotCompareLauncher> Diff;
    std::shared_ptr<ISnapshotCompareLauncher> TextDiff;
    std::shared_ptr<ISnapshotCompareLauncher> CompareExport;
    // The program's launchers come from GuiCompositionRoot::CreateCompareLaunchers.
};

} // namespace kavel::gui
