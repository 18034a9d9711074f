#pragma once
// The autosave pipeline: the index tells the latest snapshot before and after a run, the log
// records each run.

#include <memory>

#include "gui/Actions/CommandAction.h"

namespace kavel::gui {

class WorkspaceSnapshotIndexService;
class KavelGuiPathService;
class AutosaveLogService;

class WorkspaceAutosaveAction : public CommandAction {
public:
    WorkspaceAutosaveAction(std::shared_ptr<ICommandService> commands,
                            std::shared_ptr<WorkspaceSnapshotIndexService> index, const KavelGuiPathService* paths,
                            AutosaveLogService* log)
        : CommandAction(std::move(commands)), m_index(std::move(index)), m_paths(paths), m_log(log) {
        if (!m_index) throw ArgumentNullError("index");
        if (m_paths == nullptr) throw ArgumentNullError("paths");
        if (m_log == nullptr) throw ArgumentNullError("log");
    }
    const std::shared_ptr<WorkspaceSnapshotIndexService>& Index() const { return m_index; }
    const KavelGuiPathService* Paths() const { return m_paths; }
    AutosaveLogService* Log() const { return m_log; }

private:
    std::shared_ptr<WorkspaceSnapshotIndexService> m_index;
    const KavelGuiPathService* m_paths;
    AutosaveLogService* m_log;
};

} // namespace kavel::gui
