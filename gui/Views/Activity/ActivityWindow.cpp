/*
 * Runs the activity dialog: a paged entry list with details, a status header, the recording switch
 * and the verify, prune and clear operations. ReloadAll reads settings, status and one page into a
 * Snapshot in the background, then ApplyHeader and LoadPage put it on screen. Operations and
 * recording changes end in another ReloadAll, so the window shows what is stored and not what was
 * asked for. m_reloadGeneration drops outdated reads, m_loading and m_applyingHeader mute the
 * switch while code sets it, and m_operationRunning admits one operation at a time. SetContext has
 * to come before the first show, which starts the first load. Coroutines hold the window in a
 * QPointer and test it after a wait, since it may be gone by then.
 */
#include "gui/Views/Activity/ActivityWindow.h"

#include <QEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>
#include <limits>
#include <vector>

#include "gui/Actions/ActionUi.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Styles/KavelToolTipFactory.h"
#include "gui/Styles/SideNavButton.h"
#include "gui/Views/Activity/ActivityEntryList.h"
#include "gui/Views/Activity/ActivityWindowText.h"
#include "gui/Views/Interaction/FileListEntryView.h"
#include "gui/Views/Widgets/SelectableText.h"
#include "ui_ActivityWindow.h"

namespace kavel::gui {

namespace {

using Text = ActivityWindowText;

// The list's columns and rows (ActivityEntryList.h).
constexpr const auto& kColumnWidths = ActivityEntryListModel::kColumnWidths;
// Added on both sides of a column's text width, so a 70 wide column becomes a section of 80.
constexpr int kCellPadding = ActivityEntryListModel::kCellPadding;
constexpr int kStretchColumn = ActivityEntryListModel::kCommandColumn;
constexpr int kMinCommandWidth = 160;
constexpr int kRowHeight = ActivityRowDelegate::kRowHeight;
constexpr int kHeaderHeight = 28;

// Missing, empty and whitespace-only texts all count as blank.
bool IsBlank(const std::optional<QString>& text) { return !text || text->trimmed().isEmpty(); }

QString OrDash(const std::optional<QString>& text) { return IsBlank(text) ? QStringLiteral("-") : *text; }

// With broken settings the entries are still listed, because only the settings file is unreadable
// and not the entries.
bool ListsEntries(GuiActivityReadState state) {
    return state == GuiActivityReadState::Ready || state == GuiActivityReadState::SettingsBroken;
}

// NoData counts as usable, so the recording switch works before a settings file exists.
bool SettingsUsable(GuiActivityReadState state) {
    return state == GuiActivityReadState::Ready || state == GuiActivityReadState::NoData;
}

// A disabled paging button is drawn at 0.45 opacity.
void SetPagingButtonEnabled(QPushButton* button, bool enabled) {
    button->setEnabled(enabled);
    SetWidgetOpacity(button, enabled ? 1.0 : 0.45);
}

} // namespace

// What one reload read on its worker.
struct ActivityWindow::Snapshot {
    // The settings store's own answer; Status carries a second copy of the settings, which
    // ApplyHeader falls back to.
    GuiActivitySettingsLoadResult Settings;
    GuiActivityStatus Status;
    // The offset really read, which can be smaller than the requested one when the history has
    // shrunk.
    int PageOffset = 0;
    QList<GuiActivityEntry> Entries;
};

// Builds the window in its empty state: list set up, signals connected, details showing dashes and
// the operation buttons off. Nothing is read here, as the stores arrive later through SetContext.
ActivityWindow::ActivityWindow(QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::ActivityWindow>()), m_dialogs(ActionSeams::Default().Dialogs) {
    m_ui->setupUi(this);
    // CustomizeWindowHint limits the title bar to the hints listed, so there is no minimise
    // button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    resize(990, 690);

    m_entries = new ActivityEntryListModel(this);
    QTableView* list = m_ui->ActivityList;
    list->setModel(m_entries);
    auto* delegate = new ActivityRowDelegate(list);
    list->setItemDelegate(delegate);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setShowGrid(false);
    list->setWordWrap(false);
    // The command column takes the width the others leave, at least kMinCommandWidth; a narrower
    // list scrolls sideways instead of hiding columns.
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Without tracking, mouse moves arrive only while a button is held, and eventFilter could not
    // follow the hovered row.
    list->setMouseTracking(true);
    list->verticalHeader()->setVisible(false);
    list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The row height is set here for the view; it is the same constant the delegate returns as its
    // size hint.
    list->verticalHeader()->setDefaultSectionSize(kRowHeight);
    QHeaderView* header = list->horizontalHeader();
    header->setFixedHeight(kHeaderHeight);
    header->setHighlightSections(false);
    header->setSectionsClickable(false);
    // Lifts the style's minimum section width so that the sizes set below are taken as they are.
    header->setMinimumSectionSize(0);
    header->setStretchLastSection(false);
    for (int column = 0; column < static_cast<int>(kColumnWidths.size()); ++column) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        // The command column is skipped because its width of -1 is only a marker; FitCommandColumn
        // sets it.
        if (column != kStretchColumn) header->resizeSection(column, kColumnWidths[static_cast<size_t>(column)] + 2 * kCellPadding);
    }
    FitCommandColumn();
    // Hover and resize events go to the viewport and not to the table view, so the filter has to
    // sit there.
    list->viewport()->installEventFilter(this);

