/*
 * Extracts a whole snapshot, or chosen items of it, into an empty folder picked by the user and
 * then opens that folder. Both actions share one path: workspace check, ChooseOutputFolderAsync
 * with CheckOutputFolder on a background task, then RunExtractAsync with a progress window. The
 * item action first normalises its selector and paths and refuses a selection with nothing usable
 * in it, so the picker does not appear for a request that cannot run. Widgets are held as
 * QPointers across the suspensions, and the action must outlive the returned future because
 * Commands() is called late.
 */
#include "gui/Actions/WorkspaceExtractActions.h"

#include <QSet>
#include <optional>

#include "core/Common/Fs/PathProbe.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "gui/Actions/ActionUi.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/KavelGuiPathService.h"

namespace kavel::gui {

namespace {

// What the output-folder checks decided: the folder to extract into, or the message that refuses it.
struct OutputFolderCheck {
    // Set only for an accepted folder; a refusal leaves it empty, so Refused has to be read first.
    QString Folder;
    bool Refused = false;
    // This and the fields below fill the refusal message and are read only when Refused is true.
    QString Title;
    QString Message;
    QString Details;
    MessageWindowIcon Icon = MessageWindowIcon::Error;
};

// The braces fill OutputFolderCheck by position, so the order here must follow the order of its
// fields.
OutputFolderCheck Refuse(QString title, QString message, QString details, MessageWindowIcon icon) {
    return OutputFolderCheck{QString(), true, std::move(title), std::move(message), std::move(details), icon};
}

// Makes the path absolute and drops trailing slashes, so "/a/b//" and "/a/b" compare equal, but
// keeps a lone "/" for the root. Callers must be ready for ArgumentError from a path that cannot
// be normalised.
QString FullPath(const QString& path) {
    std::string full = PathText::GetFullPath(path.toStdString());
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    return QString::fromStdString(full);
}

// The checks on the picked folder (file-system work: run off the UI thread).
OutputFolderCheck CheckOutputFolder(const QString& picked, const QString& workspace) {
    // Comes first because FullPath would otherwise turn a relative path into some absolute one and
    // the later checks would judge a folder the user did not pick.
    if (!picked.startsWith(QLatin1Char('/'))) {
        return Refuse(QStringLiteral("Invalid folder"), QStringLiteral("The selected folder path is not usable."),
                      QStringLiteral("Not a local absolute path: ") + picked, MessageWindowIcon::Error);
    }
    QString kavelRoot;
    // The two paths are normalised in separate try blocks so that the message says which of them
    // is invalid, the workspace or the picked folder.
    try {
        kavelRoot = FullPath(workspace + QStringLiteral("/.kavel"));
    } catch (const ArgumentError& error) {
        return Refuse(QStringLiteral("Invalid workspace path"), QStringLiteral("Workspace path is invalid."),
                      QString::fromStdString(error.BareMessage()), MessageWindowIcon::Error);
    }
    QString output;
    try {
        output = FullPath(picked);
    } catch (const ArgumentError& error) {
        return Refuse(QStringLiteral("Invalid output folder"),
                      QStringLiteral("The selected output folder path is invalid."),
                      QString::fromStdString(error.BareMessage()), MessageWindowIcon::Error);
    }
    // By its text, and by where it really is: a link into .kavel must not let the extraction write
    // into the store.
    const std::string realRoot = posix::RealPath(kavelRoot.toStdString()).value_or(kavelRoot.toStdString());
    const QString realOutput = QString::fromStdString(PathProbe::RealPathOfDeepestAncestor(output.toStdString()));
    // Either test is enough to refuse. With workspace /w and a link /home/x/out that points into
    // /w/.kavel, the text test passes the folder and the test on real paths catches it. When the
    // root cannot be resolved, realRoot falls back to its normalised text.
    if (WorkspaceExtractOutputAction::IsUnderDirectory(output, kavelRoot) ||
        WorkspaceExtractOutputAction::IsUnderDirectory(realOutput, QString::fromStdString(realRoot))) {
        return Refuse(QStringLiteral("Invalid output folder"),
                      QStringLiteral("The output folder must not be under the Kavel root."),
                      QStringLiteral("Output:\n") + output + QStringLiteral("\n\nKavel root:\n") + kavelRoot +
                          QStringLiteral("\n\nChoose another folder."),
                      MessageWindowIcon::Error);
    }
    try {
        const std::string path = output.toStdString();
        // Only an existing directory with entries is refused here; a path without a status is
        // accepted, so the folder need not exist beforehand.
        const std::optional<posix::FileStatus> status = posix::Stat(path);
        // Hidden entries count: the folder must be really empty.
        if (status && status->kind == posix::FileKind::Directory && !posix::ListDirectory(path).empty()) {
            return Refuse(QStringLiteral("Output folder is not empty"), QStringLiteral("The output folder must be empty."),
                          QStringLiteral("Output:\n") + output +
                              QStringLiteral("\n\nCreate/select an empty folder and try again."),
                          MessageWindowIcon::Warning);
        }
    } catch (const std::exception& error) {
        // A folder that cannot be inspected is refused rather than assumed to be empty.
        return Refuse(QStringLiteral("Output folder check failed"),
                      QStringLiteral("Failed to inspect the selected output folder."),
                      QStringLiteral("Output:\n") + output + QStringLiteral("\n\nError:\n") +
                          QString::fromStdString(MessageOf(std::current_exception())),
                      MessageWindowIcon::Warning);
    }
    OutputFolderCheck accepted;
    // The normalised text of the picked path, not the resolved one: links in it stay as the user
    // chose them, and the same text goes to the command, the messages and the shell.
    accepted.Folder = output;
    return accepted;
}

// The output-folder step: a window to show the picker over, the picker, then the checks on the
// chosen folder. None: nothing to extract into (a refusal has been shown; closing the picker is silent).
QFuture<std::optional<QString>> ChooseOutputFolderAsync(ActionSeams seams, QPointer<QWidget> owner,
                                                        QPointer<QWidget> control, QString workspace) {
    // The control may have been destroyed while the caller was waiting for the workspace check, so
    // whether a picker can be shown is asked only now.
    if (!seams.Picker->IsAvailable(control)) {
        auto pending0 = ActionUi::ShowMessageAsync(seams.Dialogs, owner, QStringLiteral("Unavailable"),
                                                   QStringLiteral("Folder picker is not available in the current context."),
                                                   QStringLiteral("Try again after the window is fully initialized."),
                                                   MessageWindowIcon::Error);
        co_await pending0;
        co_return std::nullopt;
    }
    std::optional<QString> picked;
    // An optional and not a plain string, so that a failure with an empty text still counts as a
    // failure. The handler only stores it, because co_await is not allowed inside a catch block.
    std::optional<QString> pickerError;
    try {
        auto pending1 = seams.Picker->PickFolderAsync(control, QStringLiteral("Select output folder"));
        picked = co_await pending1;
    } catch (...) {
        pickerError = ActionUi::ErrorMessageText(std::current_exception());
    }
    if (pickerError) {
        auto pending2 = ActionUi::ShowMessageAsync(seams.Dialogs, owner, QStringLiteral("Folder picker failed"),
                                                   QStringLiteral("Failed to open folder picker."), *pickerError,
                                                   MessageWindowIcon::Error);
        co_await pending2;
        co_return std::nullopt;
    }
    // No value and an empty path both mean that nothing was chosen.
    if (!picked || picked->isEmpty()) co_return std::nullopt;
    const QString chosen = *picked;
    // The lambda works on its own copies of both strings, as it runs on another thread while this
    // coroutine is suspended.
    auto pending3 = RunInBackground([chosen, workspace] { return CheckOutputFolder(chosen, workspace); });
    const OutputFolderCheck check = co_await pending3;
    if (check.Refused) {
        auto pending4 = ActionUi::ShowMessageAsync(seams.Dialogs, owner, check.Title, check.Message, check.Details,
                                                   check.Icon);
        co_await pending4;
        co_return std::nullopt;
    }
    co_return check.Folder;
}

// The run in a progress window and the outcome messages; after success the output folder is opened
// (warnWhenNotOpened: a failure to open it turns the completed message's icon to Warning).
QFuture<bool> RunExtractAsync(std::shared_ptr<ICommandService> commands, ActionSeams seams, QPointer<QWidget> owner,
                              QString workspace, QString outputFolder, QStringList arguments, bool warnWhenNotOpened) {
    // This function is not a coroutine: it fills the request and returns the future of the shared
    // runner. Its locals are gone before the command ends, so whatever the run needs later must be
    // moved or copied into the request.
    WorkspaceCommandRunSpec request = ActionUi::NewSpec(std::move(commands), seams.Dialogs, owner, workspace,
                                                        std::move(arguments));
    request.ProgressTitle = QStringLiteral("Extracting...");
    request.CanceledTitle = QStringLiteral("Extract canceled");
    request.FailedStatus = request.FailedTitle = QStringLiteral("Extract failed");
    request.FailedMessage = ActionUi::FailedRunMessage(QStringLiteral("extract"));
    request.CompletedTitle = QStringLiteral("Extract completed");
    request.CompletedMessage = QStringLiteral("Extract finished successfully.");
    request.ErrorStatus = request.ErrorTitle = QStringLiteral("Extract error");
    request.ErrorMessage = QStringLiteral("An unexpected error occurred while extracting the snapshot.");
    request.CompletedTail = TailLimits{120, 24000};
    request.DetailsAfterFolder = QStringLiteral("Output folder:\n") + outputFolder + QStringLiteral("\n\n");
    std::shared_ptr<IShellOpener> shell = seams.Shell;
    // Captures by value for that reason; the shared_ptr keeps the shell opener alive until the
    // callback has run.
    request.OnCompleted = [shell, outputFolder, warnWhenNotOpened] {
        const auto [error, opened] = WorkspaceExtractOutputAction::TryOpenOutputFolder(*shell, outputFolder);
        CompletedReport report;
        // Builds the lines shown ahead of the command output: "Opened folder: yes" or "no", then
        // the error text if there is one, then a blank line.
        report.LinesBeforeTail = QStringLiteral("Opened folder: ") + (opened ? QStringLiteral("yes") : QStringLiteral("no")) +
                                 QStringLiteral("\n");
        if (!error.trimmed().isEmpty()) report.LinesBeforeTail += error + QStringLiteral("\n");
        report.LinesBeforeTail += QStringLiteral("\n");
        // Failing to open the folder changes the icon at most, and only when the caller asked for
        // it: the item action passes true and gets Warning, the whole-snapshot action passes false
        // and keeps Info.
        report.Icon = opened || !warnWhenNotOpened ? MessageWindowIcon::Info : MessageWindowIcon::Warning;
        return report;
    };
    return ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(request));
}

// " @2 " becomes "@2", and a blank selector becomes "@0".
QString TrimmedOrLatest(const QString& selector) {
    const QString trimmed = selector.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("@0") : trimmed;
}

} // namespace

