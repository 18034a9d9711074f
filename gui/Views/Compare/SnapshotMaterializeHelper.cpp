/*
 * Prepares and runs the command that copies snapshot items to disk, and removes the folders
 * afterwards. The argument builder and the sub-path builder both pass the path through
 * NormalizeRelPathForCli, so they start from the same spelling. RunCollectingAsync and
 * DeleteDirectoryInBackground are coroutines that turn failures into a result or a fallback
 * instead of passing them on, apart from a null runner. Nothing is shared between calls; each run
 * owns its buffers.
 */
#include "gui/Views/Compare/SnapshotMaterializeHelper.h"

#include <QUuid>
#include <mutex>

#include "gui/Actions/ActionUi.h"
#include "gui/Commands/ICommandService.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/GuiFiles.h"
#include "gui/Views/Compare/ComparePathRules.h"

namespace kavel::gui {

QString SnapshotMaterializeHelper::NewFolderId() { return QUuid::createUuid().toString(QUuid::Id128); }

QString SnapshotMaterializeHelper::CreateLocalAppDataCacheRoot(const QString& cacheName) {
    return LocalDataFolder() + QLatin1Char('/') + cacheName + QLatin1Char('/') + NewFolderId();
}

QString SnapshotMaterializeHelper::NormalizeRelPathForCli(const QString& relativePath) {
    return ComparePathRules::NormalizeRelPathForCli(relativePath);
}

QString SnapshotMaterializeHelper::EnsureTrailingSlash(const QString& text) {
    return text.endsWith(QLatin1Char('/')) ? text : text + QLatin1Char('/');
}

QString SnapshotMaterializeHelper::SanitizePathSegment(const QString& segment) {
    QString result = segment;
    for (QChar& c : result) {
        if (c == QChar(0) || c == QLatin1Char('/')) c = QLatin1Char('_');
    }
    return result;
}

// Segments are filtered one at a time, so the result cannot climb out of the folder it is joined
// to: "/a/./../b//c" gives "a/b/c". A path with nothing left gives the empty text, which stands
// for the output folder itself.
QString SnapshotMaterializeHelper::RelPathToOsSubPath(const QString& relativePath) {
    QStringList kept;
    for (const QString& segment : NormalizeRelPathForCli(relativePath).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QStringLiteral(".") || segment == QStringLiteral("..")) continue;
        kept << SanitizePathSegment(segment);
    }
    return kept.join(QLatin1Char('/'));
}

// For example, space " s1 ", output "out", a blank selector and the file "/docs/a.txt" give:
// extract --space s1 --output out @0 --file docs/a.txt. Each value is a list element of its own,
// so blanks inside it need no quoting.
QStringList SnapshotMaterializeHelper::BuildExtractArgList(const QString& space, const QString& outputFolder,
                                                           const QString& selector, const QString& relativePath,
                                                           bool isDirectory, bool wholeWhenBlank) {
    QString trimmedSelector = selector.trimmed();
    if (trimmedSelector.isEmpty()) trimmedSelector = QStringLiteral("@0");
    const QString path = NormalizeRelPathForCli(relativePath);
    QStringList args{QStringLiteral("extract"), QStringLiteral("--space"), space.trimmed(), QStringLiteral("--output"),
                     outputFolder, trimmedSelector};
    if (!isDirectory) {
        QString file = path;
        while (file.endsWith(QLatin1Char('/'))) file.chop(1);
        args << QStringLiteral("--file") << file;
    } else if (!(wholeWhenBlank && path.trimmed().isEmpty())) {
        // A blank folder path with wholeWhenBlank unset lands here too and becomes "--dir /".
        args << QStringLiteral("--dir") << EnsureTrailingSlash(path);
    }
    return args;
}

QFuture<CollectedRunResult> SnapshotMaterializeHelper::RunCollectingAsync(std::shared_ptr<ICommandService> commands,
                                                                          QString workingFolder, QStringList arguments,
                                                                          int bufferedItems, CancellationToken token) {
    if (!commands) throw ArgumentNullError("commands");
    // Standard output and standard error are read on two threads at once.
    struct Buffers {
        std::mutex Lock;  // guards Out and Err
        QString Out;
        QString Err;
    };
    // Shared ownership: the progress function holds the buffers as well, so they stay valid for as
    // long as the runner keeps its copy of that function.
    auto buffers = std::make_shared<Buffers>();
    const ActionProgress<CommandOutput> progress([buffers](const CommandOutput& piece) {
        // System pieces go into neither buffer, so the collected output holds what the process
        // itself wrote.
        if (piece.Kind == CommandOutputKind::System) return;
        std::lock_guard lock(buffers->Lock);
        (piece.Kind == CommandOutputKind::StdOut ? buffers->Out : buffers->Err) += piece.Text;
    });

    CommandLine line;
    line.FileName = QStringLiteral("kavel");
    line.ArgumentList = std::move(arguments);
    line.WorkingDirectory = std::move(workingFolder);
    CommandOutputOptions options;
    options.ReadMode = CommandReadMode::Chunk;
    options.ProgressFlushInterval = std::chrono::milliseconds(0);
    options.MaxBufferedItems = bufferedItems;
    line.OutputOptions = options;

    try {
        auto pending = commands->RunAsync(line, [progress](const CommandOutput& piece) { progress.Report(piece); },
                                          std::move(token));
        const CommandResult result = co_await pending;
        CollectedRunResult collected;
        // A run that ended without an exit code also reports -1, but NotRun stays empty; NotRun is
        // what tells it from a run that failed with an exception.
        collected.ExitCode = result.ExitCode.value_or(-1);
        collected.Signal = result.Signal;
        std::lock_guard lock(buffers->Lock);
        // The line feeds are added even when a stream is empty: "a" on standard output and nothing
        // on standard error give "a\n\n".
        collected.Output = buffers->Out + QLatin1Char('\n') + buffers->Err + QLatin1Char('\n');
        co_return collected;
    } catch (...) {
        const QString reason = ActionUi::ErrorMessageText(std::current_exception());
        co_return CollectedRunResult{-1, reason, reason};
    }
}

QFuture<void> SnapshotMaterializeHelper::DeleteDirectoryInBackground(QString folder) {
    try {
        // The worker gets its own copy of folder, and the coroutine keeps one for the fallback
        // below.
        auto removing = RunInBackground([folder] { TryDeleteDirectoryBestEffort(folder); });
        co_await removing;
    } catch (...) {
        // No worker thread (the removal itself throws nothing): the folder goes here, at once.
        TryDeleteDirectoryBestEffort(folder);
    }
}

} // namespace kavel::gui
