#pragma once
// Fuses two snapshots into a new snapshot of an output space (kavel fuse): LEFT and RIGHT, each
// resolved in its own space, merged with LEFT winning where both have an entry. No confirmation.

#include <QFuture>
#include <QString>
#include <QStringList>

#include "gui/Actions/CommandAction.h"

class QWidget;

namespace kavel::gui {

class WorkspaceFuseAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    // True only when kavel fuse exited with 0. Every text but the working folder is trimmed; the
    // output space and both selectors are required, and the selectors must differ.
    virtual QFuture<bool> TryFuseAsync(QWidget* control, QString workingFolder, QString outputSpace,
                                       QString leftSelector, QString rightSelector, QString leftSpace,
                                       QString rightSpace, QString message);
    // "-l" and "-r" only for a space that is given and not the output space (ignoring case).
    static QStringList BuildFuseArgList(const QString& leftSelector, const QString& rightSelector,
                                        const QString& leftSpace, const QString& rightSpace,
                                        const QString& outputSpace, const QString& message);
};

} // namespace kavel::gui
