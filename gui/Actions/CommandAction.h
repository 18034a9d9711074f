#pragma once
// The base of the workspace actions that run kavel: each keeps the command runner of the window
// that owns it, so one window's actions never run two commands at once.

#include <memory>

#include "core/Common/Errors.h"
#include "gui/Commands/ICommandService.h"

namespace kavel::gui {

class CommandAction {
public:
    explicit CommandAction(std::shared_ptr<ICommandService> commands) : m_commands(std::move(commands)) {
        if (!m_commands) throw ArgumentNullError("commands");
    }
    const std::shared_ptr<ICommandService>& Commands() const { return m_commands; }

private:
    std::shared_ptr<ICommandService> m_commands;
};

} // namespace kavel::gui
