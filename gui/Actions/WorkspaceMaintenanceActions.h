#pragma once
// Deleting one snapshot (kavel delete, after a confirmation) and collecting unreferenced store data
// (kavel gc --vacuum, asked for by the clean-up window itself).

#include <QFuture>
#include <QString>
#include <QStringList>

#include "gui/Actions/CommandAction.h"

class QWidget;

namespace kavel::gui {

class WorkspaceDeleteAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    // Never falls back to "@0": a blank selector is refused.
    QFuture<bool> TryDeleteAsync(QWidget* control, QString workingFolder, QString space, QString selector);
    static QStringList BuildDeleteArgList(const QString& space, const QString& selector);
    static QString BuildConfirmDetails(const QString& workingFolder, const QString& space, const QString& selector);
};

class WorkspaceGcAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    QFuture<bool> TryGcAsync(QWidget* control, QString workingFolder);
    static QStringList BuildGcArgList() { return {QStringLiteral("gc"), QStringLiteral("--vacuum")}; }
};

} // namespace kavel::gui
