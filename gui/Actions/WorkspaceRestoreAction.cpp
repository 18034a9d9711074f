/*
 * Turns a restore request from the GUI into the arguments of a `restore` command and runs it once
 * the user has agreed. Both coroutines take the same path: check the workspace, settle the
 * selector, ask, build the arguments, run with progress; a failed check or a refusal ends them
 * with false before a command is built. The variant for chosen paths also cleans its list, and
 * that one cleaned list feeds both the question and the command line. The static builders only
 * make texts and lists, while the coroutines hold all the waiting and the dialogs.
 */
#include "gui/Actions/WorkspaceRestoreAction.h"

#include <QSet>

#include "gui/Actions/ActionUi.h"
#include "gui/Actions/SnapshotPathRules.h"
#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

namespace {

// Trims as well as filling in: "  " gives "@0" and " @3 " gives "@3". A second pass changes
// nothing, which matters because the coroutines settle the selector for the question and
// RestoreHead settles it again.
QString SelectorOrLatest(const QString& selector) {
    const QString trimmed = selector.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("@0") : trimmed;
}

// For display only: "(auto)" never reaches the command line, where RestoreHead leaves out --space
// under the same blank test.
QString SpaceOrAuto(const QString& space) { return space.trimmed().isEmpty() ? QStringLiteral("(auto)") : space; }

// The start of both restore command lines. Space " docs " with a blank selector gives: restore,
// --space, docs, @0. Option and value are separate list elements, so a space name with inner
// blanks stays in one piece.
QStringList RestoreHead(const QString& space, const QString& selector) {
    QStringList args{QStringLiteral("restore")};
    if (!space.trimmed().isEmpty()) args << QStringLiteral("--space") << space.trimmed();
    args << SelectorOrLatest(selector);
    return args;
}

// The texts both restores share; the completed message shows the longer tail.
void SetRestoreTexts(WorkspaceCommandRunSpec& request, const QString& progressTitle) {
    // Fills only what does not depend on the kind of restore. A caller may set further fields
    // afterwards, as the path restore does.
    request.ProgressTitle = progressTitle;
    request.CanceledTitle = QStringLiteral("Restore canceled");
    request.FailedStatus = request.FailedTitle = QStringLiteral("Restore failed");
    request.FailedMessage = ActionUi::FailedRunMessage(QStringLiteral("restore"));
    request.CompletedTitle = QStringLiteral("Restore completed");
    request.CompletedMessage = QStringLiteral("Restore finished successfully.");
    request.ErrorStatus = request.ErrorTitle = QStringLiteral("Restore error");
    request.ErrorMessage = QStringLiteral("An unexpected error occurred while restoring.");
    request.CompletedTail = TailLimits{120, 24000};
}

} // namespace

// No --path is added, and that absence is all that sets a full restore's arguments apart from
// those of a path restore.
QStringList WorkspaceRestoreAction::BuildRestoreArgList(const QString& space, const QString& selector) {
    return RestoreHead(space, selector);
}

// Gives false when the workspace check fails or the user declines, otherwise the result of the
// run. The strings are taken by value so that they live in the coroutine's frame; references could
// dangle after the first suspension.
QFuture<bool> WorkspaceRestoreAction::TryRestoreAsync(QWidget* control, QString workingFolder, QString space,
                                                      QString selector) {
    // A QPointer turns null if the widget is destroyed during one of the waits below, where a
    // plain pointer would dangle.
    const QPointer<QWidget> owner = OwnerOf(control);
    const std::shared_ptr<IActionDialogs> dialogs = Dialogs();
    auto pending1 = ActionUi::EnsureWorkspaceReadyAsync(dialogs, owner, workingFolder);
    if (!co_await pending1) co_return false;
    // Settled before the question, so a blank selector is shown to the user as the "@0" that will
    // be run.
    const QString target = SelectorOrLatest(selector);
    auto pending2 = ActionUi::ConfirmAsync(
        dialogs, owner, QStringLiteral("Confirm FULL restore"),
        QStringLiteral("This will restore the entire snapshot into the working folder.\nExisting files may be "
                       "overwritten.\nDo you want to continue?"),
        QStringLiteral("MODE: FULL RESTORE (entire snapshot)\n\nWorking folder:\n") + workingFolder +
            QStringLiteral("\n\nSpace:\n") + SpaceOrAuto(space) + QStringLiteral("\n\nSnapshot selector:\n") + target +
            QStringLiteral("\n\nTip: Save current state before restore, if needed."));
    const bool yes = co_await pending2;
    if (!yes) co_return false;
    WorkspaceCommandRunSpec request =
        ActionUi::NewSpec(Commands(), dialogs, owner, workingFolder, BuildRestoreArgList(space, target));
    SetRestoreTexts(request, QStringLiteral("Restoring."));
    auto pending3 = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(request));
    co_return co_await pending3;
}

// All or nothing: one bad path throws and no partial list comes back. The first of several equal
// items is kept, in the caller's order.
QList<WorkspaceRestorePathAction::RestorePath> WorkspaceRestorePathAction::NormalizeAndValidatePaths(
    const QList<RestorePath>& paths) {
    QList<RestorePath> result;
    QSet<QString> seen;
    for (const RestorePath& item : paths) {
        // A snapshot's path is taken as it is: a name may begin or end with spaces.
        const QString& raw = item.RelativePath;
        // Trimming serves this test only: "   " is refused, while " a" goes on with its leading
        // space.
        if (raw.trimmed().isEmpty()) throw ArgumentError("Empty path.");
        const QString text = SnapshotPathRules::Normalize(raw);
        SnapshotPathRules::Check(text, raw);
        // Linux names are case-sensitive: only exactly equal paths of one kind are the same item.
        const QString key = (item.IsDirectory ? QStringLiteral("D:") : QStringLiteral("F:")) + text;
        // The kind prefix keeps a file "docs" (F:docs) and a folder "docs" (D:docs) apart; a
        // second D:docs is dropped. The key uses the normalised text, so two spellings that
        // normalise alike count as one.
        if (seen.contains(key)) continue;
        seen.insert(key);
        result.append(RestorePath{text, item.IsDirectory});
    }
    return result;
}

