/*
 * Keeps failures from vanishing when no caller waits for the work. One helper catches them around
 * a detached job, another watches a future and throws its failure again from the event loop, and
 * the third shows a refused thread start to the user.
 */
#include "gui/DetachedTask.h"

#include <QFutureWatcher>
#include <QTimer>

#include "core/Common/Base/Errors.h"
#include "gui/Program.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Views/Widgets/MessageWindow.h"

namespace kavel::gui {

void RunDetached(std::function<void()> work) {
    auto guarded = [work = std::move(work)] {
        try {
            work();
        } catch (...) {
            Program::ReportUnobservedTaskException(std::current_exception());
        }
    };
    try {
        // Passed as a copyable lvalue, not moved, so that the catch below still has the work to
        // run.
        StartBackground(guarded);
    } catch (const ThreadStartError&) {
        guarded();  // no worker thread to be had: the work runs where it was asked for
    }
}

void ShowThreadStartRefusal(QWidget* owner, const QString& notDone, std::exception_ptr error) {
    MessageWindowOptions options;
    options.Title = QStringLiteral("Could not start a worker thread");
    options.Message = QString::fromStdString(MessageOf(error));
    options.Details = notDone;
    options.Buttons = MessageWindowButtons::OK;
    options.Icon = MessageWindowIcon::Error;
    options.DefaultResult = MessageWindowResult::OK;
    auto* box = new MessageWindow();
    box->ShowInternalAsync(owner, options);
}

void RaiseFailureWhenDone(QFuture<void> work) {
    auto* watcher = new QFutureWatcher<void>();
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher] {
        watcher->deleteLater();
        try {
            // The future has already finished, so this does not block; it is called because it
            // throws the stored exception. The watcher is still alive here, since deleteLater acts
            // only once control is back in the event loop.
            watcher->future().waitForFinished();
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            QTimer::singleShot(0, [error] { std::rethrow_exception(error); });
        }
    });
    // Set after the connection is made, so that a future that finishes early cannot slip past the
    // handler.
    watcher->setFuture(work);
}

} // namespace kavel::gui
