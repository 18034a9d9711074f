/*
 * Builds and runs the kavel validate and verify commands for one snapshot. Validation takes a list
 * of items, normalizes it and turns it into --dir and --path arguments; a blank path anywhere in
 * the list stands for the whole snapshot and replaces the rest. Verification takes only a space
 * and a selector. Both flows check the workspace first, fill a run spec with their titles and
 * messages, and hand it to the shared progress runner, whose answer they return.
 */
#include "gui/Actions/WorkspaceCheckActions.h"

#include <QSet>

#include "gui/Actions/ActionUi.h"
#include "gui/Actions/SnapshotPathRules.h"
#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

namespace {

// A blank space adds no --space option, and a blank selector becomes @0. For example, validate
// with the space " main " and an empty selector gives: validate --space main @0.
QStringList CheckHead(const QString& command, const QString& space, const QString& selector) {
    QStringList args{command};
    if (!space.trimmed().isEmpty()) args << QStringLiteral("--space") << space.trimmed();
    const QString trimmed = selector.trimmed();
    args << (trimmed.isEmpty() ? QStringLiteral("@0") : trimmed);
    return args;
}

WorkspaceValidateAction::ValidateItem WholeSnapshot() { return {QString(), true}; }

} // namespace

QList<WorkspaceValidateAction::ValidateItem> WorkspaceValidateAction::NormalizeAndValidateItems(
    const QList<ValidateItem>& items) {
    // This is a pass of its own before any path is checked, so one blank path wins wherever it
    // stands, even beside a path the next loop would reject. An empty list comes back empty.
    for (const ValidateItem& item : items) {
        if (item.RelativePath.trimmed().isEmpty()) return {WholeSnapshot()};
    }
    QList<ValidateItem> result;
    QSet<QString> seen;
    for (const ValidateItem& item : items) {
        // A snapshot's path is taken as it is: a name may begin or end with spaces.
        const QString& raw = item.RelativePath;
        QString text = SnapshotPathRules::Normalize(raw);
        // Tested before the trailing slashes are cut: a lone "/" would otherwise shrink to an
        // empty text and no longer be seen as absolute.
        if (text.startsWith(QLatin1Char('/'))) throw ArgumentError("Absolute path is not allowed: " + raw.toStdString());
        if (text.contains(QLatin1Char(':'))) throw ArgumentError("Invalid path is not allowed: " + raw.toStdString());
        while (text.endsWith(QLatin1Char('/'))) text.chop(1);
        SnapshotPathRules::Check(text, raw);
        // Linux names are case-sensitive: only exactly equal paths of one kind are the same item.
        const QString key = (item.IsDirectory ? QStringLiteral("D:") : QStringLiteral("F:")) + text;
        // The first of equal items keeps its place. If Normalize leaves the names as they are, the
        // directories "src/" and "src" both give D:src and become one item, while a file "src"
        // gives F:src and stays.
        if (seen.contains(key)) continue;
        seen.insert(key);
        result.append(ValidateItem{text, item.IsDirectory});
    }
    return result;
}

QStringList WorkspaceValidateAction::BuildValidateArgList(const QString& space, const QString& selector,
                                                          const QList<ValidateItem>& items) {
    QStringList args = CheckHead(QStringLiteral("validate"), space, selector);
    if (items.size() == 1 && items.first().RelativePath.trimmed().isEmpty()) return args;
    for (const ValidateItem& item : items) {
        // Trimming serves only the blank test; the path itself is passed with its spaces, as an
        // argument of its own.
        if (item.RelativePath.trimmed().isEmpty()) continue;
        args << (item.IsDirectory ? QStringLiteral("--dir") : QStringLiteral("--path")) << item.RelativePath;
    }
    return args;
}

// Forwards a list of one item, so a blank relativePath validates the whole snapshot, whatever
// isDirectory says.
QFuture<bool> WorkspaceValidateAction::TryValidateAsync(QWidget* control, QString workingFolder, QString space,
                                                        QString relativePath, bool isDirectory, QString selector) {
    return TryValidateManyAsync(control, std::move(workingFolder), std::move(space),
                                QList<ValidateItem>{ValidateItem{relativePath, isDirectory}}, std::move(selector));
}

