/*
 * Merges the given seams one by one, so a null pointer cannot displace the dialogs that OwnerOf
 * dereferences.
 */
#include "gui/Actions/CommandAction.h"

namespace kavel::gui {

void ActionBase::UseSeams(const ActionSeams& seams) {
    if (seams.Dialogs) m_seams.Dialogs = seams.Dialogs;
    if (seams.Picker) m_seams.Picker = seams.Picker;
    if (seams.Shell) m_seams.Shell = seams.Shell;
}

} // namespace kavel::gui
