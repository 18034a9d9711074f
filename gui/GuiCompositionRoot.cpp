/*
 * Assembles the object graph behind each kind of window. A Create function takes the long-lived
 * services as raw pointers from the service factory, makes a new runner, hands that runner to the
 * actions that need one, and returns everything by value in a record. The main view and fuse
 * window share one starting set of services, while the activity and compare windows gather their
 * smaller sets directly. The window opener differs: it is built from an existing main view record,
 * so that record must be made first.
 */
#include "gui/GuiCompositionRoot.h"

#include "gui/Commands/CommandService.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/SnapshotNotesService.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Views/CompareExport/CompareExportCoordinator.h"
#include "gui/Views/Diff/DiffCoordinator.h"
#include "gui/Views/Interaction/SnapshotCompareLaunchers.h"
#include "gui/Views/TextDiff/TextDiffCoordinator.h"
#include "gui/WorkspaceWindowOpener.h"

namespace kavel::gui {

Ref<ICommandService> GuiCompositionRoot::CreateRunner() { return std::make_shared<CommandService>(kTailCapacity); }

namespace {

// What the main view and the fuse window both start from: the shared state, paths and manifest
// store, and a new index service, runner and notes service.
struct SnapshotWindowBasics {
    // Member initializers run in declaration order, and the index and notes services below are
    // built from paths and manifest. Those two must therefore stay above them.
    AppStateService* state = ServiceFactory::State();
    KavelGuiPathService* paths = ServiceFactory::Paths();
    IGuiManifestStore* manifest = ServiceFactory::ManifestStore();
    Ref<WorkspaceSnapshotIndexService> index = std::make_shared<WorkspaceSnapshotIndexService>(paths, manifest);
    // Made anew with each instance of this struct, so two compositions never share a runner.
    Ref<ICommandService> runner = GuiCompositionRoot::CreateRunner();
    Ref<SnapshotNotesService> notes = std::make_shared<SnapshotNotesService>(paths);
};

} // namespace

MainViewComposition GuiCompositionRoot::CreateMainViewComposition() {
    // Local to this call. The records copy its shared pointers, so the runner, index and notes
    // services live on after it goes out of scope.
    const SnapshotWindowBasics b;
    const Ref<ICommandService>& runner = b.runner;
    // Filled by position: the values must follow the field order of MainViewServices. The runner
    // stored here is the same object the actions below receive, so the view and its actions run
    // commands through one service.
    MainViewServices services{b.state, runner, b.paths, b.index, b.manifest, b.notes, ServiceFactory::AutosaveSettings()};
    // Also by position, in the field order of MainViewActions; a new action needs its field and
    // its entry at the same place. The open action is the one built without the runner.
    MainViewActions actions{
        std::make_shared<WorkspaceInitAction>(runner),
        std::make_shared<WorkspaceSaveAction>(runner),
        std::make_shared<WorkspaceAutosaveAction>(runner, b.index, b.paths, ServiceFactory::AutosaveLog()),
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

// Each call builds new index, runner, notes and action objects, so two fuse compositions compare
// unequal even though their state, paths and manifest pointers match.
FuseWindowComposition GuiCompositionRoot::CreateFuseWindowComposition() {
    const SnapshotWindowBasics b;
    const Ref<ICommandService>& runner = b.runner;
    // The services record has no runner field, so here the runner reaches the window's code only
    // through the actions.
    FuseWindowServices services{b.state, b.paths, b.index, b.manifest, b.notes};
    FuseWindowActions actions{
        std::make_shared<WorkspaceFuseAction>(runner),
        std::make_shared<WorkspaceOpenExtractedSnapshotItemAction>(runner),
        std::make_shared<WorkspaceRestorePathAction>(runner),
        std::make_shared<WorkspaceRestoreAction>(runner),
        std::make_shared<WorkspaceValidateAction>(runner),
    };
    return FuseWindowComposition{services, actions};
}

// Needs no snapshot index or notes, so it skips the shared basics and creates just a runner. The
// same paths pointer goes to both the services record and the action.
ActivityWindowComposition GuiCompositionRoot::CreateActivityWindowComposition() {
    KavelGuiPathService* paths = ServiceFactory::Paths();
    Ref<ICommandService> runner = CreateRunner();
    ActivityWindowServices services{paths, ServiceFactory::ActivityStore(), ServiceFactory::ActivitySettingsStore()};
    ActivityWindowActions actions{std::make_shared<WorkspaceActivityAction>(runner, paths)};
    return ActivityWindowComposition{services, actions};
}

SnapshotCompareWindowComposition GuiCompositionRoot::CreateSnapshotCompareWindowComposition() {
    // One runner serves the record's own Commands field and both actions.
    Ref<ICommandService> runner = CreateRunner();
    return SnapshotCompareWindowComposition{runner, std::make_shared<WorkspaceRestorePathAction>(runner),
                                            std::make_shared<WorkspaceOpenExtractedSnapshotItemAction>(runner)};
}

Ref<IWorkspaceWindowOpener> GuiCompositionRoot::CreateWindowOpener(Ref<IActionDialogs> dialogs,
                                                                    const MainViewServices& services) {
    // The opener takes over the dialogs reference but gets the main view's own index service and
    // runner, not new ones. The services record is read only during this call; its shared pointers
    // are copied out.
    return std::make_shared<WorkspaceWindowOpener>(
        std::move(dialogs),
        WindowOpenerServices{services.State, services.Paths, services.IndexService, services.Commands});
}

SnapshotCompareLaunchers GuiCompositionRoot::CreateCompareLaunchers() {
    // Positional again: the order must match the fields of SnapshotCompareLaunchers. Each call
    // makes three new coordinators.
    return {std::make_shared<DiffCoordinator>(),
            std::make_shared<TextDiffCoordinator>(),
            std::make_shared<CompareExportCoordinator>()};
}

} // namespace kavel::gui
