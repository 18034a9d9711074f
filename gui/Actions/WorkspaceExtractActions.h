#pragma once
// Copies snapshot content out of the store into an empty folder that the user picks (kavel extract)
// and then opens that folder in the file manager: a whole snapshot (WorkspaceExtractOutputAction)
// or chosen files and folders of one (WorkspaceOpenExtractedSnapshotItemAction). Both share the
// output-folder step (picker and checks) and the success step (open the folder, report it).

#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

#include "gui/Actions/CommandAction.h"

class QWidget;

namespace kavel::gui {

class WorkspaceExtractOutputAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    // True when kavel extract exited with 0, also when the folder could not be opened afterwards.
    // The working folder is used as given; a blank selector extracts "@0".
    virtual QFuture<bool> TryExtractAsync(QWidget* control, QString workingFolder, QString space, QString selector);

    static QStringList BuildExtractArgList(const QString& space, const QString& outputFolder, const QString& selector);
    // True when path is directory itself or lies below it: both made absolute, trailing '/' removed,
    // compared ignoring case ("x/.kavel2" is not below "x/.kavel"). Blank texts give false.
    static bool IsUnderDirectory(const QString& path, const QString& directory);
    // Asks the shell to open folder: (empty, true) when asked, (the error's message, false) when it failed.
    static std::pair<QString, bool> TryOpenOutputFolder(IShellOpener& shell, const QString& folder);
};

class WorkspaceOpenExtractedSnapshotItemAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    struct ExtractItem {
        QString RelativePath;  // '/' or '\' separated; empty: the snapshot root
        bool IsDirectory = false;
        bool operator==(const ExtractItem&) const = default;
    };

    QFuture<bool> TryExtractAndOpenAsync(QWidget* control, QString workingFolder, QString space, QString selector,
                                         QString relativePath, bool isDirectory);
    // False at once, showing nothing, for an empty list. Items that cannot be handed to kavel are
    // dropped; when that leaves nothing (and no item is the root) the call ends with "Invalid selection".
    virtual QFuture<bool> TryExtractAndOpenManyAsync(QWidget* control, QString workingFolder, QString space,
                                                     QString selector, QList<ExtractItem> items);

    // The items as kavel takes them, the first of equal ones kept (case matters); wholeSnapshot is
    // set (and the list empty) when any item is the snapshot root.
    static QList<ExtractItem> NormalizeAndDedup(const QList<ExtractItem>& items, bool& wholeSnapshot);
    // "--space" always; then one "--dir" or "--file" per item unless wholeSnapshot.
    static QStringList BuildExtractArgList(const QString& space, const QString& outputFolder, const QString& selector,
                                           const QList<ExtractItem>& items, bool wholeSnapshot);
    // "@N" stays; "@" before an id or id prefix is dropped.
    static QString NormalizeSnapshotSelectorForCli(const QString& selector);
    // Leading slashes removed; nothing else changes (a name may begin or end with spaces or hold '\').
    static QString NormalizeRelPathForCli(const QString& path);
    static QString EnsureDirPrefix(const QString& path);
    // False for a blank or rooted path, one holding ':' or a "." or ".." segment.
    static bool IsSafeRelPath(const QString& path);
};

} // namespace kavel::gui