    for (QWidget* control : std::initializer_list<QWidget*>{
             m_ui->PaneToggleButton, m_ui->RefreshButton, m_ui->VerifyButton, m_ui->PruneButton, m_ui->OpenFolderButton,
             m_ui->OpenSettingsButton, m_ui->ClearButton}) {
        KavelToolTipFactory::SetText(control, control->toolTip());
    }
    // Push buttons in a QDialog are auto-default, so Enter in the list could otherwise press one
    // of them.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    connect(m_ui->PaneToggleButton, &QPushButton::clicked, this, [this] { OnPaneToggleClick(); });
    connect(m_ui->RefreshButton, &QPushButton::clicked, this, [this] { ReloadAll(true); });
    // The current row and the selection can change separately, so both signals refresh the
    // details. Running the refresh twice for one click does no harm, as it only rewrites the same
    // texts.
    connect(list->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { UpdateSelectedEntry(); });
    connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateSelectedEntry(); });
    connect(m_ui->PrevButton, &QPushButton::clicked, this, [this] { MovePage(-kPageSize); });
    connect(m_ui->NextButton, &QPushButton::clicked, this, [this] { MovePage(kPageSize); });
    // toggled also fires when code calls setChecked, which is why the handler checks the loading
    // flags first.
    connect(m_ui->RecordToggle, &QAbstractButton::toggled, this, [this] { OnRecordToggleIsCheckedChanged(); });
    connect(m_ui->OpenSettingsButton, &QPushButton::clicked, this, [this] { OpenSettingsJsonAsync(); });
    connect(m_ui->OpenFolderButton, &QPushButton::clicked, this, [this] { OpenActivityFolderAsync(); });
    connect(m_ui->VerifyButton, &QPushButton::clicked, this, [this] { VerifyActivityAsync(); });
    connect(m_ui->PruneButton, &QPushButton::clicked, this, [this] { PruneActivityAsync(); });
    connect(m_ui->ClearButton, &QPushButton::clicked, this, [this] { ClearActivityAsync(); });

    // Later resizing shares out the extra width 13 to 7, the same ratio SizeContentColumns uses
    // for the first layout.
    m_ui->ActivityContentSplitter->setStretchFactor(0, 13);
    m_ui->ActivityContentSplitter->setStretchFactor(1, 7);
    m_ui->ActivitySplitView->SetPaneOpen(false);
    UpdateSideNavLayout();
    ClearSelectedEntry();
    UpdatePagingControls();
    // The buttons stay off until a reload has found a state that lists entries.
    SetOperationButtonsEnabled(false);
}

ActivityWindow::~ActivityWindow() = default;

// Stores what later calls work with and reads nothing itself. The background reads capture the two
// stores as plain pointers, so the stores have to outlive any reload still running.
void ActivityWindow::SetContext(const ActivityWindowComposition& composition, const QString& workspacePath) {
    m_activityStore = composition.Services.ActivityStore;
    m_settingsStore = composition.Services.ActivitySettingsStore;
    m_action = composition.Actions.WorkspaceActivity;
    m_workspacePath = workspacePath;
}

// A null argument keeps the dialogs in use, so m_dialogs is not cleared through this call.
void ActivityWindow::UseDialogs(std::shared_ptr<IActionDialogs> dialogs) {
    if (dialogs) m_dialogs = std::move(dialogs);
}

bool ActivityWindow::IsPaneOpen() const { return m_ui->ActivitySplitView->IsPaneOpen(); }

// Null when nothing is selected. The pointer goes into the model's page and must not be kept
// across a reload.
const ActivityEntryRowView* ActivityWindow::SelectedRow() const {
    const QModelIndexList rows = m_ui->ActivityList->selectionModel()->selectedRows();
    return rows.isEmpty() ? nullptr : m_entries->Row(rows.first().row());
}

// ---- Window notifications

void ActivityWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Runs on each show, ahead of the m_opened check, so the split is tried again if the splitter
    // had no width the first time.
    SizeContentColumns();
    // Only the first show loads and takes the focus; showing the window again keeps the page as it
    // was.
    if (m_opened) return;
    m_opened = true;
    ReloadAll(false);
    PostFocusToList();
}

void ActivityWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Activation changes come both on gaining and on losing activation; only gaining it moves the
    // focus to the list.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) PostFocusToList();
}

