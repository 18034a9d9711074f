#pragma once
// Writes a generated note into a snapshot on the user's request: the primary snapshot receives the
// note, the secondary one is what it is compared with. Checks the workspace, the space and the two
// ids and the write mode, asks before a note is overwritten (also without an owner window), then
// runs 'kavel autonote' in a progress window and reports the result.

#include <QFuture>
#include <QString>
#include <QStringList>

#include "gui/Actions/CommandAction.h"

class QWidget;

namespace kavel::gui {

class WorkspaceAutonoteAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    // True when 'kavel autonote' exited with 0. Virtual so that views can be tested with a stand-in.
    virtual QFuture<bool> TryAutonoteAsync(QWidget* control, QString workingFolder, QString space, QString primaryId,
                                           QString secondaryId, QString writeMode, QString format);

    // "detail" when the trimmed text is "detail" in any letter case, else "standard".
    static QString NormalizeFormat(const QString& format);
    // "append", "replace" or "overwrite" when the text is exactly one of them in any letter case
    // (not trimmed); otherwise empty.
    static QString NormalizeWriteMode(const QString& writeMode);
    static QStringList BuildAutonoteArgList(const QString& space, const QString& primaryId, const QString& secondaryId,
                                            const QString& writeMode, const QString& format);
};

} // namespace kavel::gui
