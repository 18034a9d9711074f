#pragma once
// A window that hands the keyboard focus to one of its controls each time it is shown or becomes
// active again (for example when a message box over it has closed), once the event at hand has been
// handled. UI thread only.

#include <functional>

class QWidget;

namespace kavel::gui {

// From now on, each showing and each activation of window runs focus on the UI thread's next turn;
// the watcher lives as long as window.
void FocusOnEachActivation(QWidget* window, std::function<void()> focus);

} // namespace kavel::gui