// Gives the command column what the others leave. With their padding the six others take 80 + 160
// + 92 + 74 + 98 + 126 = 630, so a viewport of 900 gives it 270, while one of 700 would leave 70
// and the minimum of 160 applies.
void ActivityWindow::FitCommandColumn() {
    QTableView* list = m_ui->ActivityList;
    int others = 0;
    for (int column = 0; column < static_cast<int>(kColumnWidths.size()); ++column) {
        if (column != kStretchColumn) others += kColumnWidths[static_cast<size_t>(column)] + 2 * kCellPadding;
    }
    const int width = std::max(kMinCommandWidth, list->viewport()->width() - others);
    // Setting the width only when it differs avoids needless relayouts during a resize.
    if (list->horizontalHeader()->sectionSize(kStretchColumn) != width) {
        list->horizontalHeader()->resizeSection(kStretchColumn, width);
    }
}

// Watches the viewport for resizes and for the hovered row. It consumes nothing itself, so the
// list still handles these events.
bool ActivityWindow::eventFilter(QObject* watched, QEvent* event) {
    QTableView* list = m_ui->ActivityList;
    if (watched == list->viewport() && event->type() == QEvent::Resize) FitCommandColumn();
    if (watched == list->viewport()) {
        auto* delegate = static_cast<ActivityRowDelegate*>(list->itemDelegate());
        int row = delegate->HoverRow;
        // indexAt gives an invalid index below the last row, whose row() is -1, the same value
        // that means no hovered row.
        if (event->type() == QEvent::MouseMove) row = list->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint()).row();
        if (event->type() == QEvent::Leave) row = -1;
        // Repainting only when the row changes spares a repaint on each mouse move within one row.
        if (row != delegate->HoverRow) {
            delegate->HoverRow = row;
            list->viewport()->update();
        }
    }
    return QDialog::eventFilter(watched, event);
}

// The zero timer puts the focus change after the show or activation event in progress, which could
// otherwise move the focus again.
void ActivityWindow::PostFocusToList() {
    QPointer<ActivityWindow> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->m_ui->ActivityList->setFocus(Qt::OtherFocusReason);
    });
}

void ActivityWindow::SizeContentColumns() {
    // The entry area takes 13 shares and the details 7 of the width the divider leaves.
    if (m_columnsSized) return;
    QSplitter* splitter = m_ui->ActivityContentSplitter;
    const int width = splitter->width() - splitter->handleWidth();
    // The splitter has no width before it is laid out; leaving the flag unset lets a later show
    // try again.
    if (width <= 0) return;
    // Done once, so a divider the user has moved stays where it is when the window is shown again.
    m_columnsSized = true;
    // A usable width of 1000 gives 650 to the entries and 350 to the details; the subtraction
    // keeps rounding from losing a pixel.
    const int entries = width * 13 / 20;
    splitter->setSizes({entries, width - entries});
}

// ---- Loading

QFuture<void> ActivityWindow::ReloadAll(bool keepSelection) {
    // Both stores are needed. Without them the window shows a fixed state and starts no background
    // work.
    if (m_activityStore == nullptr || m_settingsStore == nullptr) {
        ApplyNotConfiguredState();
        co_return;
    }
    // The id is remembered and not the row number, because the same entry may sit in another row
    // after the reload.
    QString keepId;
    if (keepSelection) {
        if (const ActivityEntryRowView* row = SelectedRow()) keepId = row->Entry().Id;
    }
    // Each reload takes a new number, and only the one still holding the latest number may touch
    // the window after its wait.
    const std::uint64_t generation = ++m_reloadGeneration;
    // The worker gets copies of all it needs, so it does not touch the window or its members.
    IGuiActivityStore* store = m_activityStore;
    IGuiActivitySettingsStore* settingsStore = m_settingsStore;
    const QString workspace = m_workspacePath;
    const int requestedOffset = m_pageOffset;
    QPointer<ActivityWindow> self(this);
    auto pending1 = RunInBackground([store, settingsStore, workspace, requestedOffset] {
        Snapshot read;
        read.Settings = settingsStore->Load(workspace);
        read.Status = store->LoadStatus(workspace);
        const std::int64_t total = std::max<std::int64_t>(0, read.Status.Entries);
        std::int64_t offset = requestedOffset;
        // Moves an offset past the end back to the start of the last page. With 120 entries and a
        // page size of 50, an offset of 150 becomes 119 / 50 * 50 = 100.
        if (total > 0 && offset >= total) offset = (total - 1) / kPageSize * kPageSize;
        if (total == 0) offset = 0;
        // Half the int range leaves room to add a page size or row count to the offset without
        // overflow.
        read.PageOffset = static_cast<int>(std::min<std::int64_t>(offset, std::numeric_limits<int>::max() / 2));
        if (ListsEntries(read.Status.State)) {
            // A failed page read costs only the rows; the status and settings already read are
            // still shown.
            try {
                read.Entries = store->ListEntries(workspace, read.PageOffset, kPageSize);
            } catch (...) {
                read.Entries.clear();
            }
        }
        return read;
    });
    const Snapshot read = co_await pending1;
    // A window that is gone, or a newer reload, drops this one.
    if (!self || generation != m_reloadGeneration) co_return;

    // Set only after the wait, so it mutes the switch while values are applied, but not a click
    // made during the background read.
    m_loading = true;
    // The total and offset have to be in place before LoadPage, whose paging update works from
    // them.
    m_total = std::max<std::int64_t>(0, read.Status.Entries);
    m_pageOffset = read.PageOffset;
    ApplyHeader(read.Status, read.Settings);
    LoadPage(ListsEntries(read.Status.State) ? read.Entries : QList<GuiActivityEntry>{}, keepId);
    m_loading = false;
    // Equals m_reloadGeneration once the latest reload is on screen; a difference means one is
    // still under way.
    m_appliedGeneration = generation;
}

