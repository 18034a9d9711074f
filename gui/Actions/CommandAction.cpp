#include "gui/Actions/CommandAction.h"

#include "gui/Actions/ActionUi.h"
#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

void ActionBase::UseSeams(const ActionSeams& seams) {
    if (seams.Dialogs) m_seams.Dialogs = seams.Dialogs;
    if (seams.Picker) m_seams.Picker = seams.Picker;
    if (seams.Shell) m_seams.Shell = seams.Shell;
}

QFuture<bool> ActionBase::NotAvailableYetAsync(QWidget* control, QString title) const {
    const std::shared_ptr<IActionDialogs> dialogs = Dialogs();
    auto pending1 = ActionUi::ShowMessageAsync(dialogs, dialogs->GetOwnerWindow(control), title,
                                        title + QStringLiteral(" is not available yet."),
                                        QStringLiteral("This operation is not part of this build of Kavel."),
                                        MessageWindowIcon::Info);
    co_await pending1;
    co_return false;
}

} // namespace kavel::gui
