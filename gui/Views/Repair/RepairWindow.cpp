/*
 * Runs the dialog that lists the repair sets of one space, sums them up, shows the details of the
 * selected one and decides which operations are enabled. SetContext supplies store, action, folder
 * and space, then starts ReloadAll. Reads happen on a worker and come back through ApplySpaces and
 * ApplyRepairSets, where two generation counters keep an older read from replacing a newer one.
 * Selection changes, reloads and the busy flag all end in UpdateOperationState.
 */
#include "gui/Views/Repair/RepairWindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "core/Common/Base/Errors.h"
#include "gui/DetachedTask.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/InvariantNumbers.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Styles/ComboBoxMenuPaletteStyler.h"
#include "gui/Styles/SideNavButton.h"
#include "gui/Styles/Theme.h"
#include "gui/Views/Interaction/FileListEntryView.h"
#include "gui/Views/SnapshotList/SnapshotCardList.h"
#include "gui/Views/Widgets/ElidedLabel.h"
#include "gui/Views/Widgets/ElidedSelectableText.h"
#include "gui/Views/Widgets/NamedElements.h"
#include "gui/Views/Widgets/RootSplitView.h"
#include "ui_RepairWindow.h"

namespace kavel::gui {

namespace {

const QString kDash = QStringLiteral("\u2014");

// Blank names mean the space "main": "  " gives "main" and " docs " gives "docs".
QString SpaceOrMain(const QString& space) {
    const QString trimmed = space.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("main") : trimmed;
}

// The sets of one space as list items, built on the worker that read them; a failed read is an
// empty list.
QList<RepairSetListItem> ReadItems(const IGuiRepairStore* store, const QString& folder, const QString& space) {
    QList<RepairSetListItem> items;
    try {
        const QList<GuiRepairSetRow> rows = store->ListRepairSets(folder, space);
        items.reserve(rows.size());
        for (const GuiRepairSetRow& row : rows) items.append(RepairSetListItem::FromRow(row));
    } catch (...) {
        // A throw part way through drops the rows already converted, so the caller gets an empty
        // list and not a shortened one.
        items.clear();
    }
    return items;
}

// Carries both results of one ReloadAll read from the worker back to the window.
struct ReloadData {
    GuiRepairSpaces Spaces;
    QList<RepairSetListItem> Items;
};

} // namespace

RepairWindow::RepairWindow(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::RepairWindow>()) {
    m_ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // Has to follow setupUi, which creates the elements, and come before everything below that
    // uses the bound members.
    BindControls();

    m_model = new RepairSetListModel(this);
    // The view gets its selection model for m_model here, so WireEvents, which connects to it,
    // must run later.
    m_repairSetList->setModel(m_model);
    m_repairSetList->setItemDelegate(new SnapshotCardDelegate(m_repairSetList));
    m_repairSetList->setMouseTracking(true);
    m_repairSetList->viewport()->setAttribute(Qt::WA_Hover);
    m_ui->RepairContentSplitter->setStretchFactor(0, 2);
    m_ui->RepairContentSplitter->setStretchFactor(1, 3);

    // The entries' labels, content grids and icons never take a click from their button.
    for (QWidget* passive : std::initializer_list<QWidget*>{m_ui->PaneToggleIcon, m_ui->RefreshIcon}) {
        passive->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    for (QLabel* text : m_navTexts) text->setAttribute(Qt::WA_TransparentForMouseEvents);
    for (QWidget* content : m_navContents) content->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The icons inside the two icon buttons follow their button's state.
    for (QWidget* button : std::initializer_list<QWidget*>{m_ui->PaneToggleButton, m_refreshButton}) {
        button->setAttribute(Qt::WA_Hover);
        button->installEventFilter(this);
    }

    m_flyouts = {BuildFlyout(m_operationButtons[1], QStringLiteral("Repair"), false,
                             &RepairWindow::OnRepairDryRunFlyoutClick, &RepairWindow::OnRepairRunFlyoutClick),
                 BuildFlyout(m_operationButtons[2], QStringLiteral("Prune"), false,
                             &RepairWindow::OnPruneDryRunFlyoutClick, &RepairWindow::OnPruneRunFlyoutClick),
                 BuildFlyout(m_operationButtons[3], QStringLiteral("Clear"), true,
                             &RepairWindow::OnClearDryRunFlyoutClick, &RepairWindow::OnClearRunFlyoutClick)};
    // The flyout buttons have no icons until this call; it works through m_flyouts, so the list
    // must be filled first.
    UpdateFlyoutIcons();
    connect(&Theme::Instance(), &Theme::changed, this, &RepairWindow::UpdateFlyoutIcons);

    WireEvents();
    m_splitView->SetPaneOpen(false);
    // The labels are laid out for the closed pane by hand, because SetPaneOpen is not what changes
    // them; OnPaneToggleClick makes the same pair of calls.
    UpdateSideNavLayout();
    UpdateOperationState();
}

RepairWindow::~RepairWindow() = default;

// ---- Elements and events ----

void RepairWindow::BindControls() {
    m_workspacePathText = FindNamedElement<ElidedLabel>(this, "WorkspacePathText");
    m_splitView = FindNamedElement<RootSplitView>(this, "RepairSplitView");
    m_spaceCombo = FindNamedElement<QComboBox>(this, "SpaceCombo");
    m_refreshButton = FindNamedElement<QPushButton>(this, "RefreshButton");
    m_repairSetList = FindNamedElement<QListView>(this, "RepairSetList");
    // UpdateSummary fills these labels by position, so this order must match its list of values.
    for (const char* name : {"SummaryRepairSetsText", "SummaryCompleteText", "SummaryRepairShardBytesText",
                             "SummarySourceCasPhysicalText", "SummaryOverheadText"}) {
        m_summaryTexts.append(FindNamedElement<ElidedLabel>(this, name));
    }
    // The same holds for these eight names and the values in UpdateSelectedRepairSet.
    for (const char* name : {"SelectedIdText", "SelectedSnapshotText", "SelectedSpaceText", "SelectedStatusText",
                             "SelectedCreatedText", "SelectedCompletedText", "SelectedSourceChunksText",
                             "SelectedRepairShardBytesText"}) {
        m_selectedTexts.append(FindNamedElement<ElidedSelectableText>(this, name));
    }
    // The position is used as an index all over the class: 0 verify, 1 repair, 2 prune, 3 clear. A
    // new button in the middle would shift the handlers and the enabled states.
    for (const char* name : {"VerifyRepairButton", "RepairMissingChunksButton", "PruneButton", "ClearButton"}) {
        m_operationButtons.append(FindNamedElement<SideNavButton>(this, name));
    }
    for (const char* name : {"NavVerifyLabel", "NavRepairLabel", "NavRepairChevron", "NavPruneLabel", "NavPruneChevron",
                             "NavClearLabel", "NavClearChevron"}) {
        m_navTexts.append(FindNamedElement<QLabel>(this, name));
    }
    for (const char* name : {"NavRepairContent", "NavPruneContent", "NavClearContent"}) {
        m_navContents.append(FindNamedElement<QWidget>(this, name));
    }
    ComboBoxMenuPaletteStyler::Attach(m_spaceCombo);
}

void RepairWindow::WireEvents() {
    connect(m_ui->PaneToggleButton, &QAbstractButton::clicked, this, &RepairWindow::OnPaneToggleClick);
    connect(m_refreshButton, &QAbstractButton::clicked, this, [this] { RaiseFailureWhenDone(ReloadAll()); });
    connect(m_spaceCombo, &QComboBox::currentIndexChanged, this, &RepairWindow::OnSpaceSelectionChanged);
    connect(m_repairSetList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &RepairWindow::UpdateSelectedRepairSet);
    connect(m_operationButtons[0], &QAbstractButton::clicked, this,
            [this] { RaiseFailureWhenDone(VerifySelectedAsync()); });
    for (const Flyout& flyout : m_flyouts) {
        // The flyout is captured by value, so the handler does not depend on the loop variable or
        // on m_flyouts.
        connect(flyout.Entry, &QAbstractButton::clicked, this, [this, flyout] { ShowFlyout(flyout); });
    }
}

// Recolours the icon inside the refresh or pane button. It only observes: the event always goes on
// to QDialog::eventFilter.
bool RepairWindow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::EnabledChange: {
        // After the event the button knows its new state.
        QPointer<QAbstractButton> button = qobject_cast<QAbstractButton*>(watched);
        // The zero timer runs after the button has handled the event. The window as context drops
        // the call if the window is gone, and the QPointer covers a button destroyed in between.
        QTimer::singleShot(0, this, [this, button] {
            if (!button) return;
            // A disabled button stays faint even with the pointer over it.
            const bool active = button->isEnabled() && (button->underMouse() || button->isDown());
            auto* icon = button == m_refreshButton ? m_ui->RefreshIcon : m_ui->PaneToggleIcon;
            icon->setBrushKey(active ? QStringLiteral("KavelTextBrush") : QStringLiteral("KavelTextFaintBrush"));
        });
        break;
    }
    default: break;
    }
    return QDialog::eventFilter(watched, event);
}

