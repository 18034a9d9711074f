/*
 * Shows a message over the owner's top-level window, passing the texts through MessageOptions and
 * turning the window's result future into one that only signals completion.
 */
#include "gui/Views/Interaction/SnapshotCompareLaunchers.h"

#include <QWidget>


namespace kavel::gui {

QFuture<void> ISnapshotCompareLauncher::ShowMessageAsync(QWidget* owner, const std::optional<QString>& title,
                                                         const std::optional<QString>& message,
                                                         const std::optional<QString>& details,
                                                         MessageWindowIcon icon) {
    // A finished future lets the caller wait or chain in the same way as when a window was shown.
    if (!owner) return QtFuture::makeReadyFuture();
    auto* window = new MessageWindow();
    return window->ShowInternalAsync(owner->window(), MessageOptions(title, message, details, icon))
        .then([](MessageWindowResult) {});
}

MessageWindowOptions ISnapshotCompareLauncher::MessageOptions(const std::optional<QString>& title,
                                                              const std::optional<QString>& message,
                                                              const std::optional<QString>& details,
                                                              MessageWindowIcon icon) {
    MessageWindowOptions options;
    // Only a missing title gets the default; a title that is present but empty stays empty.
    // Missing details are passed on as missing.
    options.Title = title.value_or(QStringLiteral("Message"));
    options.Message = message.value_or(QString());
    options.Details = details;
    options.Buttons = MessageWindowButtons::OK;
    options.Icon = icon;
    options.DefaultResult = MessageWindowResult::OK;
    return options;
}

} // namespace kavel::gui