void ActivityWindow::ApplyNotConfiguredState() {
    // Taking a new number also makes a reload still running drop its result instead of overwriting
    // this state.
    m_appliedGeneration = ++m_reloadGeneration;
    m_loading = true;
    m_ui->WorkspacePathText->setText(m_workspacePath);
    m_ui->EntriesText->setText(QStringLiteral("0"));
    m_ui->StateText->setText(QStringLiteral("Not configured"));
    m_ui->DbSizeText->setText(QStringLiteral("0 B"));
    m_ui->HeadHashText->setText(QStringLiteral("-"));
    m_ui->PrunedText->setText(QStringLiteral("-"));
    QueueWarningMessage(QStringLiteral("Activity services are not configured."));
    // m_loading is set at this point, so unchecking the switch does not count as a wish to turn
    // recording off.
    m_ui->RecordToggle->setChecked(false);
    m_ui->RecordToggle->setEnabled(false);
    m_ui->RecordStateText->setText(QStringLiteral("Off"));
    m_operationsAllowed = false;
    for (QWidget* button : {static_cast<QWidget*>(m_ui->VerifyButton), static_cast<QWidget*>(m_ui->PruneButton),
                            static_cast<QWidget*>(m_ui->ClearButton)}) {
        button->setEnabled(false);
    }
    // The list is emptied before the paging update, which counts the model's rows.
    m_entries->Reset({});
    ClearSelectedEntry();
    m_total = 0;
    m_pageOffset = 0;
    UpdatePagingControls();
    m_loading = false;
}

void ActivityWindow::ApplyHeader(const GuiActivityStatus& status, const GuiActivitySettingsLoadResult& settings) {
    const bool settingsUsable = SettingsUsable(settings.State);
    // Unusable settings say nothing reliable about recording, so the value the status carries is
    // shown instead, with the switch disabled below.
    const bool recording = settingsUsable ? settings.Settings.Enabled : status.Settings.Enabled;
    // The root found by the store is preferred; the path given to SetContext stands in when the
    // store reports none.
    m_ui->WorkspacePathText->setText(status.WorkspaceRoot.trimmed().isEmpty() ? m_workspacePath : status.WorkspaceRoot);
    m_ui->EntriesText->setText(FileListEntryView::FormatCount(status.Entries));
    m_ui->StateText->setText(FormatReadState(status.State));
    m_ui->DbSizeText->setText(Text::FormatBytes(status.DatabaseBytes));
    m_ui->HeadHashText->setText(Text::FormatHashCompact(status.HeadHash));
    m_ui->PrunedText->setText(FormatPrunedPrefix(status));

    // Guards setChecked on its own, so ApplyHeader does not depend on its caller having set
    // m_loading.
    m_applyingHeader = true;
    m_ui->RecordToggle->setChecked(recording);
    m_ui->RecordToggle->setEnabled(settingsUsable);
    m_ui->RecordStateText->setText(recording ? QStringLiteral("On") : QStringLiteral("Off"));
    m_applyingHeader = false;

    QueueWarningMessage(ChooseWarning(status, settings));
    // Passes on what the state allows; an operation still running keeps the buttons off
    // regardless.
    SetOperationButtonsEnabled(m_action != nullptr && ListsEntries(status.State));
}

QString ActivityWindow::FormatReadState(GuiActivityReadState state) {
    switch (state) {
    case GuiActivityReadState::Ready: return QStringLiteral("Ready");
    case GuiActivityReadState::NoWorkspace: return QStringLiteral("No workspace");
    case GuiActivityReadState::NoData: return QStringLiteral("No data");
    case GuiActivityReadState::NoDatabase: return QStringLiteral("No DB");
    case GuiActivityReadState::Unsupported: return QStringLiteral("Unsupported");
    case GuiActivityReadState::Busy: return QStringLiteral("Busy");
    case GuiActivityReadState::SettingsBroken: return QStringLiteral("Settings broken");
    case GuiActivityReadState::ReadError: return QStringLiteral("Read error");
    }
    // Reached only by a value outside the enumerators listed above.
    return QStringLiteral("Unknown");
}

