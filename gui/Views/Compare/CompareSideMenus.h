#pragma once
// The side context menus of the text diff and compare export windows: on each side card a menu
// with "Restore this side to workspace..." and "Extract this side...", whose clicks start the
// window's side action for that side. UI thread.

#include <functional>
#include <utility>

class QMenu;
class QWidget;

namespace kavel::gui {

class CompareSideMenus {
public:
    CompareSideMenus() = delete;

    // The left menu (object name "SnapshotSideMenu") on leftCard and the right one
    // ("TargetSideMenu") on rightCard, both owned by owner; act(isLeft, restore) on a click.
    static std::pair<QMenu*, QMenu*> Create(QWidget* owner, QWidget* leftCard, QWidget* rightCard,
                                            std::function<void(bool isLeft, bool restore)> act);
    // Enables or disables every item of menu (none: nothing).
    static void SetEnabled(QMenu* menu, bool enabled);
};

} // namespace kavel::gui
