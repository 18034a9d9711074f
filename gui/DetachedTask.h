#pragma once
// Fire-and-forget work on the desktop's worker threads (on the caller's thread when none can be
// had). A failure nobody waits for is written to a crash report
// ("TaskScheduler.UnobservedTaskException") and the program goes on. Also the watch over an event
// handler's future whose failure nobody awaits.

#include <QFuture>
#include <QString>
#include <exception>
#include <functional>

class QWidget;

namespace kavel::gui {

void RunDetached(std::function<void()> work);

// Lets work run on; a failure that escapes it is raised again on the UI thread, as from an event
// handler, where the application's crash report takes it. UI thread.
void RaiseFailureWhenDone(QFuture<void> work);

// Tells the user that work could not start for want of a thread: a message box (not modal, the
// window stays usable) titled "Could not start a worker thread" whose message is the refusal
// (error) and whose details say what was not done (notDone). UI thread.
void ShowThreadStartRefusal(QWidget* owner, const QString& notDone, std::exception_ptr error);

} // namespace kavel::gui
