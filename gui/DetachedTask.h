#pragma once
// Fire-and-forget work on the global thread pool. A failure nobody waits for is written to a crash
// report ("TaskScheduler.UnobservedTaskException") and the program goes on.

#include <functional>

namespace kavel::gui {

void RunDetached(std::function<void()> work);

} // namespace kavel::gui
