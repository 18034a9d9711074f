#pragma once
// The base of the workspace actions: the seams through which they show windows, pick files and open
// paths (the real ones unless a test gives its own), and for the actions that run kavel the command
// runner of the window that owns them, so one window's actions never run two commands at once.

#include <QPointer>
#include <QString>
#include <memory>

#include "core/Common/Base/Errors.h"
#include "gui/Actions/ActionSeams.h"
#include "gui/Commands/ICommandService.h"

class QWidget;

namespace kavel::gui {

class ActionBase {
public:
    ActionBase() : m_seams(ActionSeams::Default()) {}
    virtual ~ActionBase() = default;

    const ActionSeams& Seams() const { return m_seams; }
    // Replaces the seams; a seam left empty keeps the current one.
    void UseSeams(const ActionSeams& seams);

protected:
    const std::shared_ptr<IActionDialogs>& Dialogs() const { return m_seams.Dialogs; }
    QPointer<QWidget> OwnerOf(QWidget* control) const { return m_seams.Dialogs->GetOwnerWindow(control); }

private:
    ActionSeams m_seams;
};

class CommandAction : public ActionBase {
public:
    explicit CommandAction(std::shared_ptr<ICommandService> commands) : m_commands(std::move(commands)) {
        if (!m_commands) throw ArgumentNullError("commands");
    }
    const std::shared_ptr<ICommandService>& Commands() const { return m_commands; }

private:
    std::shared_ptr<ICommandService> m_commands;
};

} // namespace kavel::gui
