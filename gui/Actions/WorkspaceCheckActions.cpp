#include "gui/Actions/WorkspaceCheckActions.h"

#include <QSet>

#include "gui/Actions/ActionUi.h"
#include "gui/Actions/SnapshotPathRules.h"
#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

namespace {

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
    for (const ValidateItem& item : items) {
        if (item.RelativePath.trimmed().isEmpty()) return {WholeSnapshot()};
    }
    QList<ValidateItem> result;
    QSet<QString> seen;
    for (const ValidateItem& item : items) {
        const QString& raw = item.RelativePath;
        const QString trimmed = raw.trimmed();
        QString text = SnapshotPathRules::Normalize(trimmed);
        if (text.startsWith(QLatin1Char('/'))) throw ArgumentError("Absolute path is not allowed: " + raw.toStdString());
        if (text.contains(QLatin1Char(':'))) throw ArgumentError("Invalid path is not allowed: " + raw.toStdString());
        while (text.endsWith(QLatin1Char('/'))) text.chop(1);
        SnapshotPathRules::Check(text, raw);
        // Linux names are case-sensitive: only exactly equal paths of one kind are the same item.
        const QString key = (item.IsDirectory ? QStringLiteral("D:") : QStringLiteral("F:")) + text;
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
        if (item.RelativePath.trimmed().isEmpty()) continue;
        args << (item.IsDirectory ? QStringLiteral("--dir") : QStringLiteral("--path")) << item.RelativePath;
    }
    return args;
}

QFuture<bool> WorkspaceValidateAction::TryValidateAsync(QWidget* control, QString workingFolder, QString space,
                                                        QString relativePath, bool isDirectory, QString selector) {
    return TryValidateManyAsync(control, std::move(workingFolder), std::move(space),
                                QList<ValidateItem>{ValidateItem{relativePath, isDirectory}}, std::move(selector));
}

QFuture<bool> WorkspaceValidateAction::TryValidateManyAsync(QWidget* control, QString workingFolder, QString space,
                                                            QList<ValidateItem> items, QString selector) {
    const QPointer<QWidget> owner = OwnerOf(control);
    const std::shared_ptr<IActionDialogs> dialogs = Dialogs();
    if (items.isEmpty()) co_return false;
    auto pending1 = ActionUi::EnsureWorkspaceReadyAsync(dialogs, owner, workingFolder);
    if (!co_await pending1) co_return false;
    QList<ValidateItem> normalized;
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
    WorkspaceCommandRunSpec spec = ActionUi::NewSpec(Commands(), dialogs, owner, workingFolder,
                                                     BuildValidateArgList(space, selector, normalized));
    spec.ProgressTitle = QStringLiteral("Validating...");
    spec.CanceledTitle = QStringLiteral("Validate canceled");
    spec.FailedStatus = spec.FailedTitle = QStringLiteral("Validate failed");
    spec.FailedMessage = ActionUi::ReturnedExitCode(QStringLiteral("validate"));
    spec.CompletedTitle = QStringLiteral("Validate completed");
    spec.CompletedMessage = QStringLiteral("Validation finished successfully.");
    spec.ErrorStatus = spec.ErrorTitle = QStringLiteral("Validate error");
    spec.ErrorMessage = QStringLiteral("An unexpected error occurred while validating.");
    spec.ErrorDetails = ActionUi::ErrorMessageText;
    spec.CompletedTail = TailLimits{120, 24000};
    auto pending3 = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(spec));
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
    WorkspaceCommandRunSpec spec =
        ActionUi::NewSpec(Commands(), Dialogs(), owner, workingFolder, BuildVerifyArgList(space, selector));
    spec.ProgressTitle = QStringLiteral("Verifying...");
    spec.CanceledTitle = QStringLiteral("Verify canceled");
    spec.FailedStatus = spec.FailedTitle = QStringLiteral("Verify failed");
    spec.FailedMessage = ActionUi::ReturnedExitCode(QStringLiteral("verify"));
    spec.CompletedTitle = QStringLiteral("Verify completed");
    spec.CompletedMessage = QStringLiteral("Verify finished successfully.");
    spec.ErrorStatus = spec.ErrorTitle = QStringLiteral("Verify error");
    spec.ErrorMessage = QStringLiteral("An unexpected error occurred while verifying the snapshot.");
    auto pending5 = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(spec));
    co_return co_await pending5;
}

} // namespace kavel::gui