// ---- Context and reloads ----

QFuture<void> RepairWindow::SetContext(IGuiRepairStore* store, std::shared_ptr<WorkspaceRepairAction> repairAction,
                                       QString workingFolder, QString space) {
    // Both checks come before any member changes, so a rejected call leaves the old context whole.
    if (store == nullptr) throw ArgumentNullError("store");
    if (!repairAction) throw ArgumentNullError("repairAction");
    // Only the pointer is kept and the workers read through it, so the store must stay alive while
    // a read is running.
    m_store = store;
    m_action = std::move(repairAction);
    m_workingFolder = KavelGuiPathService::WorkingFolderOrEmpty(workingFolder);
    m_currentSpace = SpaceOrMain(space);
    m_workspacePathText->setText(m_workingFolder.isEmpty() ? QStringLiteral("(no working folder)") : m_workingFolder);
    UpdateOperationState();
    return ReloadAll();
}

QFuture<void> RepairWindow::ReloadAll() {
    if (m_store == nullptr) co_return;
    // Both counters go up, since this reload replaces spaces and sets. ReloadRepairSets raises
    // only the second one.
    const std::uint64_t spacesGeneration = ++m_spacesGeneration;
    const std::uint64_t setsGeneration = ++m_setsGeneration;
    // The combo box always ends on the current space (inserted when repair.db has no set of it), so
    // its sets are read together with the spaces.
    const IGuiRepairStore* store = m_store;
    // The worker gets copies and never touches the window, which may change or be destroyed during
    // the read.
    const QString folder = m_workingFolder;
    const QString space = m_currentSpace;
    QPointer<RepairWindow> self(this);
    auto reading = RunInBackground([store, folder, space] {
        ReloadData data;
        try {
            data.Spaces = store->ReadSpaces(folder);
        } catch (...) {
            // A failed read of the spaces counts as no spaces; ApplySpaces then still offers the
            // current one. The sets are read regardless.
            data.Spaces = GuiRepairSpaces{};
        }
        data.Items = ReadItems(store, folder, space);
        return data;
    });
    ReloadData data = co_await reading;
    if (!self) co_return;
    // Each half is judged by itself. If this reload took sets generation 5 and a space change has
    // since made it 6, the spaces are applied but the sets are dropped, because they belong to the
    // former space.
    if (spacesGeneration == m_spacesGeneration) ApplySpaces(data.Spaces);
    if (setsGeneration == m_setsGeneration) ApplyRepairSets(std::move(data.Items));
}