// ---- Whole snapshot

QStringList WorkspaceExtractOutputAction::BuildExtractArgList(const QString& space, const QString& outputFolder,
                                                              const QString& selector) {
    // A blank space leaves out --space altogether. Space "main" with folder /tmp/o and a blank
    // selector gives extract --space main --output /tmp/o @0. The folder is passed untrimmed,
    // since spaces can be part of its name.
    QStringList args{QStringLiteral("extract")};
    if (!space.trimmed().isEmpty()) args << QStringLiteral("--space") << space.trimmed();
    args << QStringLiteral("--output") << outputFolder << TrimmedOrLatest(selector);
    return args;
}

// Compares normalised text only and does not resolve links, so the caller passes real paths as
// well when links matter. Blank or invalid input gives false, which means "not shown to be under
// it", so a caller that uses this as a barrier has to validate its paths first, as
// CheckOutputFolder does.
bool WorkspaceExtractOutputAction::IsUnderDirectory(const QString& path, const QString& directory) {
    if (path.trimmed().isEmpty() || directory.trimmed().isEmpty()) return false;
    try {
        // The slash on both sides makes the match stop at a whole name: "/w/.kavel2/" does not
        // start with "/w/.kavel/", while the directory itself does count as under itself.
        const QString fullPath = FullPath(path) + QLatin1Char('/');
        QString fullDirectory = FullPath(directory);
        // The root comes back from FullPath as "/" and already ends in a slash; a second one would
        // make "//", which ordinary paths do not start with.
        if (!fullDirectory.endsWith(QLatin1Char('/'))) fullDirectory += QLatin1Char('/');
        // Case is ignored, so "/w/.KAVEL/x" is also taken to be under "/w/.kavel".
        return fullPath.startsWith(fullDirectory, Qt::CaseInsensitive);
    } catch (const ArgumentError&) {
        return false;
    }
}

