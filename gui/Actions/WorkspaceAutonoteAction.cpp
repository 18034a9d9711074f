/*
 * Checks a request for a generated note step by step, then runs the autonote command in a progress
 * window. TryAutonoteAsync tests the workspace, the space, the two ids and the write mode in that
 * order, and the first failed test ends it with false. The overwrite question comes last, so the
 * user is asked only about a request that is otherwise valid. The static helpers turn loose input
 * into the exact words that the argument list needs.
 */
#include "gui/Actions/WorkspaceAutonoteAction.h"

#include "gui/Actions/ActionUi.h"
#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

namespace {

// Shared title of the warnings about unusable input; the overwrite question and the run itself
// have their own titles.
const QString kTitle = QStringLiteral("AutoNote");

} // namespace

QString WorkspaceAutonoteAction::NormalizeFormat(const QString& format) {
    return format.trimmed().compare(QLatin1String("detail"), Qt::CaseInsensitive) == 0 ? QStringLiteral("detail")
                                                                                        : QStringLiteral("standard");
}

// Returns the lower-case spelling from the list, not the caller's text, because the result becomes
// an option name and is compared with "overwrite" later: "Append" gives "append", while " append"
// gives an empty string.
QString WorkspaceAutonoteAction::NormalizeWriteMode(const QString& writeMode) {
    for (const char* mode : {"append", "replace", "overwrite"}) {
        if (writeMode.compare(QLatin1String(mode), Qt::CaseInsensitive) == 0) return QString::fromLatin1(mode);
    }
    return QString();
}

// The write mode becomes the option itself, so "append" gives "--append". It must already be
// normalized: an empty mode would leave a bare "--" at the end. Ids and space are passed as given,
// so the caller trims them.
QStringList WorkspaceAutonoteAction::BuildAutonoteArgList(const QString& space, const QString& primaryId,
                                                          const QString& secondaryId, const QString& writeMode,
                                                          const QString& format) {
    return {QStringLiteral("autonote"), QStringLiteral("--primary"), primaryId,  QStringLiteral("--secondary"),
            secondaryId,                QStringLiteral("--space"),   space,      QStringLiteral("--format"),
            format,                     QStringLiteral("--") + writeMode};
}

QFuture<bool> WorkspaceAutonoteAction::TryAutonoteAsync(QWidget* control, QString workingFolder, QString space,
                                                        QString primaryId, QString secondaryId, QString writeMode,
                                                        QString format) {
    // The QPointer notices when the window is destroyed during one of the waits below, and the
    // shared pointer keeps the dialogs object alive through them.
    const QPointer<QWidget> owner = OwnerOf(control);
    const std::shared_ptr<IActionDialogs> dialogs = Dialogs();
    auto ready = ActionUi::EnsureWorkspaceReadyAsync(dialogs, owner, workingFolder);
    if (!co_await ready) co_return false;

    const QString trimmedSpace = space.trimmed();
    if (trimmedSpace.isEmpty()) {
        auto shown = ActionUi::ShowMessageAsync(dialogs, owner, kTitle, QStringLiteral("No space is selected."),
                                                QStringLiteral("Select a space and try again."),
                                                MessageWindowIcon::Warning);
        co_await shown;
        co_return false;
    }
    const QString primary = primaryId.trimmed();
    const QString secondary = secondaryId.trimmed();
    // Ids are tested after trimming, so an id made of spaces counts as not selected.
    if (primary.isEmpty() || secondary.isEmpty()) {
        auto shown = ActionUi::ShowMessageAsync(
            dialogs, owner, kTitle, QStringLiteral("Select two snapshots first."),
            QStringLiteral("Primary receives the note. Secondary is used as the comparison source."),
            MessageWindowIcon::Warning);
        co_await shown;
        co_return false;
    }
    // Letter case is ignored, so "ab12" and "AB12" count as the same snapshot and no note is made
    // from comparing a snapshot with itself.
    if (primary.compare(secondary, Qt::CaseInsensitive) == 0) {
        auto shown = ActionUi::ShowMessageAsync(
            dialogs, owner, kTitle, QStringLiteral("Primary and secondary must be different snapshots."),
            QStringLiteral("Primary:\n") + primary + QStringLiteral("\n\nSecondary:\n") + secondary,
            MessageWindowIcon::Warning);
        co_await shown;
        co_return false;
    }
    const QString mode = NormalizeWriteMode(writeMode);
    if (mode.isEmpty()) {
        // Shows the text as it came in, since the normalized mode is empty at this point.
        auto shown = ActionUi::ShowMessageAsync(dialogs, owner, kTitle, QStringLiteral("Invalid AutoNote write mode."),
                                                QStringLiteral("Write mode:\n") + writeMode, MessageWindowIcon::Warning);
        co_await shown;
        co_return false;
    }
    if (mode == QLatin1String("overwrite")) {
        // Asked also without an owner window: a note is never overwritten unasked.
        auto answer = ActionUi::ConfirmAsync(
            dialogs, owner, QStringLiteral("Overwrite note.md?"),
            QStringLiteral("This will replace the entire note of the primary snapshot."),
            QStringLiteral("Working folder:\n") + workingFolder + QStringLiteral("\n\nSpace:\n") + trimmedSpace +
                QStringLiteral("\n\nPrimary snapshot:\n") + primary + QStringLiteral("\n\nSecondary snapshot:\n") +
                secondary);
        // Declining gives the same false as a failed run, but without a further message.
        if (!co_await answer) co_return false;
    }

    // The command gets the trimmed and normalized values, not the raw parameters, so it runs with
    // exactly what was checked and confirmed above.
    WorkspaceCommandRunSpec request =
        ActionUi::NewSpec(Commands(), dialogs, owner, workingFolder,
                          BuildAutonoteArgList(trimmedSpace, primary, secondary, mode, NormalizeFormat(format)));
    request.ProgressTitle = QStringLiteral("AutoNote...");
    request.CanceledTitle = QStringLiteral("AutoNote canceled");
    request.FailedStatus = request.FailedTitle = QStringLiteral("AutoNote failed");
    request.FailedMessage = ActionUi::FailedRunMessage(QStringLiteral("autonote"));
    request.CompletedTitle = QStringLiteral("AutoNote completed");
    request.CompletedMessage = QStringLiteral("AutoNote finished successfully.");
    request.ErrorStatus = request.ErrorTitle = QStringLiteral("AutoNote error");
    request.ErrorMessage = QStringLiteral("An unexpected error occurred while generating AutoNote.");
    request.CompletedTail = TailLimits{100, 20000};
    auto run = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(request));
    co_return co_await run;
}

} // namespace kavel::gui