QFuture<void> RepairWindow::ReloadRepairSets() {
    if (m_store == nullptr) co_return;
    // The combo box decides the space when it has a selection; with index -1 the current space
    // stays.
    m_currentSpace = SpaceOrMain(m_spaceCombo->currentIndex() >= 0 ? m_spaceCombo->currentText() : m_currentSpace);
    const std::uint64_t generation = ++m_setsGeneration;
    const IGuiRepairStore* store = m_store;
    const QString folder = m_workingFolder;
    const QString space = m_currentSpace;
    QPointer<RepairWindow> self(this);
    auto reading = RunInBackground([store, folder, space] { return ReadItems(store, folder, space); });
    QList<RepairSetListItem> items = co_await reading;
    // A newer reload of either kind has raised the counter, so this result is out of date.
    if (!self || generation != m_setsGeneration) co_return;
    ApplyRepairSets(std::move(items));
}

void RepairWindow::ApplySpaces(const GuiRepairSpaces& spaces) {
    // The spaces with sets, and the current space (compared as kavel compares names) on top when it
    // has none.
    QStringList names = spaces.Spaces;
    // With "docs" and "pics" read and "main" current, the list becomes main, docs, pics and index
    // 0 is chosen. It also means indexOf below always finds the name.
    if (!names.contains(m_currentSpace, Qt::CaseSensitive)) names.prepend(m_currentSpace);
    // Clearing and filling the combo box emits currentIndexChanged. Without this flag
    // OnSpaceSelectionChanged would see the emptied box, set m_currentSpace to "main" and start
    // another reload before the right entry is chosen.
    m_reloading = true;
    try {
        m_spaceCombo->clear();
        m_spaceCombo->addItems(names);
        m_spaceCombo->setCurrentIndex(static_cast<int>(names.indexOf(m_currentSpace)));
    } catch (...) {
        // The flag must not stay set after a failure, or later choices by the user would be
        // ignored.
        m_reloading = false;
        throw;
    }
    m_reloading = false;
}

