#pragma once
// Fire-and-forget work on the global thread pool. A failure nobody waits for is written to a crash
// report ("TaskScheduler.UnobservedTaskException") and the program goes on. Also the watch over an
// event handler's future whose failure nobody awaits.

#include <QFuture>
#include <functional>

namespace kavel::gui {

void RunDetached(std::function<void()> work);

// Lets work run on; a failure that escapes it is raised again on the UI thread, as from an event
// handler, where the application's crash report takes it. UI thread.
void RaiseFailureWhenDone(QFuture<void> work);

} // namespace kavel::gui
