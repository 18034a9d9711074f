#include "gui/Views/Interaction/SnapshotCompareLaunchers.h"

#include <QWidget>

#include "gui/Views/CompareExport/CompareExportCoordinator.h"
#include "gui/Views/Diff/DiffCoordinator.h"
#include "gui/Views/TextDiff/TextDiffCoordinator.h"

namespace kavel::gui {

QFuture<void> ISnapshotCompareLauncher::ShowMessageAsync(QWidget* owner, const std::optional<QString>& title,
                                                         const std::optional<QString>& message,
                                                         const std::optional<QString>& details,
                                                         MessageWindowIcon icon) {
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
    options.Title = title.value_or(QStringLiteral("Message"));
    options.Message = message.value_or(QString());
    options.Details = details;
    options.Buttons = MessageWindowButtons::OK;
    options.Icon = icon;
    options.DefaultResult = MessageWindowResult::OK;
    return options;
}

SnapshotCompareLaunchers SnapshotCompareLaunchers::CreateDefault() {
    return {std::make_shared<DiffCoordinator>(),
            std::make_shared<TextDiffCoordinator>(),
            std::make_shared<CompareExportCoordinator>()};
}

} // namespace kavel::gui
