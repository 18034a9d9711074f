/*
 * Shows an Info message over the owner's top-level window, titled by the kind of comparison asked
 * for, and completes once it has been answered; the request, section and path are not read.
 */
#include "gui/Views/DiffCompareLauncher.h"

#include <QWidget>

#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/MessageWindow.h"

namespace kavel::gui {

QFuture<void> DiffCompareLauncher::OpenCoreAsync(QWidget* owner, DiffResultWindowRequest, DiffPathSection, QString,
                                                 bool textDiff) {
    // Without an owner nothing is shown and the future completes at once.
    if (owner == nullptr) co_return;
    const QString title = textDiff ? QStringLiteral("Compare Text") : QStringLiteral("Compare Export");
    MessageWindowOptions options;
    options.Title = title;
    options.Message = title + QStringLiteral(" is not available yet.");
    options.Icon = MessageWindowIcon::Info;
    auto* box = new MessageWindow();
    auto answer = box->ShowInternalAsync(owner->window(), options);
    co_await answer;
}

} // namespace kavel::gui