// Builds the text from the parts that are known: "Yes, until <time> / <id>" with both, the time or
// the id alone with one, and a plain "Yes" with neither.
QString ActivityWindow::FormatPrunedPrefix(const GuiActivityStatus& status) {
    if (!status.HasPrunedPrefix()) return QStringLiteral("No");
    QString time = Text::FormatLocalTime(status.PrunedUntilUtcTicks);
    QString id = Text::Compact(status.RetainedFromId, 12);
    // The formatters return "-" for a missing value; clearing it lets the checks below treat it as
    // absent.
    if (time == QLatin1String("-")) time.clear();
    if (id == QLatin1String("-")) id.clear();
    if (!time.isEmpty() && !id.isEmpty()) return QStringLiteral("Yes, until ") + time + QStringLiteral(" / ") + id;
    if (!time.isEmpty()) return QStringLiteral("Yes, until ") + time;
    if (!id.isEmpty()) return QStringLiteral("Yes, from ") + id;
    return QStringLiteral("Yes");
}

// Picks a single warning, the first that applies. Settings problems come before the status,
// because they also explain why the recording switch is disabled or shows defaults.
std::optional<QString> ActivityWindow::ChooseWarning(const GuiActivityStatus& status,
                                                     const GuiActivitySettingsLoadResult& settings) {
    using State = GuiActivityReadState;
    if (settings.State == State::SettingsBroken) {
        return AppendDetail(QStringLiteral("settings.json could not be parsed. Open settings.json and fix it. Record "
                                           "activity cannot be changed here until it is valid."),
                            settings.Message);
    }
    if (settings.State == State::ReadError) {
        return AppendDetail(QStringLiteral("settings.json could not be read. Built-in display defaults are used."),
                            settings.Message);
    }
    // Missing settings are reported only when the store named a path and no file is there;
    // otherwise the status decides.
    if (settings.State == State::NoData && !settings.SettingsPath.trimmed().isEmpty() &&
        !QFileInfo::exists(settings.SettingsPath)) {
        const QString missing = QStringLiteral("settings.json is not present; built-in defaults are used. Changing "
                                               "Record activity will create settings.json.");
        // When the history is empty as well, both facts go into one message, since only one
        // warning is shown.
        return status.State == State::NoData ? QStringLiteral("No activity data yet. ") + missing : missing;
    }
    switch (status.State) {
    case State::NoWorkspace:
        return AppendDetail(QStringLiteral("This folder is not a Kavel workspace. No '.kavel' folder was found."),
                            status.Message);
    case State::NoData: return QStringLiteral("No activity data yet.");
    case State::NoDatabase:
        return QStringLiteral("Activity DB not found. Existing settings may still be edited, but there are no entries "
                              "to display.");
    case State::Unsupported:
        return AppendDetail(QStringLiteral("Unsupported activity DB schema. Update the GUI or CLI."), status.Message);
    case State::Busy: return QStringLiteral("Activity DB is currently busy. Retry refresh.");
    case State::SettingsBroken:
        return AppendDetail(QStringLiteral("settings.json could not be parsed. Open settings.json and fix it."),
                            status.Message);
    case State::ReadError: return AppendDetail(QStringLiteral("Activity data could not be read."), status.Message);
    // Ready ends here, so a healthy workspace gives a warning only if the store attached a
    // message.
    default: return status.Message;
    }
}

QString ActivityWindow::AppendDetail(const QString& text, const std::optional<QString>& detail) {
    if (IsBlank(detail)) return text;
    return text + QLatin1Char(' ') + detail->trimmed();
}

// Shows a warning once for as long as it stays the same, so repeated refreshes or page changes do
// not open the same box again.
void ActivityWindow::QueueWarningMessage(const std::optional<QString>& text) {
    if (IsBlank(text)) {
        // The same problem is reported again when it comes back.
        m_lastWarning.reset();
        return;
    }
    const QString trimmed = text->trimmed();
    // While a box is open, new texts are neither queued nor remembered, so a later reload can
    // still report them.
    if (m_warningOpen || (m_lastWarning && *m_lastWarning == trimmed)) return;
    m_lastWarning = trimmed;
    QPointer<ActivityWindow> self(this);
    // The box opens from the event loop, after the reload that found the problem has finished
    // updating the window.
    QTimer::singleShot(0, this, [self, trimmed] {
        if (self) self->ShowWarningMessageAsync(trimmed);
    });
}