// Expects items from NormalizeAndValidatePaths and checks nothing itself. Selector "@2" with
// folder "src" and file "a.txt" gives: restore @2 --path src/ --path a.txt. The trailing slash is
// the only thing that carries IsDirectory to the command.
QStringList WorkspaceRestorePathAction::BuildRestoreArgList(const QString& space, const QString& selector,
                                                            const QList<RestorePath>& paths) {
    QStringList args = RestoreHead(space, selector);
    for (const RestorePath& item : paths) {
        // '\' is a name character in a snapshot's path, so only '/' separates.
        QString path = item.RelativePath;
        if (item.IsDirectory) {
            if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
        } else {
            while (path.endsWith(QLatin1Char('/'))) path.chop(1);
        }
        args << QStringLiteral("--path") << path;
    }
    return args;
}

// Prints the selector as given, so the caller has to settle a blank one first.
QString WorkspaceRestorePathAction::BuildConfirmDetails(const QString& workingFolder, const QString& space,
                                                        const QString& selector, const QList<RestorePath>& paths) {
    QString text = QStringLiteral("Working folder:\n") + workingFolder + QStringLiteral("\n\n") +
                   QStringLiteral("Space:\n") + SpaceOrAuto(space) + QStringLiteral("\n\n") +
                   QStringLiteral("Snapshot selector:\n") + selector + QStringLiteral("\n\n") +
                   QStringLiteral("Items to restore:\n");
    // Caps the list so the question stays readable: 42 items give 40 lines, then "... and 2 more".
    for (qsizetype i = 0; i < paths.size() && i < kMaxConfirmItems; ++i) {
        const RestorePath& item = paths[i];
        text += QStringLiteral("- ") + item.RelativePath;
        // Follows the slash rule of BuildRestoreArgList, so a folder reads here as it will be
        // passed.
        if (item.IsDirectory && !item.RelativePath.endsWith(QLatin1Char('/'))) text += QLatin1Char('/');
        text += QLatin1Char('\n');
    }
    if (paths.size() > kMaxConfirmItems) {
        text += QStringLiteral("... and ") + QString::number(paths.size() - kMaxConfirmItems) + QStringLiteral(" more\n");
    }
    return text + QStringLiteral("\nTip: Save current state before restore, if needed.");
}

QFuture<bool> WorkspaceRestorePathAction::TryRestorePathsAsync(QWidget* control, QString workingFolder, QString space,
                                                               QList<RestorePath> paths, QString selector) {
    const QPointer<QWidget> owner = OwnerOf(control);
    const std::shared_ptr<IActionDialogs> dialogs = Dialogs();
    auto pending4 = ActionUi::EnsureWorkspaceReadyAsync(dialogs, owner, workingFolder);
    if (!co_await pending4) co_return false;
    // An empty list must stop here: with no --path the arguments would equal those of a full
    // restore.
    if (paths.isEmpty()) {
        auto pending5 = ActionUi::ShowMessageAsync(dialogs, owner, QStringLiteral("Nothing selected"),
                                            QStringLiteral("Select a file or folder to restore."),
                                            QStringLiteral("Tip: Right-click an item in the Files tab."),
                                            MessageWindowIcon::Info);
        co_await pending5;
        co_return false;
    }
    const QString target = SelectorOrLatest(selector);
    QList<RestorePath> normalized;
    // C++ does not allow co_await inside a catch handler, so the handler only stores the text and
    // the message is shown after it.
    QString rejection;
    try {
        normalized = NormalizeAndValidatePaths(paths);
    } catch (const ArgumentError& error) {
        rejection = QString::fromStdString(error.BareMessage());
    }
    // The string stays null unless the handler assigned it, so null means that every path passed.
    if (!rejection.isNull()) {
        auto pending6 = ActionUi::ShowMessageAsync(dialogs, owner, QStringLiteral("Invalid selection"),
                                            QStringLiteral("The selected path is invalid."), rejection,
                                            MessageWindowIcon::Error);
        co_await pending6;
        co_return false;
    }
    auto pending7 = ActionUi::ConfirmAsync(
        dialogs, owner, QStringLiteral("Confirm restore"),
        QStringLiteral("This will restore the selected items into the working folder.\nExisting files may be "
                       "overwritten.\nDo you want to continue?"),
        BuildConfirmDetails(workingFolder, space, target, normalized));
    const bool yes = co_await pending7;
    if (!yes) co_return false;
    WorkspaceCommandRunSpec request =
        ActionUi::NewSpec(Commands(), dialogs, owner, workingFolder, BuildRestoreArgList(space, target, normalized));
    SetRestoreTexts(request, QStringLiteral("Restoring selected items."));
    // Set after the shared texts; the full restore leaves this field as NewSpec made it.
    request.ErrorDetails = ActionUi::ErrorMessageText;
    auto pending8 = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(request));
    co_return co_await pending8;
}

} // namespace kavel::gui
