/*
 * Builds the arguments of a `save` command, plain or limited to chosen paths, and runs them with
 * progress. The plain save needs only a ready workspace. The scoped one first passes a row of
 * guards for space, base snapshot, selection and path rules, each of which shows a message and
 * ends with false. It then compares the cleaned list with the disk and asks only if something is
 * missing. The argument builders rely on those guards and do not repeat them, so a new caller has
 * to validate first.
 */
#include "gui/Actions/WorkspaceSaveAction.h"

#include <QFileInfo>
#include <QSet>

#include "gui/Actions/ActionUi.h"
#include "gui/Actions/SnapshotPathRules.h"
#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

// A blank space simply leaves out --space, so a plain save works without one chosen. Space "docs"
// with a full scan gives: save --full --space docs.
QStringList WorkspaceSaveAction::BuildSaveArgList(const QString& space, bool fullScan) {
    QStringList args{QStringLiteral("save")};
    if (fullScan) args << QStringLiteral("--full");
    if (!space.trimmed().isEmpty()) args << QStringLiteral("--space") << space.trimmed();
    return args;
}

// Writes --space and --base without testing for blanks, because TrySaveScopedAsync has already
// turned those away. Space "docs", base "@1" and folder "src" give: save --space docs --base @1
// --dir src.
QStringList WorkspaceSaveAction::BuildSaveScopedArgList(const QString& space, const QString& baseSnapshot,
                                                        const QList<ScopedPath>& items, bool fullScan) {
    QStringList args{QStringLiteral("save")};
    if (fullScan) args << QStringLiteral("--full");
    args << QStringLiteral("--space") << space.trimmed() << QStringLiteral("--base") << baseSnapshot.trimmed();
    for (const ScopedPath& item : items) {
        // The option name carries the kind, so no trailing slash is added as it is for a restore.
        // The path is not trimmed, since blanks at its ends may belong to the name.
        args << (item.IsDirectory ? QStringLiteral("--dir") : QStringLiteral("--file")) << item.RelativePath;
    }
    return args;
}

// The checks run from general to special: blank, workspace root, path rules, .kavel, then
// duplicates. The first failure throws away the whole list, so a caller can't go on with part of a
// selection.
QList<WorkspaceSaveAction::ScopedPath> WorkspaceSaveAction::NormalizeAndValidateScopedPaths(
    const QList<ScopedPath>& items) {
    QList<ScopedPath> result;
    QSet<QString> seen;
    for (const ScopedPath& item : items) {
        // A picked path is taken as it is: a name may begin or end with spaces.
        const QString& raw = item.RelativePath;
        // Only the test trims; the path itself goes on unchanged.
        if (raw.trimmed().isEmpty()) throw ArgumentError("Empty path.");
        const QString text = SnapshotPathRules::Normalize(raw);
        // Tested before the general path check so that choosing the root gets this message, which
        // points the user to the plain save.
        if (text == QStringLiteral(".")) {
            throw ArgumentError("Workspace root is not allowed for scoped save. Use 'Save' instead.");
        }
        SnapshotPathRules::Check(text, raw);
        // Looks at the first piece only and ignores case: ".kavel/x" and ".Kavel" are refused,
        // while "docs/.kavel" passes.
        if (SnapshotPathRules::Pieces(text).first().compare(QStringLiteral(".kavel"), Qt::CaseInsensitive) == 0) {
            throw ArgumentError("Path under .kavel is not allowed: " + raw.toStdString());
        }
        // Linux names are case-sensitive: only exactly equal paths of one kind are the same item.
        const QString key = (item.IsDirectory ? QStringLiteral("D:") : QStringLiteral("F:")) + text;
        // Equal means same kind and same normalised text, so a file and a folder called "a" both
        // stay while a repeated file "a" is dropped.
        if (seen.contains(key)) continue;
        seen.insert(key);
        result.append(ScopedPath{text, item.IsDirectory});
    }
    return result;
}

