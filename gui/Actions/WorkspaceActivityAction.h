#pragma once
// The activity-log action (kavel activity) of the activity window.

#include "gui/Actions/CommandAction.h"

namespace kavel::gui {

class KavelGuiPathService;

class WorkspaceActivityAction : public CommandAction {
public:
    WorkspaceActivityAction(std::shared_ptr<ICommandService> commands, const KavelGuiPathService* paths)
        : CommandAction(std::move(commands)), m_paths(paths) {
        if (m_paths == nullptr) throw ArgumentNullError("paths");
    }
    const KavelGuiPathService* Paths() const { return m_paths; }

private:
    const KavelGuiPathService* m_paths;
};

} // namespace kavel::gui
