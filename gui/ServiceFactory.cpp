/*
 * Hands out the desktop's process-wide services, each built when first asked for and then returned
 * as the same pointer. Every getter goes through one helper with its own slot and a function that
 * makes the object. The stores and the autosave settings are built over the path service, so
 * asking for one of them first creates that service too. Callers borrow the pointers and must not
 * delete them.
 */
#include "gui/ServiceFactory.h"

#include "gui/Services/AppStateService.h"
#include "gui/Services/AutosaveGuiSettings.h"
#include "gui/Services/AutosaveLogService.h"
#include "gui/Services/GuiActivityStore.h"
#include "gui/Services/GuiManifestStore.h"
#include "gui/Services/GuiRepairStore.h"
#include "gui/Services/KavelGuiPathService.h"

namespace kavel::gui {

namespace {

// Created on first use, never destroyed: the services outlive every window.
template <typename T, typename Make>
T* Lazy(T*& slot, Make make) {
    // The check and the assignment take no lock, so first calls for the same service must not
    // overlap on two threads. If make throws, the slot stays null and the next call tries again.
    if (slot == nullptr) slot = make();
    return slot;
}

// These slots are null before any constructor of a global object runs, so a getter called that
// early still finds a valid empty slot.
AppStateService* g_state = nullptr;
KavelGuiPathService* g_paths = nullptr;
IGuiManifestStore* g_manifestStore = nullptr;
IGuiRepairStore* g_repairStore = nullptr;
IGuiActivityStore* g_activityStore = nullptr;
IGuiActivitySettingsStore* g_activitySettingsStore = nullptr;
AutosaveGuiSettingsService* g_autosaveSettings = nullptr;
AutosaveLogService* g_autosaveLog = nullptr;

} // namespace

AppStateService* ServiceFactory::State() {
    return Lazy(g_state, [] { return new AppStateService(); });
}

KavelGuiPathService* ServiceFactory::Paths() {
    return Lazy(g_paths, [] { return new KavelGuiPathService(); });
}

IGuiManifestStore* ServiceFactory::ManifestStore() {
    // Paths() runs inside the maker, so it is called only when the store is really built. It fills
    // a different slot, so the nested Lazy call does not disturb this one.
    return Lazy(g_manifestStore, []() -> IGuiManifestStore* { return new SqliteGuiManifestStore(Paths()); });
}

IGuiRepairStore* ServiceFactory::RepairStore() {
    return Lazy(g_repairStore, []() -> IGuiRepairStore* { return new SqliteGuiRepairStore(Paths()); });
}

IGuiActivityStore* ServiceFactory::ActivityStore() {
    return Lazy(g_activityStore, []() -> IGuiActivityStore* { return new SqliteGuiActivityStore(Paths()); });
}

IGuiActivitySettingsStore* ServiceFactory::ActivitySettingsStore() {
    return Lazy(g_activitySettingsStore,
                []() -> IGuiActivitySettingsStore* { return new GuiActivitySettingsStore(Paths()); });
}

AutosaveGuiSettingsService* ServiceFactory::AutosaveSettings() {
    return Lazy(g_autosaveSettings, [] { return new AutosaveGuiSettingsService(Paths()); });
}

AutosaveLogService* ServiceFactory::AutosaveLog() {
    return Lazy(g_autosaveLog, [] { return new AutosaveLogService(); });
}

} // namespace kavel::gui
