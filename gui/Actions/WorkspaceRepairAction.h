#pragma once
// The desktop program's one gateway to 'kavel repair': estimate, prepare, verify, the dry run and
// the repair of missing chunks of one snapshot, and prune and clear of one space's repair data.
// Every operation finds the owner window, checks the working folder (and the snapshot), confirms
// where the run changes data, runs kavel in a progress window through the shared runner, reads the
// output where it carries numbers and reports the outcome; it gives its result only once every
// message it showed has closed. Without an owner window nothing is shown except the confirmations
// of prune, clear and the repair run, which are asked in the ownerless box all the same.
// UI thread only; the action keeps no state between operations.

#include <QFuture>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

#include "gui/Actions/ActionUi.h"
#include "gui/Actions/CommandAction.h"
#include "gui/Actions/RepairCliOutputParser.h"

class QWidget;

namespace kavel::gui {

// The inputs of one run of the frame (RunWithProgressAsync).
struct RepairRunRequest {
    QPointer<QWidget> Owner;
    QString WorkingFolder;
    QStringList Arguments;
    QString ProgressText;   // the progress window's title
    QString CanceledTitle;
    QString FailedTitle;    // also the progress heading after a failure or an error
    QString CommandWords;   // "repair estimate" in "'kavel repair estimate' returned exit code N."
    bool AcceptExitCode6 = false;
};

class WorkspaceRepairAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    // ---- Operations (owner control, working folder, space, selector; blank space: "main") ----

    // Asks first (Cancel by default), then estimates and shows the estimate; the preview or none.
    QFuture<std::optional<RepairEstimatePreview>> TryEstimateWithConfirmationAsync(QWidget* control,
                                                                                   QString workingFolder,
                                                                                   QString space, QString selector);
    // Runs the estimate (exit code 6, a damaged source, counts as done) and gives its preview.
    QFuture<std::optional<RepairEstimatePreview>> TryEstimateAsync(QWidget* control, QString workingFolder,
                                                                   QString space, QString selector);
    QFuture<bool> TryPrepareWithConfirmationAsync(QWidget* control, QString workingFolder, QString space,
                                                  QString selector);
    QFuture<bool> TryPrepareAsync(QWidget* control, QString workingFolder, QString space, QString selector);
    QFuture<bool> TryVerifyRepairAsync(QWidget* control, QString workingFolder, QString space, QString selector);
    // The dry run's preview (exit code 6, unrecoverable chunks, counts as done); shows no success
    // message of its own.
    QFuture<std::optional<RepairDryRunPreview>> TryDryRunAsync(QWidget* control, QString workingFolder, QString space,
                                                               QString selector);
    // The dry run, then, when every damaged chunk is recoverable and the user agrees, the repair.
    QFuture<std::optional<RepairRunPreview>> TryRepairMissingChunksAsync(QWidget* control, QString workingFolder,
                                                                         QString space, QString selector);
    QFuture<bool> TryPruneDryRunAsync(QWidget* control, QString workingFolder, QString space);
    QFuture<bool> TryPruneWithConfirmationAsync(QWidget* control, QString workingFolder, QString space);
    QFuture<bool> TryClearCurrentSpaceDryRunAsync(QWidget* control, QString workingFolder, QString space);
    QFuture<bool> TryClearCurrentSpaceWithConfirmationAsync(QWidget* control, QString workingFolder, QString space);

    // ---- The shared pieces ----

    // The window of control, else the main window, else none.
    QPointer<QWidget> GetOwnerWindow(QWidget* control) const { return OwnerOf(control); }
    // True when <path>/.kavel is a folder.
    static bool WorkspaceLooksInitialized(const QString& path);
    // True when the folder is a workspace; otherwise says why (over owner only) and gives false.
    QFuture<bool> ValidateWorkspaceOnlyAsync(QPointer<QWidget> owner, QString workingFolder);
    // As above, and a snapshot must be chosen ("Select a snapshot first." under title).
    QFuture<bool> ValidateWorkspaceAndSelectorAsync(QPointer<QWidget> owner, QString workingFolder, QString selector,
                                                    QString title);

    // "repair <verb> [--space S] <selector>" (verb: estimate, prepare or verify).
    static QStringList BuildRepairSnapshotArgList(const QString& verb, const QString& space, const QString& selector);
    static QStringList BuildRepairRunDryRunArgList(const QString& space, const QString& selector);
    static QStringList BuildRepairRunArgList(const QString& space, const QString& selector);
    static QStringList BuildRepairPruneArgList(const QString& space, bool dryRun);
    // The space must not be blank.
    static QStringList BuildRepairClearDryRunArgList(const QString& space);
    static QStringList BuildRepairClearForceArgList(const QString& space);

    // Runs kavel in a progress window and gives the result of every run that ended (successful,
    // failed or cancelled: the caller judges it), or none when kavel did not start or the run
    // failed with an error. Failures, cancels and errors are reported here (with an owner).
    QFuture<std::optional<CommandResult>> RunWithProgressAsync(RepairRunRequest request);

    // "Working folder:\n<folder>\n\n[Space:\n<space>\n\n]Command:\nkavel <command>\n\nTAIL (truncated):\n<tail>".
    static QString RunDetailsText(const QString& workingFolder, const QString& commandText, const QString& tail,
                                  const std::optional<QString>& space = std::nullopt);

private:
    // The readiness check; a selector is required when one is given.
    QFuture<bool> ValidateAsync(QPointer<QWidget> owner, QString workingFolder, std::optional<QString> selector,
                                QString title);
    // How an operation's confirmation behaves without an owner window.
    enum class Unowned { RunUnasked, AskAnyway };
    QFuture<bool> ConfirmAsync(QPointer<QWidget> owner, QString title, QString message, QString details,
                               MessageWindowIcon icon, MessageWindowResult defaultAnswer, Unowned unowned);
    // Runs request; on success shows the completed message with the run details text.
    QFuture<bool> RunReportedAsync(RepairRunRequest request, QString completedTitle, QString completedMessage,
                                   TailLimits tail, std::optional<QString> spaceRow);
    // A successful run's result with its output parsed.
    template <typename Preview>
    struct Parsed {
        Preview Value;
        CommandResult Result;
    };
    // Runs request and parses a successful result; a parse error is reported under parseFailedTitle
    // (with a tail within tail) and gives none, as any other failure does.
    template <typename Preview>
    QFuture<std::optional<Parsed<Preview>>> RunParsedAsync(RepairRunRequest request,
                                                           Preview (*parse)(const CommandResult&),
                                                           QString parseFailedTitle, QString parseFailedMessage,
                                                           TailLimits tail);
};

} // namespace kavel::gui
