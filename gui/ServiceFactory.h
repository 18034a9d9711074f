#pragma once
// The process-wide services of the desktop program, each created the first time it is asked for and
// kept for the life of the process. UI thread only (check, create, store without a lock).

namespace kavel::gui {

class AppStateService;
class KavelGuiPathService;
class IGuiManifestStore;
class IGuiRepairStore;
class IGuiActivityStore;
class IGuiActivitySettingsStore;
class AutosaveGuiSettingsService;
class AutosaveLogService;

class ServiceFactory {
public:
    static AppStateService* State();
    static KavelGuiPathService* Paths();
    static IGuiManifestStore* ManifestStore();
    static IGuiRepairStore* RepairStore();
    static IGuiActivityStore* ActivityStore();
    static IGuiActivitySettingsStore* ActivitySettingsStore();
    static AutosaveGuiSettingsService* AutosaveSettings();
    static AutosaveLogService* AutosaveLog();
};

} // namespace kavel::gui
