#pragma once
// The two checks of a stored snapshot: validate (kavel validate: content against the stored hashes,
// whole snapshot or chosen items) and verify (kavel verify: the whole snapshot). Neither asks first.

#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

#include "gui/Actions/CommandAction.h"

class QWidget;

namespace kavel::gui {

class WorkspaceValidateAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    // A blank path means the whole snapshot (with IsDirectory true).
    struct ValidateItem {
        QString RelativePath;
        bool IsDirectory = false;
        bool operator==(const ValidateItem&) const = default;
    };

    // The item comes before the selector; a blank selector validates "@0".
    QFuture<bool> TryValidateAsync(QWidget* control, QString workingFolder, QString space, QString relativePath,
                                   bool isDirectory, QString selector);
    QFuture<bool> TryValidateManyAsync(QWidget* control, QString workingFolder, QString space,
                                       QList<ValidateItem> items, QString selector);
    // Normalised, distinct items (one whole-snapshot item when any path is blank); throws
    // ArgumentError naming the first bad path.
    static QList<ValidateItem> NormalizeAndValidateItems(const QList<ValidateItem>& items);
    static QStringList BuildValidateArgList(const QString& space, const QString& selector,
                                            const QList<ValidateItem>& items);
};

class WorkspaceVerifyAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    QFuture<bool> TryVerifyAsync(QWidget* control, QString workingFolder, QString space, QString selector);
    static QStringList BuildVerifyArgList(const QString& space, const QString& selector);
};

} // namespace kavel::gui