// Turns an exception from the shell into text, so the completion callback can report it and the
// finished extraction keeps its own result.
std::pair<QString, bool> WorkspaceExtractOutputAction::TryOpenOutputFolder(IShellOpener& shell, const QString& folder) {
    try {
        shell.Open(folder);
        return {QString(), true};
    } catch (...) {
        return {ActionUi::ErrorMessageText(std::current_exception()), false};
    }
}

// Order: workspace check, folder choice, run. The argument list can be built only after the choice
// because it contains the folder. The selector is just trimmed here, without the "@" handling that
// the item action applies.
QFuture<bool> WorkspaceExtractOutputAction::TryExtractAsync(QWidget* control, QString workingFolder, QString space,
                                                            QString selector) {
    const QPointer<QWidget> owner = OwnerOf(control);
    const QPointer<QWidget> host = control;
    const ActionSeams seams = Seams();
    auto pending1 = ActionUi::EnsureWorkspaceReadyAsync(seams.Dialogs, owner, workingFolder);
    if (!co_await pending1) co_return false;
    auto pending3 = ChooseOutputFolderAsync(seams, owner, host, workingFolder);
    const std::optional<QString> output = co_await pending3;
    if (!output) co_return false;
    auto pending4 = RunExtractAsync(Commands(), seams, owner, workingFolder, *output,
                                    BuildExtractArgList(space, *output, TrimmedOrLatest(selector)), false);
    co_return co_await pending4;
}

