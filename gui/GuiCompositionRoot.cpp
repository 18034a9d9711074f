#include "gui/GuiCompositionRoot.h"

#include "gui/Commands/CommandService.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/SnapshotNotesService.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"

namespace kavel::gui {

Ref<ICommandService> GuiCompositionRoot::CreateRunner() { return std::make_shared<CommandService>(kTailCapacity); }

MainViewComposition GuiCompositionRoot::CreateMainViewComposition() {
    AppStateService* state = ServiceFactory::State();
    KavelGuiPathService* paths = ServiceFactory::Paths();
    IGuiManifestStore* manifest = ServiceFactory::ManifestStore();
    auto index = std::make_shared<WorkspaceSnapshotIndexService>(paths, manifest);
    Ref<ICommandService> runner = CreateRunner();
    auto notes = std::make_shared<SnapshotNotesService>(paths);
    MainViewServices services{state, runner, paths, index, manifest, notes, ServiceFactory::AutosaveSettings()};
    MainViewActions actions{
        std::make_shared<WorkspaceInitAction>(runner),
        std::make_shared<WorkspaceSaveAction>(runner),
        std::make_shared<WorkspaceAutosaveAction>(runner, index, paths, ServiceFactory::AutosaveLog()),
        std::make_shared<WorkspaceAutonoteAction>(runner),
        std::make_shared<WorkspaceExtractOutputAction>(runner),
        std::make_shared<WorkspaceFuseAction>(runner),
        std::make_shared<WorkspaceRepairAction>(runner),
        std::make_shared<WorkspaceVerifyAction>(runner),
        std::make_shared<WorkspaceValidateAction>(runner),
        std::make_shared<WorkspaceEditSpaceAction>(runner),
        std::make_shared<WorkspaceDiffAction>(runner),
        std::make_shared<WorkspaceRestoreAction>(runner),
        std::make_shared<WorkspaceRestorePathAction>(runner),
        std::make_shared<WorkspaceDeleteAction>(runner),
        std::make_shared<WorkspaceConfigAction>(runner),
        std::make_shared<WorkspaceGcAction>(runner),
        std::make_shared<WorkspaceOpenAction>(),
        std::make_shared<WorkspaceOpenExtractedSnapshotItemAction>(runner),
    };
    return MainViewComposition{services, actions};
}

FuseWindowComposition GuiCompositionRoot::CreateFuseWindowComposition() {
    AppStateService* state = ServiceFactory::State();
    KavelGuiPathService* paths = ServiceFactory::Paths();
    IGuiManifestStore* manifest = ServiceFactory::ManifestStore();
    auto index = std::make_shared<WorkspaceSnapshotIndexService>(paths, manifest);
    Ref<ICommandService> runner = CreateRunner();
    auto notes = std::make_shared<SnapshotNotesService>(paths);
    FuseWindowServices services{state, paths, index, manifest, notes};
    FuseWindowActions actions{
        std::make_shared<WorkspaceFuseAction>(runner),
        std::make_shared<WorkspaceOpenExtractedSnapshotItemAction>(runner),
        std::make_shared<WorkspaceRestorePathAction>(runner),
        std::make_shared<WorkspaceRestoreAction>(runner),
        std::make_shared<WorkspaceValidateAction>(runner),
    };
    return FuseWindowComposition{services, actions};
}

ActivityWindowComposition GuiCompositionRoot::CreateActivityWindowComposition() {
    KavelGuiPathService* paths = ServiceFactory::Paths();
    Ref<ICommandService> runner = CreateRunner();
    ActivityWindowServices services{paths, ServiceFactory::ActivityStore(), ServiceFactory::ActivitySettingsStore()};
    ActivityWindowActions actions{std::make_shared<WorkspaceActivityAction>(runner, paths)};
    return ActivityWindowComposition{services, actions};
}

SnapshotCompareWindowComposition GuiCompositionRoot::CreateSnapshotCompareWindowComposition() {
    Ref<ICommandService> runner = CreateRunner();
    return SnapshotCompareWindowComposition{runner, std::make_shared<WorkspaceRestorePathAction>(runner),
                                            std::make_shared<WorkspaceOpenExtractedSnapshotItemAction>(runner)};
}

} // namespace kavel::gui