QFuture<void> ActivityWindow::ShowWarningMessageAsync(QString text) {
    // Checked again here because a box may have opened, or the window been hidden, since the timer
    // was started.
    if (m_warningOpen || !isVisible()) co_return;
    m_warningOpen = true;
    QPointer<ActivityWindow> self(this);
    // A failing dialog is swallowed so that the flag below is still cleared; left set, it would
    // block later warnings.
    try {
        auto pending2 = ActionUi::ShowMessageAsync(m_dialogs, this, QStringLiteral("Activity warning"), text, QString(),
                                                   MessageWindowIcon::Warning);
        co_await pending2;
    } catch (...) {
    }
    if (self) m_warningOpen = false;
}

// Replaces the page, then restores the selection, then updates the paging controls. The order
// matters, as the last two steps read the rows just set.
void ActivityWindow::LoadPage(QList<GuiActivityEntry> entries, const QString& idToKeep) {
    std::vector<ActivityEntryRowView> rows;
    rows.reserve(static_cast<size_t>(entries.size()));
    for (const GuiActivityEntry& entry : entries) rows.emplace_back(entry);
    m_entries->Reset(std::move(rows));
    SelectEntry(idToKeep);
    UpdatePagingControls();
}

// Selects the entry with this id, or the first row if the id is blank or no longer on the page.
// After a prune that removed the selected entry, the selection therefore lands on the top row.
void ActivityWindow::SelectEntry(const QString& id) {
    QTableView* list = m_ui->ActivityList;
    int chosen = -1;
    if (!id.trimmed().isEmpty()) {
        for (int row = 0; row < m_entries->rowCount(); ++row) {
            if (m_entries->Row(row)->Entry().Id == id) {
                chosen = row;
                break;
            }
        }
    }
    if (chosen < 0 && m_entries->rowCount() > 0) chosen = 0;
    // Only an empty page gets here without a row.
    if (chosen < 0) {
        list->selectionModel()->clear();
        ClearSelectedEntry();
        return;
    }
    const QModelIndex index = m_entries->index(chosen, 0);
    // Selecting whole rows is needed because SelectedRow() asks for selectedRows(), which lists
    // only fully selected ones.
    list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    list->scrollTo(index);
    // Called directly so that the details are filled in without relying on the selection signals.
    UpdateSelectedEntry();
}

// Reads the raw entry and not the row's cell texts, so the full id, command and hashes appear here
// where the list shortens them.
void ActivityWindow::UpdateSelectedEntry() {
    const ActivityEntryRowView* row = SelectedRow();
    if (row == nullptr) {
        ClearSelectedEntry();
        return;
    }
    const GuiActivityEntry& entry = row->Entry();
    m_ui->SelectedIdText->setText(entry.Id);
    m_ui->SelectedStartedText->setText(Text::FormatLocalTime(entry.StartedUtcTicks));
    m_ui->SelectedEndedText->setText(Text::FormatLocalTime(entry.EndedUtcTicks));
    m_ui->SelectedDurationText->setText(Text::FormatDuration(entry.DurationMs));
    m_ui->SelectedCommandText->setText(OrDash(entry.CommandLine));
    m_ui->SelectedResultText->setText(Text::FormatResult(entry.Result));
    m_ui->SelectedExitCodeText->setText(QString::number(entry.ExitCode));
    m_ui->SelectedErrorText->setText(OrDash(entry.ErrorMessage));
    m_ui->SelectedPrevHashText->setText(OrDash(entry.PrevHash));
    m_ui->SelectedEntryHashText->setText(OrDash(entry.EntryHash));
}

// Two loops, because the plain labels and the selectable texts are different widget types.
void ActivityWindow::ClearSelectedEntry() {
    for (QLabel* value : {m_ui->SelectedStartedText, m_ui->SelectedEndedText, m_ui->SelectedDurationText,
                          m_ui->SelectedResultText, m_ui->SelectedExitCodeText}) {
        value->setText(QStringLiteral("-"));
    }
    for (SelectableText* value : {m_ui->SelectedIdText, m_ui->SelectedCommandText, m_ui->SelectedErrorText,
                                  m_ui->SelectedPrevHashText, m_ui->SelectedEntryHashText}) {
        value->setText(QStringLiteral("-"));
    }
}

// ---- Paging

QFuture<void> ActivityWindow::MovePage(int delta) {
    // Limits the target to the existing pages using the last known total, then lets ReloadAll
    // check it against a fresh count. With a page size of 50 and 120 entries, Next from 100 gives
    // 150, which falls back to 100 and ends without a reload.
    std::int64_t target = std::max<std::int64_t>(0, static_cast<std::int64_t>(m_pageOffset) + delta);
    if (m_total > 0 && target >= m_total) target = (m_total - 1) / kPageSize * kPageSize;
    if (target == m_pageOffset) return QtFuture::makeReadyFuture();
    // Set before the reload because ReloadAll takes the requested offset from this member.
    m_pageOffset = static_cast<int>(target);
    return ReloadAll(false);
}