// ---- Chosen items

QString WorkspaceOpenExtractedSnapshotItemAction::NormalizeSnapshotSelectorForCli(const QString& selector) {
    // Keeps "@" only in front of a number: "@3" stays "@3", "@nightly" becomes "nightly", and text
    // without "@" is just trimmed. A lone "@" becomes empty, which TryExtractAndOpenManyAsync then
    // refuses as no selector.
    const QString trimmed = selector.trimmed();
    if (trimmed.isEmpty() || !trimmed.startsWith(QLatin1Char('@'))) return trimmed;
    const QString rest = trimmed.mid(1);
    bool number = false;
    (void)rest.trimmed().toInt(&number, 10);
    return number ? trimmed : rest;
}

// Removes leading slashes only: "//a/b" becomes "a/b", and "/" becomes empty, which
// NormalizeAndDedup drops.
QString WorkspaceOpenExtractedSnapshotItemAction::NormalizeRelPathForCli(const QString& path) {
    // A snapshot's path is taken as it is: a name may begin or end with spaces, and '\' is part of
    // a name.
    qsizetype start = 0;
    while (start < path.size() && path[start] == QLatin1Char('/')) ++start;
    return path.mid(start);
}

// Gives a directory one spelling, so that "docs" and "docs/" produce the same key when duplicates
// are removed.
QString WorkspaceOpenExtractedSnapshotItemAction::EnsureDirPrefix(const QString& path) {
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// Accepts a relative path made of real entry names. Segments are compared whole, so "a/../b" is
// refused while "a..b" passes; empty segments are ignored, so "a//b" passes too. A colon is
// refused anywhere in the path. NormalizeAndDedup has already removed leading slashes, so the
// slash test matters only for other callers.
bool WorkspaceOpenExtractedSnapshotItemAction::IsSafeRelPath(const QString& path) {
    if (path.trimmed().isEmpty()) return false;
    if (path.startsWith(QLatin1Char('/'))) return false;
    if (path.contains(QLatin1Char(':'))) return false;
    // kavel refuses "." segments as it refuses "..": neither names an entry of a snapshot.
    for (const QString& segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QStringLiteral("..") || segment == QStringLiteral(".")) return false;
    }
    return true;
}

// An empty result has two meanings, and wholeSnapshot tells them apart: true when a blank path
// asked for everything, false when no item was usable. Directories "docs" and "/docs/", file
// "a.txt" and file "../x" come out as "docs/" and "a.txt", in the order of first appearance.
QList<WorkspaceOpenExtractedSnapshotItemAction::ExtractItem> WorkspaceOpenExtractedSnapshotItemAction::NormalizeAndDedup(
    const QList<ExtractItem>& items, bool& wholeSnapshot) {
    wholeSnapshot = false;
    // A separate pass, so that a blank path wins wherever it stands in the list. A path of "/" is
    // not blank: it is dropped in the second pass and does not select the whole snapshot.
    for (const ExtractItem& item : items) {
        if (item.RelativePath.trimmed().isEmpty()) {
            wholeSnapshot = true;
            return {};
        }
    }
    QList<ExtractItem> kept;
    QSet<QString> keys;
    for (const ExtractItem& item : items) {
        QString path = NormalizeRelPathForCli(item.RelativePath);
        if (path.isEmpty() || !IsSafeRelPath(path)) continue;
        if (item.IsDirectory) path = EnsureDirPrefix(path);
        // The prefix keeps a file and a directory apart even when their paths are spelled alike.
        // Case counts, so "A" and "a" are two items.
        const QString key = (item.IsDirectory ? QStringLiteral("D:") : QStringLiteral("F:")) + path;
        if (keys.contains(key)) continue;
        keys.insert(key);
        kept.append(ExtractItem{path, item.IsDirectory});
    }
    return kept;
}

