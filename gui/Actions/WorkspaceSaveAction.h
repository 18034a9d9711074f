#pragma once
// Saves the working folder as a new snapshot (kavel save): whole, or scoped to chosen files and
// folders on top of a base snapshot, where chosen items that no longer exist are recorded as
// deletions after the user has confirmed it.

#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

#include "gui/Actions/CommandAction.h"

class QWidget;

namespace kavel::gui {

class WorkspaceSaveAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    struct ScopedPath {
        QString RelativePath;
        bool IsDirectory = false;
        bool operator==(const ScopedPath&) const = default;
    };

    static constexpr int kMaxMissingLines = 120;

    QFuture<bool> TrySaveAsync(QWidget* control, QString workingFolder, QString space, bool fullScan);
    QFuture<bool> TrySaveScopedAsync(QWidget* control, QString workingFolder, QString space, QString baseSnapshot,
                                     QList<ScopedPath> items, bool fullScan);

    // Normalised, distinct items in the caller's order; throws ArgumentError naming the first bad one.
    static QList<ScopedPath> NormalizeAndValidateScopedPaths(const QList<ScopedPath>& items);
    static QString BuildConfirmDetails(const QString& workingFolder, const QString& space, const QString& baseSnapshot,
                                       const QList<ScopedPath>& items, const QList<ScopedPath>& missing);
    static QStringList BuildSaveArgList(const QString& space, bool fullScan);
    static QStringList BuildSaveScopedArgList(const QString& space, const QString& baseSnapshot,
                                              const QList<ScopedPath>& items, bool fullScan);
    // The items of items that are not in the working folder as their kind.
    static QList<ScopedPath> FindMissing(const QString& workingFolder, const QList<ScopedPath>& items);
};

} // namespace kavel::gui
