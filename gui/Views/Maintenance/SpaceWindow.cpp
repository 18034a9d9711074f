/*
 * Runs the commands of the space dialog one at a time and brings its list up to date after them. A
 * command handler copies its inputs and passes a callable to RunOperationAsync, which holds the
 * running flag, awaits the result and, after a success, empties the input box and awaits
 * ReloadSpacesAsync. Reloads may overlap, so a generation counter lets only the newest fill the
 * model. The window can go away during an await, so the coroutines check a QPointer before they
 * touch its members again.
 */
#include "gui/Views/Maintenance/SpaceWindow.h"

#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <functional>

#include "gui/Actions/ActionUi.h"
#include "gui/Actions/WorkspaceEditSpaceAction.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Views/Widgets/WindowFocus.h"
#include "ui_SpaceWindow.h"

namespace kavel::gui {

// ---- window

SpaceWindow::SpaceWindow(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::SpaceWindow>()) {
    InitializeComponent();
}

SpaceWindow::SpaceWindow(std::optional<QString> workspacePath, std::shared_ptr<WorkspaceEditSpaceAction> editSpace,
                         QWidget* parent)
    : SpaceWindow(parent) {
    m_workspacePath = workspacePath.value_or(QString());
    // The delegated constructor has already completed, so a throw from here still runs the
    // destructor.
    if (!editSpace) throw ArgumentNullError("editSpace");
    m_action = std::move(editSpace);
    // Comes last because a reload without m_action returns at once. The future is dropped: the
    // constructor does not wait for the list.
    ReloadSpacesAsync();
}

SpaceWindow::~SpaceWindow() = default;

void SpaceWindow::InitializeComponent() {
    m_ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(760, 570);
    SetWidgetOpacity(m_ui->SpacesHeaderText, 0.9);
    // A view owns neither its model nor its delegate, so both get a parent here that deletes them.
    m_model = new SpaceListModel(this);
    m_ui->SpacesList->setModel(m_model);
    m_ui->SpacesList->setItemDelegate(new SpaceRowDelegate(m_ui->SpacesList));

    connect(m_ui->CreateButton, &QPushButton::clicked, this, [this] { CreateButton_Click(); });
    connect(m_ui->RenameButton, &QPushButton::clicked, this, [this] { RenameButton_Click(); });
    connect(m_ui->SwitchButton, &QPushButton::clicked, this, [this] { SwitchButton_Click(); });
    connect(m_ui->DeleteButton, &QPushButton::clicked, this, [this] { DeleteButton_Click(); });
    connect(m_ui->CloseButton, &QPushButton::clicked, this, [this] { CloseButton_Click(); });
    connect(m_ui->SpacesList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { OnContextMenuRequested(position); });
    FocusOnEachActivation(this, [this] { m_ui->SpacesList->setFocus(Qt::OtherFocusReason); });
}

QFuture<void> SpaceWindow::ReloadSpacesAsync() {
    if (!m_action) co_return;
    // The local copy keeps the action alive through the await even if the window and its m_action
    // are gone by then.
    const std::shared_ptr<WorkspaceEditSpaceAction> action = m_action;
    // Two overlapping reloads take, say, 1 and 2; when the first ends it finds 2 in the member and
    // leaves the list alone, whichever of them ends first.
    const quint64 generation = ++m_reloadGeneration;
    const QPointer<SpaceWindow> self(this);
    std::optional<QList<WorkspaceEditSpaceAction::SpaceSnapshot>> listed;
    try {
        auto listing = action->TryListAsync(this, m_workspacePath);
        listed = co_await listing;
    } catch (...) {
        // The action reports what it can; anything else leaves the list empty.
    }
    // A newer reload owns the list (the window may also be gone).
    if (!self || generation != m_reloadGeneration) co_return;
    QList<SpaceItem> items;
    if (listed) {
        for (const WorkspaceEditSpaceAction::SpaceSnapshot& space : *listed) items.append({space.Name, space.IsCurrent});
    }
    // Picks the first row marked current, else row 0, else nothing: with "main" and a current
    // "dev" it is 1, with no current row 0, and with an empty list it stays -1.
    int selected = -1;
    for (qsizetype i = 0; i < items.size() && selected < 0; ++i) {
        if (items[i].IsCurrent) selected = static_cast<int>(i);
    }
    if (selected < 0 && !items.isEmpty()) selected = 0;
    // The reset clears the selection, so the row is selected only afterwards.
    m_model->SetItems(items);
    if (selected >= 0) m_ui->SpacesList->setCurrentIndex(m_model->index(selected));
}

// Without a selected row the result is empty, and the rename, switch and delete handlers then
// return a finished future without starting anything.
std::optional<SpaceItem> SpaceWindow::GetSelected() const {
    const QModelIndexList rows = m_ui->SpacesList->selectionModel()->selectedIndexes();
    if (rows.isEmpty()) return std::nullopt;
    const int row = rows.first().row();
    if (row < 0 || row >= m_model->Items().size()) return std::nullopt;
    return m_model->Items()[row];
}

void SpaceWindow::SetOperationRunning(bool running) {
    m_operationRunning = running;
    for (QPushButton* button : {m_ui->CreateButton, m_ui->RenameButton, m_ui->SwitchButton, m_ui->DeleteButton}) {
        button->setEnabled(!running);
    }
}

// The callable is taken by value so that it and the strings it captured stay in the coroutine
// frame until the operation has ended.
QFuture<void> SpaceWindow::RunOperationAsync(std::function<QFuture<bool>()> operation, QLineEdit* box) {
    // Disabled buttons alone are not enough: a context menu opened before the operation began
    // still has its entry enabled and leads here too.
    if (m_operationRunning) co_return;
    const QPointer<SpaceWindow> self(this);
    const QPointer<QLineEdit> input(box);
    SetOperationRunning(true);
    bool ok = false;
    try {
        auto run = operation();
        ok = co_await run;
    } catch (...) {
        // The action has shown what went wrong; the window stays as it was.
    }
    if (!self) co_return;
    if (ok) {
        if (input) input->clear();
        // The running flag stays set until this reload ends, so another command cannot start from
        // the old rows in the meantime.
        auto reload = ReloadSpacesAsync();
        co_await reload;
        if (!self) co_return;
    }
    // Reached after a failure as well, where the text in the box is left for another try.
    SetOperationRunning(false);
}

QFuture<void> SpaceWindow::CreateButton_Click() {
    if (!m_action) return CompletedFuture();
    const std::shared_ptr<WorkspaceEditSpaceAction> action = m_action;
    const QString workspace = m_workspacePath;
    // Only the outer blanks go, so " dev " becomes "dev"; an empty name is passed on to the action
    // like any other.
    const QString name = m_ui->NewSpaceNameBox->text().trimmed();
    return RunOperationAsync([this, action, workspace, name] { return action->TryCreateAsync(this, workspace, name); },
                             m_ui->NewSpaceNameBox);
}

QFuture<void> SpaceWindow::RenameButton_Click() {
    const std::optional<SpaceItem> selected = GetSelected();
    if (!m_action || !selected) return CompletedFuture();
    const std::shared_ptr<WorkspaceEditSpaceAction> action = m_action;
    const QString workspace = m_workspacePath;
    // The old name is copied at the press, so selecting another row during the run does not change
    // which space is renamed.
    const QString oldName = selected->Name;
    const QString newName = m_ui->RenameNewNameBox->text().trimmed();
    return RunOperationAsync(
        [this, action, workspace, oldName, newName] { return action->TryRenameAsync(this, workspace, oldName, newName); },
        m_ui->RenameNewNameBox);
}

// Serves both the button and the context menu entry, and acts on the row selected at the moment of
// the call.
QFuture<void> SpaceWindow::SwitchButton_Click() {
    const std::optional<SpaceItem> selected = GetSelected();
    if (!m_action || !selected) return CompletedFuture();
    const std::shared_ptr<WorkspaceEditSpaceAction> action = m_action;
    const QString workspace = m_workspacePath;
    const QString name = selected->Name;
    return RunOperationAsync([this, action, workspace, name] { return action->TryUseAsync(this, workspace, name); },
                             nullptr);
}

QFuture<void> SpaceWindow::DeleteButton_Click() {
    const std::optional<SpaceItem> selected = GetSelected();
    if (!m_action || !selected) return CompletedFuture();
    const std::shared_ptr<WorkspaceEditSpaceAction> action = m_action;
    const QString workspace = m_workspacePath;
    const QString name = selected->Name;
    // kavel refuses the current space and one that still holds snapshots, but an empty space goes at
    // once: the user says so first.
    return RunOperationAsync([this, action, workspace, name] { return ConfirmThenDeleteAsync(action, workspace, name); },
                             nullptr);
}

// The parameters are values because they must last while the question is open. A refusal returns
// false, which RunOperationAsync treats like a failure: no reload follows.
QFuture<bool> SpaceWindow::ConfirmThenDeleteAsync(std::shared_ptr<WorkspaceEditSpaceAction> action, QString workspace,
                                                  QString name) {
    const QPointer<SpaceWindow> self(this);
    auto asked = ActionUi::ConfirmAsync(action->Seams().Dialogs, this, QStringLiteral("Confirm delete"),
                                        QStringLiteral("Delete the selected space?"), QStringLiteral("Space:\n") + name);
    const bool yes = co_await asked;
    // The window may have closed while the question was open; then nothing is deleted, even after
    // a yes.
    if (!yes || !self) co_return false;
    auto deleted = action->TryDeleteAsync(self, workspace, name);
    co_return co_await deleted;
}

void SpaceWindow::CloseButton_Click() { close(); }

// ---- context menu

void SpaceWindow::OnContextMenuRequested(const QPoint& position) {
    // The position is in viewport coordinates, which is what indexAt expects and why the menu is
    // placed through the viewport below. A click under the last row opens no menu.
    const QModelIndex index = m_ui->SpacesList->indexAt(position);
    if (!index.isValid()) return;
    // The menu belongs to the row it was opened on: that row becomes the selection.
    m_ui->SpacesList->setCurrentIndex(index);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("SpaceRowMenu"));
    // popup returns while the menu is still open, so the menu has to delete itself on closing; if
    // the window goes first, it takes the menu along as its child.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* change = menu->addAction(QStringLiteral("Change current space"));
    change->setEnabled(!m_operationRunning);
    connect(change, &QAction::triggered, this, [this] { SwitchButton_Click(); });
    menu->popup(m_ui->SpacesList->viewport()->mapToGlobal(position));
}

} // namespace kavel::gui