void RepairWindow::OnSpaceSelectionChanged() {
    if (m_reloading) return;
    m_currentSpace = SpaceOrMain(m_spaceCombo->currentText());
    // Raises the sets generation, so a read still running for the former space is discarded when
    // it arrives.
    RaiseFailureWhenDone(ReloadRepairSets());
}

void RepairWindow::ApplyRepairSets(QList<RepairSetListItem> items) {
    // Count and summary are taken first, because the items are moved into the model below and the
    // count is read again by UpdateOperationState.
    m_repairSetCount = static_cast<int>(items.size());
    UpdateSummary(items);
    m_model->SetItems(std::move(items));
    // Every reload starts on the first set; the previous selection is not kept.
    if (m_model->rowCount() > 0) {
        m_repairSetList->selectionModel()->setCurrentIndex(m_model->index(0), QItemSelectionModel::ClearAndSelect);
        m_repairSetList->scrollToTop();
    }
    // Needed for an empty list: the model reset clears the selection without a selectionChanged
    // signal, so the old details would otherwise remain.
    UpdateSelectedRepairSet();
}

// ---- Summary, details and what is enabled ----

void RepairWindow::UpdateSummary(const QList<RepairSetListItem>& items) {
    std::int64_t complete = 0;
    std::int64_t shardBytes = 0;
    std::int64_t casBytes = 0;
    // Only the count of complete sets looks at the status; the byte sums include incomplete sets
    // as well.
    for (const RepairSetListItem& item : items) {
        if (item.Row.IsComplete()) ++complete;
        shardBytes += item.Row.RepairShardBytes;
        casBytes += item.Row.SourceCasPhysicalBytes;
    }
    const QStringList values = {FormatCount(items.size()), FormatCount(complete), FileListEntryView::FormatBytes(shardBytes),
                                FileListEntryView::FormatBytes(casBytes), FormatRatio(shardBytes, casBytes)};
    for (qsizetype i = 0; i < values.size(); ++i) m_summaryTexts[i]->setText(values[i]);
}

// The result points into the model's list, so it must not be kept across a reload or a wait.
const RepairSetListItem* RepairWindow::SelectedItem() const {
    const QModelIndexList selected = m_repairSetList->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? nullptr : m_model->ItemAt(selected.first().row());
}

// Returns a copy, which lets operations hold the row while the list is replaced. No selection and
// an incomplete set both give nullopt.
std::optional<GuiRepairSetRow> RepairWindow::GetSelectedCompleteRow() const {
    const RepairSetListItem* item = SelectedItem();
    if (item == nullptr || !item->Row.IsComplete()) return std::nullopt;
    return item->Row;
}

void RepairWindow::SetSelectedDetailsEmpty() {
    for (ElidedSelectableText* text : m_selectedTexts) text->SetValue(kDash);
}

void RepairWindow::UpdateSelectedRepairSet() {
    if (const RepairSetListItem* item = SelectedItem()) {
        const GuiRepairSetRow& row = item->Row;
        // The order follows m_selectedTexts. A set without a completion time passes an empty text,
        // which FormatDatabaseTime shows as a dash.
        const QStringList values = {FormatCount(row.Id),
                                    row.SourceSnapshotId,
                                    row.Space,
                                    row.Status,
                                    RepairSetListItem::FormatDatabaseTime(row.CreatedAt),
                                    RepairSetListItem::FormatDatabaseTime(row.CompletedAt.value_or(QString())),
                                    FormatCount(row.SourceChunkCount),
                                    FileListEntryView::FormatBytes(row.RepairShardBytes)};
        for (qsizetype i = 0; i < values.size(); ++i) m_selectedTexts[i]->SetValue(values[i]);
    } else {
        SetSelectedDetailsEmpty();
    }
    UpdateOperationState();
}

