#pragma once
// Opens the text diff window for one file of a snapshot against the same file in the working
// folder (the Files tab's "Compare Text"). It checks the request, extracts the snapshot's file with
// kavel extract into a fresh per-user "textdiffcache" folder on a runner of its own, shows the
// window with the extracted copy on the left and the working file on the right, and removes the
// folder when the window closes or the extraction fails. Refusals and failures are messages titled
// "Compare Text" over the owner's window (none without one). UI thread.

#include <QFuture>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "gui/Views/Interaction/SnapshotCompareLaunchers.h"
#include "gui/Views/TextDiff/TextDiffRequest.h"

class QWidget;

namespace kavel::gui {

class IActionDialogs;

class TextDiffCoordinator final : public ISnapshotCompareLauncher {
public:
    static constexpr int kRunnerTail = 8000;
    static constexpr int kBufferedItems = 100000;
    static constexpr int kMessageOutputCharacters = 8000;
    static constexpr int kDetailsOutputCharacters = 20000;

    // dialogs shows the messages and is handed to the windows it opens (none: the real ones).
    explicit TextDiffCoordinator(std::shared_ptr<IActionDialogs> dialogs = nullptr);

    // Ends when the window has been shown and, with an owner window, closed again; or when a
    // message has been shown. status (may be empty) sees "Extracting (snapshot -> cache)…" and then
    // "" for a launch that extracts, "" before every message.
    QFuture<void> CompareSnapshotVsWorkingCopyAsync(QWidget* owner, const QString& workspace, const QString& space,
                                                    const QString& snapshotId, const QString& relativePath,
                                                    bool isDirectory,
                                                    std::function<void(const QString&)> status) override;
    QFuture<void> ShowMessageAsync(QWidget* owner, const std::optional<QString>& title,
                                   const std::optional<QString>& message, const std::optional<QString>& details,
                                   MessageWindowIcon icon) override;
    // Shows the window for request, modal over owner's window (centred on it) until it closes, or as
    // an ordinary window (returning at once) without one. cacheFolder goes when the window closes.
    QFuture<void> ShowTextDiffWindowAsync(QWidget* owner, TextDiffRequest request, QString cacheFolder);

    // The working file of relativePath below root: '/' is the only separator, leading ones are
    // dropped, "." and ".." are resolved lexically (no link is followed) and the result must be the
    // root or lie below it, compared byte for byte. None for a blank root or a path outside it.
    static std::optional<QString> TryResolveWorkspaceFilePathSafe(const QString& root, const QString& relativePath);
    static QString NormalizeRelPathForCli(const QString& relativePath);
    static QString TruncateMiddle(const QString& text, int max);

private:
    std::shared_ptr<IActionDialogs> m_dialogs;
};

} // namespace kavel::gui
