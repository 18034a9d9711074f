#pragma once
// Deleting several snapshots of one space, the flow behind the delete-snapshots window's Delete:
// the readiness checks, one confirmation listing the ids, then one `kavel delete <id> --space <s>`
// run per snapshot, in order, in one "Deleting..." progress window whose Cancel stops the run. The
// first failure ends the run (later snapshots are not attempted); the caller's list is reloaded
// before the summary message. UI thread; never throws.

#include <QFuture>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>

#include "gui/Actions/CommandAction.h"

class QWidget;

namespace kavel::gui {

class WorkspaceBulkDeleteAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    // How many ids the confirmation and the failure summary list before "...(truncated)".
    static constexpr int kListedIds = 30;
    // The output tail of a failed delete in the log.
    static constexpr int kTailLines = 40;
    static constexpr int kTailCharacters = 8000;

    enum class Outcome { NotRun, Completed, Failed, Canceled };

    // What the run asks of the window it runs for.
    struct Hooks {
        // Called with true before the first command and with false once the run has ended, also
        // when it ended by an error.
        std::function<void(bool)> SetBusy;
        // Reloads the window's list after the run, before the summary; its failure is ignored.
        std::function<QFuture<void>()> ReloadAsync;
    };

    // Deletes the snapshots ids (in this order) of space; messages and the progress window are
    // shown over control's window. NotRun when a check failed or the user did not confirm.
    QFuture<Outcome> TryDeleteManyAsync(QWidget* control, QString workingFolder, QString space, QStringList ids,
                                        Hooks hooks);
    // True when the user answered Yes to the confirmation listing ids.
    QFuture<bool> ConfirmBulkDeleteAsync(QPointer<QWidget> owner, QString workingFolder, QString space,
                                         QStringList ids);

    static QString BuildConfirmDetails(const QString& workingFolder, const QString& space, const QStringList& ids);
    static QString BuildFailedDetails(const QString& workingFolder, const QString& space, const QStringList& failedIds);
};

} // namespace kavel::gui