QFuture<bool> WorkspaceValidateAction::TryValidateManyAsync(QWidget* control, QString workingFolder, QString space,
                                                            QList<ValidateItem> items, QString selector) {
    const QPointer<QWidget> owner = OwnerOf(control);
    const std::shared_ptr<IActionDialogs> dialogs = Dialogs();
    // An empty list would yield the same arguments as a whole-snapshot validation, so it is
    // refused, without a message.
    if (items.isEmpty()) co_return false;
    auto pending1 = ActionUi::EnsureWorkspaceReadyAsync(dialogs, owner, workingFolder);
    if (!co_await pending1) co_return false;
    QList<ValidateItem> normalized;
    // A coroutine may not co_await inside a catch handler, so the handler only stores the text and
    // the message is shown after it. Null means no rejection; fromStdString gives a non-null
    // string even for an empty message, so isNull tells the two apart where isEmpty would not.
    QString rejection;
    try {
        normalized = NormalizeAndValidateItems(items);
    } catch (const ArgumentError& error) {
        rejection = QString::fromStdString(error.BareMessage());
    }
    if (!rejection.isNull()) {
        auto pending2 = ActionUi::ShowMessageAsync(dialogs, owner, QStringLiteral("Invalid selection"),
                                            QStringLiteral("The selected path is invalid."), rejection,
                                            MessageWindowIcon::Error);
        co_await pending2;
        co_return false;
    }
    WorkspaceCommandRunSpec request = ActionUi::NewSpec(Commands(), dialogs, owner, workingFolder,
                                                     BuildValidateArgList(space, selector, normalized));
    request.ProgressTitle = QStringLiteral("Validating...");
    request.CanceledTitle = QStringLiteral("Validate canceled");
    request.FailedStatus = request.FailedTitle = QStringLiteral("Validate failed");
    request.FailedMessage = ActionUi::FailedRunMessage(QStringLiteral("validate"));
    request.CompletedTitle = QStringLiteral("Validate completed");
    request.CompletedMessage = QStringLiteral("Validation finished successfully.");
    request.ErrorStatus = request.ErrorTitle = QStringLiteral("Validate error");
    request.ErrorMessage = QStringLiteral("An unexpected error occurred while validating.");
    request.ErrorDetails = ActionUi::ErrorMessageText;
    request.CompletedTail = TailLimits{120, 24000};
    auto pending3 = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(request));
    co_return co_await pending3;
}

QStringList WorkspaceVerifyAction::BuildVerifyArgList(const QString& space, const QString& selector) {
    return CheckHead(QStringLiteral("verify"), space, selector);
}

QFuture<bool> WorkspaceVerifyAction::TryVerifyAsync(QWidget* control, QString workingFolder, QString space,
                                                    QString selector) {
    const QPointer<QWidget> owner = OwnerOf(control);
    auto pending4 = ActionUi::EnsureWorkspaceReadyAsync(Dialogs(), owner, workingFolder);
    if (!co_await pending4) co_return false;
    // Commands and Dialogs are read from the action after the await, so it must still exist when
    // the readiness check ends.
    WorkspaceCommandRunSpec request =
        ActionUi::NewSpec(Commands(), Dialogs(), owner, workingFolder, BuildVerifyArgList(space, selector));
    request.ProgressTitle = QStringLiteral("Verifying...");
    request.CanceledTitle = QStringLiteral("Verify canceled");
    request.FailedStatus = request.FailedTitle = QStringLiteral("Verify failed");
    request.FailedMessage = ActionUi::FailedRunMessage(QStringLiteral("verify"));
    request.CompletedTitle = QStringLiteral("Verify completed");
    request.CompletedMessage = QStringLiteral("Verify finished successfully.");
    request.ErrorStatus = request.ErrorTitle = QStringLiteral("Verify error");
    request.ErrorMessage = QStringLiteral("An unexpected error occurred while verifying the snapshot.");
    auto pending5 = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(request));
    co_return co_await pending5;
}

} // namespace kavel::gui