// Call this after any change to m_busy, m_action, the selection, the set count or the folder; it
// works everything out afresh from those.
void RepairWindow::UpdateOperationState() {
    const bool idle = !m_busy;
    for (QWidget* control : std::initializer_list<QWidget*>{m_refreshButton, m_spaceCombo, m_repairSetList}) {
        control->setEnabled(idle);
    }
    // Verify and repair need a selected complete set.
    const bool setOperations = idle && m_action && GetSelectedCompleteRow().has_value();
    m_operationButtons[0]->setEnabled(setOperations);
    m_operationButtons[1]->setEnabled(setOperations);
    // Prune and clear need a folder and at least one listed set, which may be incomplete or
    // unselected.
    const bool spaceOperations = idle && m_action && m_repairSetCount > 0 && !m_workingFolder.isEmpty();
    m_operationButtons[2]->setEnabled(spaceOperations);
    m_operationButtons[3]->setEnabled(spaceOperations);
}

QString RepairWindow::FormatRatio(std::int64_t a, std::int64_t b) {
    // A zero or negative base gives a dash in place of a division; otherwise 250 of 1000 gives
    // "25.00%".
    if (b <= 0) return kDash;
    return QString::number(static_cast<double>(a) / static_cast<double>(b) * 100.0, 'f', 2) + QLatin1Char('%');
}

// ---- The pane ----

void RepairWindow::OnPaneToggleClick() {
    m_splitView->SetPaneOpen(!m_splitView->IsPaneOpen());
    UpdateSideNavLayout();
}

void RepairWindow::UpdateSideNavLayout() {
    const bool open = m_splitView->IsPaneOpen();
    for (QLabel* text : m_navTexts) text->setVisible(open);
    // A closed pane centres the painted icon alone.
    for (SideNavButton* button : m_operationButtons) button->setLabelVisible(open);
    for (QWidget* content : m_navContents) {
        SetExpandableSideNavColumns(qobject_cast<QGridLayout*>(content->layout()), open);
    }
}

void RepairWindow::SetExpandableSideNavColumns(QGridLayout* grid, bool open) {
    // The cast in the caller yields null for a layout that is not a grid, and a grid with fewer
    // than three columns has no middle one to stretch; both are left alone.
    if (grid == nullptr || grid->columnCount() < 3) return;
    grid->setColumnStretch(0, 0);
    // When open, the middle column takes the spare width and pushes the third to the edge. When
    // closed, neither stretch nor spacing takes up room.
    grid->setColumnStretch(1, open ? 1 : 0);
    grid->setColumnStretch(2, 0);
    grid->setHorizontalSpacing(open ? 8 : 0);
    grid->activate();
}

// ---- Window events ----

void RepairWindow::FocusRepairSetList() {
    // The zero timer moves the focus once the show or activation event has been handled.
    QTimer::singleShot(0, this, [this] { m_repairSetList->setFocus(Qt::OtherFocusReason); });
}

void RepairWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!m_columnsSized) {
        // The list and the inspector share the width 2 to 3.
        m_columnsSized = true;
        QSplitter* splitter = m_ui->RepairContentSplitter;
        const int total = splitter->width() - splitter->handleWidth();
        // The second size is the remainder, so rounding loses no pixel: 1003 splits into 401 and
        // 602. It happens on the first show only, so a splitter moved by the user stays where it
        // is.
        if (total > 0) splitter->setSizes({total * 2 / 5, total - total * 2 / 5});
    }
    FocusRepairSetList();
}

void RepairWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // ActivationChange also arrives when the window loses activation, hence the second test.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) FocusRepairSetList();
}

void RepairWindow::closeEvent(QCloseEvent* event) {
    // An operation's messages and its progress window belong to this window: it stays until the
    // operation has ended.
    if (m_busy && !m_closingWhenEmpty) {
        event->ignore();
        return;
    }
    // Not QDialog::closeEvent: it would turn the close into a rejection.
    event->accept();
}

} // namespace kavel::gui