// Works from the rows really shown and not the page size. At offset 100 with 20 rows of 120, the
// text is "101-120 of 120" and Next is off, as 100 + 20 is not below 120.
void ActivityWindow::UpdatePagingControls() {
    const int rows = m_entries->rowCount();
    SetPagingButtonEnabled(m_ui->PrevButton, m_pageOffset > 0);
    SetPagingButtonEnabled(m_ui->NextButton, m_total > 0 && m_pageOffset + rows < m_total);
    if (m_total > 0 && rows > 0) {
        m_ui->PageText->setText(FileListEntryView::FormatCount(m_pageOffset + 1) + QLatin1Char('-') +
                                FileListEntryView::FormatCount(m_pageOffset + rows) + QStringLiteral(" of ") +
                                FileListEntryView::FormatCount(m_total));
    } else {
        // Also shown when the total is above zero but the page itself came back empty.
        m_ui->PageText->setText(QStringLiteral("0 entries"));
    }
}

// Keeps what the state allows apart from whether an operation is running, so the buttons can be
// worked out again when either changes.
void ActivityWindow::SetOperationButtonsEnabled(bool enabled) {
    m_operationsAllowed = enabled;
    const bool on = enabled && !m_operationRunning;
    m_ui->VerifyButton->setEnabled(on);
    m_ui->PruneButton->setEnabled(on);
    m_ui->ClearButton->setEnabled(on);
}

// ---- Side navigation

void ActivityWindow::OnPaneToggleClick() {
    // The layout update reads the pane's state back, so the pane has to be switched first.
    m_ui->ActivitySplitView->SetPaneOpen(!m_ui->ActivitySplitView->IsPaneOpen());
    UpdateSideNavLayout();
}

// Brings the five navigation buttons in line with the pane: labels are hidden when it is closed,
// leaving the icons.
void ActivityWindow::UpdateSideNavLayout() {
    const bool open = m_ui->ActivitySplitView->IsPaneOpen();
    const std::array<std::tuple<SideNavButton*, QLabel*, QGridLayout*>, 5> entries{{
        {m_ui->VerifyButton, m_ui->NavVerifyLabel, m_ui->NavVerifyContent},
        {m_ui->PruneButton, m_ui->NavPruneLabel, m_ui->NavPruneContent},
        {m_ui->OpenFolderButton, m_ui->NavFolderLabel, m_ui->NavFolderContent},
        {m_ui->OpenSettingsButton, m_ui->NavSettingsLabel, m_ui->NavSettingsContent},
        {m_ui->ClearButton, m_ui->NavClearLabel, m_ui->NavClearContent},
    }};
    for (const auto& [button, label, grid] : entries) {
        label->setVisible(open);
        // The button paints its icon at the left when open and centred when closed.
        button->setLabelVisible(open);
        SetSideNavColumns(grid, open);
    }
}

void ActivityWindow::SetSideNavColumns(QGridLayout* grid, bool open) {
    // A grid without a second column has no label column to stretch or collapse.
    if (grid == nullptr || grid->columnCount() < 2) return;
    grid->setColumnStretch(0, 0);
    // The label column takes the spare width only when open; closed, it and the spacing shrink to
    // nothing.
    grid->setColumnStretch(1, open ? 1 : 0);
    grid->setHorizontalSpacing(open ? 8 : 0);
}

// ---- Operations

void ActivityWindow::OnRecordToggleIsCheckedChanged() {
    // Lets only the user's own clicks through; changes made by ApplyHeader or
    // ApplyNotConfiguredState stop here.
    if (m_loading || m_applyingHeader || m_settingsStore == nullptr) return;
    ChangeRecordingAsync(m_ui->RecordToggle->isChecked());
}

// Stores the new recording state. Turning it off asks first, turning it on does not, since only
// the former leaves gaps in the history.
QFuture<void> ActivityWindow::ChangeRecordingAsync(bool wanted) {
    QPointer<ActivityWindow> self(this);
    const QString workspace = m_workspacePath;
    if (!wanted) {
        auto pending3 = ActionUi::ConfirmAsync(
            m_dialogs, this, QStringLiteral("Turn off activity recording?"),
            QStringLiteral("Existing activity entries will remain, but future CLI operations will not be recorded."),
            workspace);
        const bool yes = co_await pending3;
        if (!self) co_return;
        if (!yes) {
            // The switch has already moved on screen, so declining reloads to put it back to the
            // stored value.
            auto pending4 = ReloadAll(true);
            co_await pending4;
            co_return;
        }
    }
    IGuiActivitySettingsStore* store = m_settingsStore;
    auto pending5 = RunInBackground([store, workspace, wanted] { return store->SetEnabled(workspace, wanted); });
    const GuiActivitySettingsUpdateResult result = co_await pending5;
    if (!self) co_return;
    // A failure is reported but does not end the method, because the reload below has to set the
    // switch back.
    if (!result.Succeeded) {
        auto pending6 = ActionUi::ShowMessageAsync(m_dialogs, this, QStringLiteral("Activity settings update failed"),
                                                   QStringLiteral("Activity recording could not be changed."),
                                                   result.Message.value_or(QString()), MessageWindowIcon::Error);
        co_await pending6;
        if (!self) co_return;
    }
    auto pending7 = ReloadAll(true);
    co_await pending7;
}