// Reads the disk at the moment of the call. Paths are joined to the working folder with "/", so
// they must be relative, as the normalised ones are meant to be.
QList<WorkspaceSaveAction::ScopedPath> WorkspaceSaveAction::FindMissing(const QString& workingFolder,
                                                                         const QList<ScopedPath>& items) {
    QList<ScopedPath> missing;
    for (const ScopedPath& item : items) {
        const QFileInfo info(workingFolder + QLatin1Char('/') + item.RelativePath);
        // The kind has to match too. exists() is also true for a folder, so without the isDir()
        // test a folder standing where a file was chosen would count as present; as it is, that
        // file is reported missing.
        const bool present = item.IsDirectory ? info.isDir() : (info.exists() && !info.isDir());
        if (!present) missing.append(item);
    }
    return missing;
}

// The missing items are a subset of items, so the "Selected" number includes them: 5 chosen with 2
// gone reads as Selected 5, Missing 2.
QString WorkspaceSaveAction::BuildConfirmDetails(const QString& workingFolder, const QString& space,
                                                 const QString& baseSnapshot, const QList<ScopedPath>& items,
                                                 const QList<ScopedPath>& missing) {
    const QString nl = QStringLiteral("\r\n");
    QString text = QStringLiteral("Working folder:") + nl + workingFolder + nl + nl;
    text += QStringLiteral("Space: ") + space + nl;
    text += QStringLiteral("Base snapshot: ") + baseSnapshot + nl + nl;
    text += QStringLiteral("Selected: ") + QString::number(items.size()) + nl;
    text += QStringLiteral("Missing (will delete): ") + QString::number(missing.size()) + nl + nl;
    // Only the lines are capped, not the count above them: 130 missing items show the number 130,
    // then 120 lines and the truncation mark.
    for (qsizetype i = 0; i < missing.size() && i < kMaxMissingLines; ++i) {
        // "DIR " is padded to the four letters of "FILE", so the paths line up in a fixed-width
        // font.
        text += (missing[i].IsDirectory ? QStringLiteral("DIR ") : QStringLiteral("FILE")) + QLatin1Char(' ') +
                missing[i].RelativePath + nl;
    }
    if (missing.size() > kMaxMissingLines) text += QStringLiteral("...(truncated)") + nl;
    return text;
}

// Asks no question: after the workspace check the command runs straight away. The result is false
// if that check fails, otherwise what the run reports.
QFuture<bool> WorkspaceSaveAction::TrySaveAsync(QWidget* control, QString workingFolder, QString space,
                                                bool fullScan) {
    const QPointer<QWidget> owner = OwnerOf(control);
    auto pending1 = ActionUi::EnsureWorkspaceReadyAsync(Dialogs(), owner, workingFolder);
    if (!co_await pending1) co_return false;
    WorkspaceCommandRunSpec request =
        ActionUi::NewSpec(Commands(), Dialogs(), owner, workingFolder, BuildSaveArgList(space, fullScan));
    // The full scan changes only this title and the --full argument; the other texts are shared by
    // both modes.
    request.ProgressTitle = fullScan ? QStringLiteral("Saving (Full scan)...") : QStringLiteral("Saving...");
    request.CanceledTitle = QStringLiteral("Save canceled");
    request.FailedStatus = request.FailedTitle = QStringLiteral("Save failed");
    request.FailedMessage = ActionUi::FailedRunMessage(QStringLiteral("save"));
    request.CompletedTitle = QStringLiteral("Save completed");
    request.CompletedMessage = QStringLiteral("Save finished successfully.");
    request.ErrorStatus = request.ErrorTitle = QStringLiteral("Save error");
    request.ErrorMessage = QStringLiteral("An unexpected error occurred while saving the workspace.");
    auto pending2 = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(request));
    co_return co_await pending2;
}

