/*
 * Checks a request to merge two snapshots, turns it into the argument list of kavel fuse and runs
 * it through the shared progress frame of ActionUi. TryFuseAsync first has the working folder
 * checked, then refuses missing or equal selectors with a warning, and hands the trimmed texts to
 * BuildFuseArgList, whose list goes into the run spec. The spec also carries the texts for the
 * possible outcomes, and the frame's answer becomes the result.
 */
#include "gui/Actions/WorkspaceFuseAction.h"

#include "gui/Actions/ActionUi.h"
#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

namespace {

// A space that kavel fuse would resolve in the output space anyway is left out.
bool NamesOtherSpace(const QString& space, const QString& outputSpace) {
    const QString trimmed = space.trimmed();
    return !trimmed.isEmpty() && trimmed.compare(outputSpace.trimmed(), Qt::CaseInsensitive) != 0;
}

} // namespace

// Leaves out the options that add nothing. With output space "main", left space "Main", right
// space "docs", the selectors "@0" and "@3" and a blank message, the list is: fuse @0 @3 -o main
// -r docs. A message that is not blank is added untrimmed here.
QStringList WorkspaceFuseAction::BuildFuseArgList(const QString& leftSelector, const QString& rightSelector,
                                                  const QString& leftSpace, const QString& rightSpace,
                                                  const QString& outputSpace, const QString& message) {
    QStringList args{QStringLiteral("fuse"), leftSelector, rightSelector, QStringLiteral("-o"), outputSpace.trimmed()};
    if (NamesOtherSpace(leftSpace, outputSpace)) args << QStringLiteral("-l") << leftSpace.trimmed();
    if (NamesOtherSpace(rightSpace, outputSpace)) args << QStringLiteral("-r") << rightSpace.trimmed();
    if (!message.trimmed().isEmpty()) args << QStringLiteral("--message") << message;
    return args;
}

QFuture<bool> WorkspaceFuseAction::TryFuseAsync(QWidget* control, QString workingFolder, QString outputSpace,
                                                QString leftSelector, QString rightSelector, QString leftSpace,
                                                QString rightSpace, QString message) {
    // The waits below can outlast the widget, so control is not used after this line. A QPointer
    // turns null by itself when its widget is destroyed.
    const QPointer<QWidget> owner = OwnerOf(control);
    const std::shared_ptr<IActionDialogs> dialogs = Dialogs();
    auto pending1 = ActionUi::EnsureWorkspaceReadyAsync(dialogs, owner, workingFolder);
    if (!co_await pending1) co_return false;

    const QString output = outputSpace.trimmed();
    const QString left = leftSelector.trimmed();
    const QString right = rightSelector.trimmed();
    QString refusal;
    QString details;
    // The first matching case wins, and refusal doubles as the flag that something is wrong.
    // Selectors are compared as trimmed text, so "@1" and " @1" count as equal.
    if (output.isEmpty()) {
        refusal = QStringLiteral("No output space is selected.");
        details = QStringLiteral("Select an output space and try again.");
    } else if (left.isEmpty() || right.isEmpty()) {
        refusal = QStringLiteral("LEFT and RIGHT are required.");
        details = QStringLiteral("Select two different snapshots and try again.");
    } else if (left == right) {
        refusal = QStringLiteral("LEFT and RIGHT must be different.");
        details = QStringLiteral("LEFT:\n") + left + QStringLiteral("\n\nRIGHT:\n") + right;
    }
    if (!refusal.isEmpty()) {
        auto pending2 = ActionUi::ShowMessageAsync(dialogs, owner, QStringLiteral("Invalid selection"), refusal, details,
                                                   MessageWindowIcon::Warning);
        co_await pending2;
        co_return false;
    }

    WorkspaceCommandRunSpec request = ActionUi::NewSpec(
        Commands(), dialogs, owner, workingFolder,
        BuildFuseArgList(left, right, leftSpace, rightSpace, output, message.trimmed()));
    request.ProgressTitle = QStringLiteral("Fusing...");
    request.CanceledTitle = QStringLiteral("Fuse canceled");
    request.FailedStatus = request.FailedTitle = QStringLiteral("Fuse failed");
    request.FailedMessage = ActionUi::FailedRunMessage(QStringLiteral("fuse"));
    request.CompletedTitle = QStringLiteral("Fuse completed");
    request.CompletedMessage = QStringLiteral("Fuse finished successfully.");
    request.ErrorStatus = request.ErrorTitle = QStringLiteral("Fuse error");
    request.ErrorMessage = QStringLiteral("An unexpected error occurred while fusing snapshots.");
    request.CompletedTail = TailLimits{100, 20000};
    auto pending3 = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(request));
    co_return co_await pending3;
}

} // namespace kavel::gui