QStringList WorkspaceOpenExtractedSnapshotItemAction::BuildExtractArgList(const QString& space,
                                                                          const QString& outputFolder,
                                                                          const QString& selector,
                                                                          const QList<ExtractItem>& items,
                                                                          bool wholeSnapshot) {
    QStringList args{QStringLiteral("extract"), QStringLiteral("--space"), space.trimmed(), QStringLiteral("--output"),
                     outputFolder, TrimmedOrLatest(selector)};
    // Without items the command line is the same as for a whole snapshot, so an empty list with
    // wholeSnapshot false must be refused before this call. Otherwise each item adds a pair such
    // as --dir docs/ or --file a.txt.
    if (wholeSnapshot) return args;
    for (const ExtractItem& item : items) {
        args << (item.IsDirectory ? QStringLiteral("--dir") : QStringLiteral("--file")) << item.RelativePath;
    }
    return args;
}

// Runs the list version with one item, so a blank relativePath here also extracts the whole
// snapshot.
QFuture<bool> WorkspaceOpenExtractedSnapshotItemAction::TryExtractAndOpenAsync(QWidget* control, QString workingFolder,
                                                                                QString space, QString selector,
                                                                                QString relativePath, bool isDirectory) {
    return TryExtractAndOpenManyAsync(control, workingFolder, space, selector, {ExtractItem{relativePath, isDirectory}});
}

QFuture<bool> WorkspaceOpenExtractedSnapshotItemAction::TryExtractAndOpenManyAsync(QWidget* control,
                                                                                    QString workingFolder,
                                                                                    QString space, QString selector,
                                                                                    QList<ExtractItem> items) {
    const QPointer<QWidget> owner = OwnerOf(control);
    const QPointer<QWidget> host = control;
    const ActionSeams seams = Seams();
    // An empty list ends silently, before the workspace is even checked, whereas a list whose
    // items are all unusable gets a message further down.
    if (items.isEmpty()) co_return false;
    const QString folder = KavelGuiPathService::WorkingFolderOrEmpty(workingFolder);
    const QString spaceName = space.trimmed();
    const QString target = NormalizeSnapshotSelectorForCli(selector);
    auto pending1 = ActionUi::EnsureWorkspaceReadyAsync(seams.Dialogs, owner, folder);
    if (!co_await pending1) co_return false;
    // Both are required here, so the fallback to "@0" in BuildExtractArgList does not come into
    // play on this path.
    if (spaceName.isEmpty() || target.trimmed().isEmpty()) {
        auto pending2 = ActionUi::ShowMessageAsync(seams.Dialogs, owner, QStringLiteral("Snapshot not selected"),
                                                   QStringLiteral("Select a snapshot first."),
                                                   QStringLiteral("Space and selector are required."),
                                                   MessageWindowIcon::Info);
        co_await pending2;
        co_return false;
    }
    // Nothing left to extract must never widen into the whole snapshot.
    bool wholeSnapshot = false;
    const QList<ExtractItem> kept = NormalizeAndDedup(items, wholeSnapshot);
    if (!wholeSnapshot && kept.isEmpty()) {
        QStringList dropped;
        // Shows the paths as they were passed in, not in their normalised form, so the user can
        // recognise the selection. Reached only when every item was dropped; if some remain, the
        // run goes ahead with those.
        for (const ExtractItem& item : items) dropped << item.RelativePath;
        auto pending3 = ActionUi::ShowMessageAsync(seams.Dialogs, owner, QStringLiteral("Invalid selection"),
                                                   QStringLiteral("The selected path is invalid."),
                                                   dropped.join(QLatin1Char('\n')), MessageWindowIcon::Error);
        co_await pending3;
        co_return false;
    }
    auto pending5 = ChooseOutputFolderAsync(seams, owner, host, folder);
    const std::optional<QString> output = co_await pending5;
    if (!output) co_return false;
    auto pending6 = RunExtractAsync(Commands(), seams, owner, folder, *output,
                                    BuildExtractArgList(spaceName, *output, target, kept, wholeSnapshot), true);
    co_return co_await pending6;
}

} // namespace kavel::gui
