// The main view's Notes and Files tabs: their presenters over the named controls of the detail
// tabs.
#include "gui/GuiCompositionRoot.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "gui/Views/Interaction/MainViewCommands.h"
#include "gui/Views/Interaction/NotesPresenter.h"
#include "gui/Views/Main/FilesTabDelegates.h"
#include "gui/Views/Main/MainView.h"
#include "ui_MainView.h"

namespace kavel::gui {

// Needs m_commands to exist, since the Files presenter takes its comparison launchers from there,
// and has to run before SubscribeFilesRequests dereferences m_files. The view owns both
// presenters; the controls they work on stay with the layout.
void MainView::CreateDetailPresenters() {
    Ui::MainView& ui = *m_ui;
    const MainViewServices& services = m_composition->Services;
    m_notes = std::make_unique<NotesPresenter>(ui.NotesText, services.SnapshotNotes.get(), services.Paths);
    ApplyFilesTabItemDelegates(ui.FilesTree, ui.FilesList);
    // The tab widget and the tab page are passed along with the tree, search box, list and status
    // controls.
    m_files = std::make_unique<FilesTabPresenter>(ui.DetailTabs, ui.FilesTab, ui.FilesTree, ui.FilesSearchBox,
                                                  ui.FilesList, ui.FilesStatus, ui.FilesListStatus,
                                                  services.ManifestStore, services.Paths,
                                                  m_commands->CompareLaunchers());
}

} // namespace kavel::gui