// Parameters are taken by value because the coroutine still needs them after its waits. The order
// of the guards decides which message a user sees when several things are missing: space, then
// base, then selection.
QFuture<bool> WorkspaceSaveAction::TrySaveScopedAsync(QWidget* control, QString workingFolder, QString space,
                                                      QString baseSnapshot, QList<ScopedPath> items, bool fullScan) {
    const QPointer<QWidget> owner = OwnerOf(control);
    const std::shared_ptr<IActionDialogs> dialogs = Dialogs();
    auto pending3 = ActionUi::EnsureWorkspaceReadyAsync(dialogs, owner, workingFolder);
    if (!co_await pending3) co_return false;
    // The plain save accepts a blank space, but the scoped arguments contain --space in every case
    // and would carry an empty value.
    if (space.trimmed().isEmpty()) {
        auto pending4 = ActionUi::ShowMessageAsync(dialogs, owner, QStringLiteral("No space selected"),
                                            QStringLiteral("Select a space first."),
                                            QStringLiteral("Use the Space dropdown."), MessageWindowIcon::Info);
        co_await pending4;
        co_return false;
    }
    // The same holds for --base, which is also written without a test.
    if (baseSnapshot.trimmed().isEmpty()) {
        auto pending5 = ActionUi::ShowMessageAsync(
            dialogs, owner, QStringLiteral("No base snapshot"), QStringLiteral("Select a base snapshot first."),
            QStringLiteral("Tip: Right-click a snapshot and choose Scoped Save > Files... / Folders..., or a Full scan "
                           "variant."),
            MessageWindowIcon::Info);
        co_await pending5;
        co_return false;
    }
    // Without items the command would have neither --dir nor --file to limit it.
    if (items.isEmpty()) {
        auto pending6 = ActionUi::ShowMessageAsync(
            dialogs, owner, QStringLiteral("Nothing selected"), QStringLiteral("Select files or folders to scoped-save."),
            QStringLiteral("Tip: Right-click an item in the Files tab and choose Scoped Save > Selected Items..., or "
                           "use Snapshot -> Scoped Save."),
            MessageWindowIcon::Info);
        co_await pending6;
        co_return false;
    }
    // The error text leaves the catch handler through a variable, because co_await is not allowed
    // inside one.
    QList<ScopedPath> normalized;
    QString rejection;
    try {
        normalized = NormalizeAndValidateScopedPaths(items);
    } catch (const ArgumentError& error) {
        rejection = QString::fromStdString(error.BareMessage());
    }
    // Null means that nothing was thrown, as only the handler assigns this string.
    if (!rejection.isNull()) {
        auto pending7 = ActionUi::ShowMessageAsync(dialogs, owner, QStringLiteral("Invalid selection"),
                                            QStringLiteral("The selected path is invalid."), rejection,
                                            MessageWindowIcon::Error);
        co_await pending7;
        co_return false;
    }
    // Serves the question only. Missing items are not taken out of the normalised list: they go to
    // the command with the rest, which is how their deletion gets recorded.
    const QList<ScopedPath> missing = FindMissing(workingFolder, normalized);
    // With everything present there is nothing to confirm and the save starts at once.
    if (!missing.isEmpty()) {
        auto pending8 = ActionUi::ConfirmAsync(
            dialogs, owner, QStringLiteral("Confirm scoped save"),
            QStringLiteral("Some selected items do not exist in the working folder.\nThey will be recorded as "
                           "deletions in the new snapshot.\nDo you want to continue?"),
            BuildConfirmDetails(workingFolder, space, baseSnapshot, normalized, missing));
        // Recording deletions is destructive: asked also without an owner window.
        const bool yes = co_await pending8;
        if (!yes) co_return false;
    }
    WorkspaceCommandRunSpec request = ActionUi::NewSpec(Commands(), dialogs, owner, workingFolder,
                                                     BuildSaveScopedArgList(space, baseSnapshot, normalized, fullScan));
    request.ProgressTitle = fullScan ? QStringLiteral("Saving (Scoped, Full scan)...") : QStringLiteral("Saving (Scoped)...");
    request.CanceledTitle = QStringLiteral("Scoped save canceled");
    request.FailedStatus = request.FailedTitle = QStringLiteral("Scoped save failed");
    // Names the command that was run, which is "save" here too; only the titles speak of a scoped
    // save.
    request.FailedMessage = ActionUi::FailedRunMessage(QStringLiteral("save"));
    request.CompletedTitle = QStringLiteral("Scoped save completed");
    request.CompletedMessage = QStringLiteral("Scoped save finished successfully.");
    request.ErrorStatus = request.ErrorTitle = QStringLiteral("Scoped save error");
    request.ErrorMessage = QStringLiteral("An unexpected error occurred while scoped-saving the workspace.");
    auto pending9 = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(request));
    co_return co_await pending9;
}

} // namespace kavel::gui
