#pragma once
// The desktop program's wiring: for each kind of window that runs kavel, a record of the services
// and workspace actions it uses. Shared services come from ServiceFactory; each composition has its
// own command runner (tail capacity 2000) over which all its actions run, and its own index and
// notes services. Records are immutable values; two records are equal when they hold the same
// objects. Creating one starts no work, opens no file and runs no command. The root also builds
// the window opener and the compare launchers that the main view's controllers reach the windows
// through, so that those controllers never name a window.

#include <memory>

#include "gui/Actions/WorkspaceActions.h"
#include "gui/Actions/WorkspaceActivityAction.h"
#include "gui/Actions/WorkspaceAutosaveAction.h"
#include "gui/Actions/WorkspaceOpenAction.h"

namespace kavel::gui {

class AppStateService;
class IActionDialogs;
class IWorkspaceWindowOpener;
class KavelGuiPathService;
struct SnapshotCompareLaunchers;
class WorkspaceSnapshotIndexService;
class IGuiManifestStore;
class IGuiActivityStore;
class IGuiActivitySettingsStore;
class SnapshotNotesService;
class AutosaveGuiSettingsService;

template <typename T>
using Ref = std::shared_ptr<T>;

struct MainViewServices {
    AppStateService* State;
    Ref<ICommandService> Commands;
    KavelGuiPathService* Paths;
    Ref<WorkspaceSnapshotIndexService> IndexService;
    IGuiManifestStore* ManifestStore;
    Ref<SnapshotNotesService> SnapshotNotes;
    AutosaveGuiSettingsService* AutosaveSettings;
    bool operator==(const MainViewServices&) const = default;
};

struct MainViewActions {
    Ref<WorkspaceInitAction> WorkspaceInit;
    Ref<WorkspaceSaveAction> WorkspaceSave;
    Ref<WorkspaceAutosaveAction> WorkspaceAutosave;
    Ref<WorkspaceAutonoteAction> WorkspaceAutonote;
    Ref<WorkspaceExtractOutputAction> WorkspaceExtract;
    Ref<WorkspaceFuseAction> WorkspaceFuse;
    Ref<WorkspaceRepairAction> WorkspaceRepair;
    Ref<WorkspaceVerifyAction> WorkspaceVerify;
    Ref<WorkspaceValidateAction> WorkspaceValidate;
    Ref<WorkspaceEditSpaceAction> WorkspaceEditSpace;
    Ref<WorkspaceDiffAction> WorkspaceDiff;
    Ref<WorkspaceRestoreAction> WorkspaceRestore;
    Ref<WorkspaceRestorePathAction> WorkspaceRestorePath;
    Ref<WorkspaceDeleteAction> WorkspaceDelete;
    Ref<WorkspaceConfigAction> WorkspaceConfig;
    Ref<WorkspaceGcAction> WorkspaceGc;
    Ref<WorkspaceOpenAction> WorkspaceOpen;
    Ref<WorkspaceOpenExtractedSnapshotItemAction> WorkspaceOpenExtracted;
    bool operator==(const MainViewActions&) const = default;
};

struct MainViewComposition {
    MainViewServices Services;
    MainViewActions Actions;
    bool operator==(const MainViewComposition&) const = default;
};

struct FuseWindowServices {
    AppStateService* State;
    KavelGuiPathService* Paths;
    Ref<WorkspaceSnapshotIndexService> IndexService;
    IGuiManifestStore* ManifestStore;
    Ref<SnapshotNotesService> SnapshotNotes;
    bool operator==(const FuseWindowServices&) const = default;
};

struct FuseWindowActions {
    Ref<WorkspaceFuseAction> WorkspaceFuse;
    Ref<WorkspaceOpenExtractedSnapshotItemAction> WorkspaceOpenExtracted;
    Ref<WorkspaceRestorePathAction> WorkspaceRestorePath;
    Ref<WorkspaceRestoreAction> WorkspaceRestore;
    Ref<WorkspaceValidateAction> WorkspaceValidate;
    bool operator==(const FuseWindowActions&) const = default;
};

struct FuseWindowComposition {
    FuseWindowServices Services;
    FuseWindowActions Actions;
    bool operator==(const FuseWindowComposition&) const = default;
};

struct ActivityWindowServices {
    KavelGuiPathService* Paths;
    IGuiActivityStore* ActivityStore;
    IGuiActivitySettingsStore* ActivitySettingsStore;
    bool operator==(const ActivityWindowServices&) const = default;
};

struct ActivityWindowActions {
    Ref<WorkspaceActivityAction> WorkspaceActivity;
    bool operator==(const ActivityWindowActions&) const = default;
};

struct ActivityWindowComposition {
    ActivityWindowServices Services;
    ActivityWindowActions Actions;
    bool operator==(const ActivityWindowComposition&) const = default;
};

struct SnapshotCompareWindowComposition {
    Ref<ICommandService> Commands;
    Ref<WorkspaceRestorePathAction> WorkspaceRestorePath;
    Ref<WorkspaceOpenExtractedSnapshotItemAction> WorkspaceOpenExtracted;
    bool operator==(const SnapshotCompareWindowComposition&) const = default;
};

// Built by the diff window itself over a runner of its own.
struct DiffWindowComposition {
    Ref<ICommandService> Commands;
    bool operator==(const DiffWindowComposition&) const = default;
};

class GuiCompositionRoot {
public:
    static constexpr int kTailCapacity = 2000;

    static MainViewComposition CreateMainViewComposition();
    static FuseWindowComposition CreateFuseWindowComposition();
    static ActivityWindowComposition CreateActivityWindowComposition();
    static SnapshotCompareWindowComposition CreateSnapshotCompareWindowComposition();
    // A new command runner with the compositions' tail capacity.
    static Ref<ICommandService> CreateRunner();
    // The windows the main view's commands open: WorkspaceWindowOpener over dialogs and the main
    // view's state, paths, index service and runner.
    static Ref<IWorkspaceWindowOpener> CreateWindowOpener(Ref<IActionDialogs> dialogs,
                                                          const MainViewServices& services);
    // The Files tab's comparison windows: DiffCoordinator, TextDiffCoordinator and
    // CompareExportCoordinator.
    static SnapshotCompareLaunchers CreateCompareLaunchers();
};

} // namespace kavel::gui