// Runs one operation with the buttons off and reloads afterwards, whether it succeeded, returned
// false or threw. The function is taken by value, so it and its captures live in this coroutine
// until the operation ends.
QFuture<void> ActivityWindow::RunActivityOperationAsync(std::function<QFuture<bool>()> operation) {
    if (m_operationRunning) co_return;
    QPointer<ActivityWindow> self(this);
    m_operationRunning = true;
    // Passes the permission unchanged; the call is made only so that the buttons pick up the
    // running flag.
    SetOperationButtonsEnabled(m_operationsAllowed);
    try {
        auto pending8 = operation();
        co_await pending8;
    } catch (...) {
        // The action reports its own failures; the window reloads whatever happened.
    }
    if (!self) co_return;
    // Cleared before the reload, because ApplyHeader enables the buttons again only when no
    // operation is running.
    m_operationRunning = false;
    auto pending9 = ReloadAll(true);
    co_await pending9;
}

QFuture<void> ActivityWindow::VerifyActivityAsync() {
    // Verifying changes nothing the user has to agree to, so it starts without a confirmation.
    if (!m_action || m_operationRunning) return QtFuture::makeReadyFuture();
    // The shared pointer keeps the action alive until the operation ends, even if SetContext
    // replaces m_action meanwhile.
    std::shared_ptr<WorkspaceActivityAction> action = m_action;
    QPointer<ActivityWindow> owner(this);
    const QString workspace = m_workspacePath;
    return RunActivityOperationAsync([action, owner, workspace] { return action->TryVerifyAsync(owner, workspace); });
}

// Shared by prune and clear: asks with the working folder named, then runs the action method that
// run points to.
QFuture<void> ActivityWindow::ConfirmAndRunAsync(QString title, QString message, QString note,
                                                 QFuture<bool> (WorkspaceActivityAction::*run)(QWidget*, QString)) {
    if (!m_action || m_operationRunning) co_return;
    QPointer<ActivityWindow> self(this);
    // Copied before the question, so the operation works on the folder the user saw and agreed to.
    const QString workspace = m_workspacePath;
    std::shared_ptr<WorkspaceActivityAction> action = m_action;
    auto pending10 = ActionUi::ConfirmAsync(m_dialogs, this, title, message,
                                            QStringLiteral("Working folder:\n") + workspace + QStringLiteral("\n\n") + note);
    const bool yes = co_await pending10;
    if (!self || !yes) co_return;
    // RunActivityOperationAsync checks the running flag again, since another operation may have
    // started while the question was open.
    auto pending11 = RunActivityOperationAsync([action, self, workspace, run] {
        return (action.get()->*run)(self, workspace);
    });
    co_await pending11;
}

QFuture<void> ActivityWindow::PruneActivityAsync() {
    // The title, texts and member function are all that sets prune apart from clear.
    return ConfirmAndRunAsync(
        QStringLiteral("Prune activity history?"),
        QStringLiteral("Old activity entries that exceed the configured retention policy will be removed."),
        QStringLiteral("The retained prefix/hash-chain state remains in activity metadata."),
        &WorkspaceActivityAction::TryPruneAsync);
}

QFuture<void> ActivityWindow::ClearActivityAsync() {
    return ConfirmAndRunAsync(
        QStringLiteral("Clear activity history?"), QStringLiteral("This removes retained activity entries for this workspace."),
        QStringLiteral("If recording is currently on, the clear operation itself may remain as a new entry."),
        &WorkspaceActivityAction::TryClearAsync);
}

QFuture<void> ActivityWindow::OpenSettingsJsonAsync() {
    // Opening the settings or the folder takes no running flag, so both work during an operation,
    // and neither reloads afterwards.
    if (!m_action) co_return;
    std::shared_ptr<WorkspaceActivityAction> action = m_action;
    auto pending12 = action->TryOpenSettingsJsonAsync(this, m_workspacePath);
    co_await pending12;
}

QFuture<void> ActivityWindow::OpenActivityFolderAsync() {
    if (!m_action) co_return;
    // The local copy holds the action until the wait is over, as in OpenSettingsJsonAsync.
    std::shared_ptr<WorkspaceActivityAction> action = m_action;
    auto pending13 = action->TryOpenActivityFolderAsync(this, m_workspacePath);
    co_await pending13;
}

} // namespace kavel::gui
