// The fuse window's frame: construction, the named controls, LEFT and RIGHT with their cards, the
// error line, the fuse run and disposal.
#include "gui/Views/Fuse/FuseWindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>

#include "core/Common/Base/Errors.h"
#include "gui/Actions/ActionSeams.h"
#include "gui/DetachedTask.h"
#include "gui/Services/AppStateService.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Styles/ComboBoxMenuPaletteStyler.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Views/Interaction/ExclusiveRunGate.h"
#include "gui/Views/Interaction/NotesPresenter.h"
#include "gui/Views/Interaction/SnapshotJumpController.h"
#include "gui/Views/Main/FilesTabDelegates.h"
#include "gui/Views/SnapshotList/SnapshotCardList.h"
#include "ui_FuseWindow.h"

namespace kavel::gui {

namespace {

// Dims the "Not selected" text of an empty card; FillCard sets a filled card back to 1.0.
constexpr qreal kNotSelectedOpacity = 0.45;

// Turns the fuse action's bool answer into the void future that RunBusyAsync's operation has to
// return.
QFuture<void> Discard(QFuture<bool> work) { co_await work; }

// A "Copy" entry on a value the user may want elsewhere (the cut values cannot be selected).
void AddCopyAction(QLabel* value) {
    auto* copy = new QAction(QStringLiteral("Copy"), value);
    // The text is read when the entry is chosen, so it is the value shown at that moment. The
    // label is both parent of the action and context of the connection, so both end with it.
    QObject::connect(copy, &QAction::triggered, value, [value] { QApplication::clipboard()->setText(value->text()); });
    value->addAction(copy);
    value->setContextMenuPolicy(Qt::ActionsContextMenu);
}

} // namespace

// The space is the one that was listed, not the item's own. The date text is formatted once here,
// on the pool thread during a reload, and then only read.
SnapshotRowView SnapshotRowView::FromItem(const QString& space, const SnapshotListItem& item) {
    return SnapshotRowView{space, item, item.CreatedLocalText(), item.SnapshotId()};
}

FuseWindow::FuseWindow(FuseWindowComposition composition, QWidget* parent)
    : QDialog(parent), m_items(MakeSnapshotRows()), m_rows(std::make_shared<const QList<SnapshotRowView>>()) {
    const FuseWindowServices& services = composition.Services;
    // The services and actions are checked in the constructor, so the methods can use them without
    // testing for null. State comes first, before any control is built.
    if (services.State == nullptr) throw ArgumentNullError("composition");
    Ui::FuseWindow layout;
    // The layout object may go at the end of the constructor: setupUi makes the widgets children
    // of this window, and BindControls finds them again by name.
    layout.setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    resize(990, 760);

    m_state = services.State;
    m_paths = services.Paths;
    m_index = services.IndexService;
    m_manifest = services.ManifestStore;
    m_actions = composition.Actions;
    // The default shell serves until UseSeams brings another one.
    m_shell = ActionSeams::Default().Shell;
    if (!m_paths) throw ArgumentNullError("composition");
    if (!m_index || !m_manifest || !services.SnapshotNotes) throw ArgumentNullError("composition");
    if (!m_actions.WorkspaceFuse || !m_actions.WorkspaceOpenExtracted || !m_actions.WorkspaceRestorePath ||
        !m_actions.WorkspaceRestore || !m_actions.WorkspaceValidate) {
        throw ArgumentNullError("composition");
    }

    // The order is fixed: the presenters need the bound controls, and the wiring creates the model
    // and the run gate that the first reload and the requests depend on.
    BindControls();
    CreatePresenters(services);
    WireEvents();
    m_jump = new SnapshotJumpController(
        m_c.SearchBox, [this] { return m_items; }, [this] { return SelectedIndex(); },
        [this](int index) { JumpToIndex(index); }, this);

    // Remembered before the first reload, so that a state change which leaves the folder as it is
    // only refreshes the folder line instead of loading everything twice.
    m_lastWorkspace = KavelGuiPathService::WorkingFolderOrEmpty(m_state->WorkspacePath());
    UpdateWorkingFolderText();
    ReloadAllAsync();
}

FuseWindow::~FuseWindow() {
    // Covers a window destroyed without having been closed; after a normal close this call does
    // nothing.
    Dispose();
    // Dispose leaves the application-wide filter installed, so it is removed here; until then
    // eventFilter ignores keys once m_disposed is set.
    qApp->removeEventFilter(this);
}

// The strings have to match the object names in the form. Renaming a widget there needs the same
// change here, and the compiler will not notice a mismatch.
void FuseWindow::BindControls() {
    Controls& c = m_c;
    c.WorkingFolderPathText = Find<QLabel>(this, "WorkingFolderPathText");
    c.WorkingFolderStateText = Find<QLabel>(this, "WorkingFolderStateText");
    c.SpaceCombo = Find<QComboBox>(this, "SpaceCombo");
    c.OutputSpaceCombo = Find<QComboBox>(this, "OutputSpaceCombo");
    c.SearchBox = Find<QLineEdit>(this, "SearchBox");
    c.SnapshotList = Find<QListView>(this, "SnapshotList");
    c.DetailTabs = Find<QTabWidget>(this, "DetailTabs");
    c.FilesTab = Find<QWidget>(this, "FilesTab");
    c.DetailHeaderSpace = Find<QLabel>(this, "DetailHeaderSpace");
    c.DetailHeaderSeparator = Find<QLabel>(this, "DetailHeaderSeparator");
    c.DetailHeaderDate = Find<QLabel>(this, "DetailHeaderDate");
    c.ErrorText = Find<QLabel>(this, "ErrorText");
    c.LeftSpaceText = Find<QLabel>(this, "LeftSpaceText");
    c.LeftDateText = Find<QLabel>(this, "LeftDateText");
    c.LeftMillisBadge = Find<QWidget>(this, "LeftMillisBadge");
    c.LeftMillisText = Find<QLabel>(this, "LeftMillisText");
    c.LeftIdText = Find<QLabel>(this, "LeftIdText");
    c.RightSpaceText = Find<QLabel>(this, "RightSpaceText");
    c.RightDateText = Find<QLabel>(this, "RightDateText");
    c.RightMillisBadge = Find<QWidget>(this, "RightMillisBadge");
    c.RightMillisText = Find<QLabel>(this, "RightMillisText");
    c.RightIdText = Find<QLabel>(this, "RightIdText");
    c.SetLeftButton = Find<QPushButton>(this, "SetLeftButton");
    c.SetRightButton = Find<QPushButton>(this, "SetRightButton");
    c.CancelButton = Find<QPushButton>(this, "CancelButton");
    c.FuseButton = Find<QPushButton>(this, "FuseButton");
    c.OvSpace = Find<QLabel>(this, "OvSpace");
    c.OvSnapshotId = Find<QLabel>(this, "OvSnapshotId");
    c.OvDate = Find<QLabel>(this, "OvDate");
    c.OvVersion = Find<QLabel>(this, "OvVersion");
    c.OvFiles = Find<QLabel>(this, "OvFiles");
    c.OvTotalSize = Find<QLabel>(this, "OvTotalSize");
    c.FilesTree = Find<QTreeView>(this, "FilesTree");
    c.FilesSearchBox = Find<QLineEdit>(this, "FilesSearchBox");
    c.FilesList = Find<QListView>(this, "FilesList");
    c.FilesStatus = Find<QLabel>(this, "FilesStatus");
    c.FilesListStatus = Find<QLabel>(this, "FilesListStatus");
    c.NotesTab = Find<QWidget>(this, "NotesTab");
    c.NotesText = Find<QPlainTextEdit>(this, "NotesText");
    // This one is looked up with findChild and may be null; WireEvents tests it before setting its
    // attribute.
    c.BusyOverlay = findChild<QWidget*>(QStringLiteral("BusyOverlay"));
}

void FuseWindow::CreatePresenters(const FuseWindowServices& services) {
    // The window keeps the note service itself because the presenter receives only a raw pointer
    // to it.
    m_noteService = services.SnapshotNotes;
    m_notes = std::make_unique<NotesPresenter>(m_c.NotesText, m_noteService.get(), m_paths);
    ApplyFilesTabItemDelegates(m_c.FilesTree, m_c.FilesList);
    m_files = std::make_unique<FilesTabPresenter>(m_c.DetailTabs, m_c.FilesTab, m_c.FilesTree, m_c.FilesSearchBox,
                                                  m_c.FilesList, m_c.FilesStatus, m_c.FilesListStatus, m_manifest,
                                                  m_paths);
    // The window has no save action: the presenter answers scoped-save requests itself.
    m_files->OpenRequested.Subscribe([this](const auto& r) { return OnFilesOpenRequestedAsync(r); });
    m_files->OpenManyRequested.Subscribe([this](const auto& r) { return OnFilesOpenManyRequestedAsync(r); });
    m_files->RestoreRequested.Subscribe([this](const auto& r) { return OnFilesRestoreRequestedAsync(r); });
    m_files->RestoreManyRequested.Subscribe([this](const auto& r) { return OnFilesRestoreManyRequestedAsync(r); });
    m_files->ValidateRequested.Subscribe([this](const auto& r) { return OnFilesValidateRequestedAsync(r); });
    m_files->ValidateManyRequested.Subscribe([this](const auto& r) { return OnFilesValidateManyRequestedAsync(r); });
}

void FuseWindow::WireEvents() {
    Controls& c = m_c;
    m_model = new SnapshotListModel(this);
    // setModel gives the view a new selection model, so the model must be set before
    // selectionChanged is connected below; a connection made earlier would listen to the old one.
    c.SnapshotList->setModel(m_model);
    c.SnapshotList->setItemDelegate(new SnapshotCardDelegate(c.SnapshotList));
    // The viewport has to receive mouse moves without a pressed button, and hover updates, for the
    // card under the pointer to be redrawn.
    c.SnapshotList->setMouseTracking(true);
    c.SnapshotList->viewport()->setAttribute(Qt::WA_Hover);
    c.SnapshotList->viewport()->installEventFilter(this);
    c.NotesText->viewport()->installEventFilter(this);
    for (QComboBox* combo : {c.SpaceCombo, c.OutputSpaceCombo}) ComboBoxMenuPaletteStyler::Attach(combo);
    for (QLabel* value : {c.OvSpace, c.OvSnapshotId, c.OvDate, c.OvVersion, c.OvFiles, c.OvTotalSize}) {
        AddCopyAction(value);
    }
    SetWidgetOpacity(findChild<QWidget*>(QStringLiteral("LeftCardHint")), 0.75);
    for (const char* rule : {"LeftCardRule", "RightCardRule"}) SetWidgetOpacity(findChild<QWidget*>(rule), 0.85);
    SetWidgetOpacity(c.LeftIdText, 0.85);
    SetWidgetOpacity(c.RightIdText, 0.85);
    SetWidgetOpacity(findChild<QWidget*>(QStringLiteral("FuseSettingsRule")), 0.5);
    if (auto* splitter = findChild<QSplitter*>(QStringLiteral("BrowserSplitter"))) {
        // The factors 21 and 29 are the 2.1 to 2.9 split in whole numbers, as stretch factors are
        // integers. They steer how later size changes are shared, while showEvent sets the first
        // widths.
        splitter->setStretchFactor(0, 21);
        splitter->setStretchFactor(1, 29);
    }
    if (auto* splitter = findChild<QSplitter*>(QStringLiteral("FilesSplitter"))) {
        splitter->setStretchFactor(0, 2);
        splitter->setStretchFactor(1, 3);
    }
    m_gate = std::make_shared<ExclusiveRunGate>(this, c.BusyOverlay);
    // Mouse events that the overlay does not handle stop there instead of being passed to its
    // parent widget.
    if (c.BusyOverlay != nullptr) c.BusyOverlay->setAttribute(Qt::WA_NoMousePropagation);

    connect(c.SpaceCombo, &QComboBox::currentIndexChanged, this, &FuseWindow::OnSpaceSelectionChanged);
    connect(c.SnapshotList->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // ShowSnapshots selects a row under this flag, since the reload updates the detail itself
        // afterwards; without the test the detail would be loaded twice.
        if (!m_suppressListSelection) UpdateDetailsFromPrimaryAsync();
    });
    connect(c.DetailTabs, &QTabWidget::currentChanged, this, [this] { OnDetailTabChanged(); });
    connect(c.SetLeftButton, &QPushButton::clicked, this, &FuseWindow::SetLeftFromSelected);
    connect(c.SetRightButton, &QPushButton::clicked, this, &FuseWindow::SetRightFromSelected);
    connect(c.CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(c.FuseButton, &QPushButton::clicked, this, [this] { RaiseFailureWhenDone(FuseButton_OnClick()); });
    connect(m_state, &AppStateService::Changed, this, &FuseWindow::OnAppStateChanged);
    if (auto* open = findChild<QAction*>(QStringLiteral("NotesOpenAction"))) {
        connect(open, &QAction::triggered, this, &FuseWindow::OnNoteOpen);
    }
    // A closed dialog may live on for some time, so its work is stopped on closing and not only on
    // destruction.
    connect(this, &QDialog::finished, this, &FuseWindow::Dispose);
    // Key presses anywhere in the window are seen before their target (F6).
    qApp->installEventFilter(this);
}

// Passes the same replacements to all five actions and to the window's own shell, which opens
// notes. Without a shell in the seams the present one stays.
void FuseWindow::UseSeams(const ActionSeams& seams) {
    for (ActionBase* action : std::initializer_list<ActionBase*>{
             m_actions.WorkspaceFuse.get(), m_actions.WorkspaceOpenExtracted.get(), m_actions.WorkspaceRestorePath.get(),
             m_actions.WorkspaceRestore.get(), m_actions.WorkspaceValidate.get()}) {
        action->UseSeams(seams);
    }
    if (seams.Shell) m_shell = seams.Shell;
}

// ---- Opening, activation and keys ----

void FuseWindow::QueueFocusToSpaceCombo() {
    // The zero timer lets Qt finish its own focus handling for the show or activation event first.
    // By then the window may be gone, closed or busy, so all three are tested when the timer
    // fires.
    QPointer<FuseWindow> self(this);
    QTimer::singleShot(0, this, [self] {
        // A run in progress keeps the focus where it returns to afterwards.
        if (self && !self->m_disposed && !self->IsBusy()) self->m_c.SpaceCombo->setFocus(Qt::ActiveWindowFocusReason);
    });
}

void FuseWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Done at the first show only, because a later one must not undo a split the user has dragged.
    if (!m_columnsSized) {
        m_columnsSized = true;
        // The browser shares its width 2.1 : 2.9 and the Files tab 2 : 3 at first.
        if (auto* splitter = findChild<QSplitter*>(QStringLiteral("BrowserSplitter"))) {
            // The handle takes part of the width and is left out. The multiplication comes before
            // the division to lose little in integers, and the second pane takes the rest: 1000
            // gives 420 and 580, and 99 gives 41 and 58, so the sum stays exact.
            const int total = splitter->width() - splitter->handleWidth();
            if (total > 0) splitter->setSizes({total * 21 / 50, total - total * 21 / 50});
        }
    }
    if (!m_opened) {
        m_opened = true;
        QueueFocusToSpaceCombo();
    }
}

void FuseWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // The event is sent for gaining and for losing activation; only the first may move the focus.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) QueueFocusToSpaceCombo();
}

void FuseWindow::keyPressEvent(QKeyEvent* event) {
    // Escape does not close the window, and Enter presses only a focused button (never a default
    // one on behalf of another control).
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Enter:
    case Qt::Key_Return:
        // Accepting the key without calling QDialog keeps its default handling away, which would
        // reject the dialog on Escape and click the default button on Enter.
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

bool FuseWindow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
        // The filter on the application also sees events for objects that are not widgets, such as
        // native window objects, so the type is tested before the cast.
        if (!m_disposed && watched->isWidgetType()) {
            auto* target = static_cast<QWidget*>(watched);
            // Keys meant for other windows pass here as well. isAncestorOf is true only within the
            // same window, so F6 in a message box opened over this one is left alone.
            if ((target == this || isAncestorOf(target)) && OnFuseViewKeyDown(static_cast<QKeyEvent*>(event))) return true;
        }
        break;
    case QEvent::MouseButtonDblClick:
        if (watched == m_c.SnapshotList->viewport()) {
            // Let the list handle the press first, so the row under the pointer is selected.
            QTimer::singleShot(0, this, [self = QPointer<FuseWindow>(this)] {
                if (self && !self->m_disposed) self->SnapshotList_OnDoubleTapped();
            });
        } else if (watched == m_c.NotesText->viewport()) {
            OnNoteOpen();
            return true;
        }
        break;
    default:
        break;
    }
    return QDialog::eventFilter(watched, event);
}

// ---- LEFT and RIGHT ----

void FuseWindow::SetLeft(std::optional<SnapshotRowView> row) {
    m_left = std::move(row);
    UpdateSelectionFields();
}

void FuseWindow::SetRight(std::optional<SnapshotRowView> row) {
    m_right = std::move(row);
    UpdateSelectionFields();
}

void FuseWindow::SetLeftFromSelected() {
    const SnapshotRowView* row = SelectedRow();
    if (row == nullptr) return ShowError(QStringLiteral("Select a snapshot row first."));
    ClearError();
    // The row is copied into LEFT, so the card and a later fuse keep their snapshot when a reload
    // replaces the list or another space is shown.
    SetLeft(*row);
}

void FuseWindow::SetRightFromSelected() {
    const SnapshotRowView* row = SelectedRow();
    if (row == nullptr) return ShowError(QStringLiteral("Select a snapshot row first."));
    ClearError();
    // RIGHT holds its own copy too, so the two sides may come from different spaces, picked one
    // after the other.
    SetRight(*row);
}

void FuseWindow::SnapshotList_OnDoubleTapped() {
    const SnapshotRowView* row = SelectedRow();
    if (row == nullptr) return;
    ClearError();
    if (m_left) {
        SetRight(*row);
    } else {
        SetLeft(*row);
    }
}

QString FuseWindow::GetFuseCardDateText(const SnapshotRowView& row) {
    const QString date = row.DateText.trimmed();
    if (!date.isEmpty()) {
        // Cuts one trailing part in parentheses, found from the end: "A (x) (y)" becomes "A (x)".
        // A text that consists only of such a part is kept, and so is one that does not end with a
        // closing parenthesis.
        const qsizetype suffix = date.lastIndexOf(QStringLiteral(" ("));
        if (suffix > 0 && date.endsWith(QLatin1Char(')'))) return date.left(suffix);
        return date;
    }
    // Without a formatted date the list's own date text is used, and after that the id, so the
    // card still names its snapshot.
    const QString listDate = row.Item.ListDateText().trimmed();
    if (!listDate.isEmpty() && listDate != row.Item.SnapshotId()) return listDate;
    return row.Item.SnapshotId();
}

// Serves both sides with one set of rules, so LEFT and RIGHT cannot drift apart. An empty side
// clears all its texts, because the labels would otherwise keep the values of the previous
// snapshot.
void FuseWindow::FillCard(bool left) {
    const std::optional<SnapshotRowView>& row = left ? m_left : m_right;
    QLabel* space = left ? m_c.LeftSpaceText : m_c.RightSpaceText;
    QLabel* date = left ? m_c.LeftDateText : m_c.RightDateText;
    QWidget* badge = left ? m_c.LeftMillisBadge : m_c.RightMillisBadge;
    QLabel* millis = left ? m_c.LeftMillisText : m_c.RightMillisText;
    QLabel* id = left ? m_c.LeftIdText : m_c.RightIdText;
    space->setText(row ? row->Space : QString());
    date->setText(row ? GetFuseCardDateText(*row) : QStringLiteral("Not selected"));
    SetWidgetOpacity(date, row ? 1.0 : kNotSelectedOpacity);
    // The badge is a frame around its text and is hidden when there are no milliseconds, as it
    // would show up empty.
    badge->setVisible(row && !row->Item.ListMillisText().isEmpty());
    millis->setText(row ? row->Item.ListMillisText() : QString());
    id->setText(row ? row->FullId : QString());
}

void FuseWindow::UpdateSelectionFields() {
    FillCard(true);
    FillCard(false);
}

void FuseWindow::ShowError(const QString& text) {
    m_c.ErrorText->setText(text);
    // ClearError hides the label, so setting the text alone would not bring it back.
    m_c.ErrorText->setVisible(true);
}

void FuseWindow::ClearError() {
    m_c.ErrorText->setVisible(false);
    m_c.ErrorText->clear();
}

// ---- Fusing ----

QFuture<void> FuseWindow::FuseButton_OnClick() {
    // Removes the message of an earlier attempt first. The checks below then run in order, and the
    // first one that fails leaves its message and starts no run.
    ClearError();
    if (!m_left || !m_right) {
        ShowError(QStringLiteral("LEFT and RIGHT are required."));
        return CompletedFuture();
    }
    // Space names are compared without case and ids exactly. The same id in "Main" and "main" is
    // one snapshot and is refused, while the same id in "main" and "work" counts as two and is let
    // through.
    if (m_left->Space.compare(m_right->Space, Qt::CaseInsensitive) == 0 && m_left->FullId == m_right->FullId) {
        ShowError(QStringLiteral("LEFT and RIGHT must be different snapshots."));
        return CompletedFuture();
    }
    // The index is -1 when the space reload found no names, so the text alone would not be enough
    // to tell that a space is chosen.
    if (m_c.OutputSpaceCombo->currentIndex() < 0 || m_c.OutputSpaceCombo->currentText().trimmed().isEmpty()) {
        ShowError(QStringLiteral("Output space is required."));
        return CompletedFuture();
    }
    return ExecuteFuseAsync();
}

// The gate is created in WireEvents, so before that the window counts as idle.
bool FuseWindow::IsBusy() const { return m_gate && m_gate->IsTaken(); }

QFuture<void> FuseWindow::RunBusyAsync(std::function<QFuture<void>()> operation) {
    // The gate stays alive for the run even when the window goes meanwhile.
    const std::shared_ptr<ExclusiveRunGate> gate = m_gate;
    // Fusing and the Files tab's open, restore and validate requests all go through this one gate,
    // whose taken state is what IsBusy reports.
    auto run = gate->RunExclusiveAsync(std::move(operation), true);
    co_await run;
}

QFuture<void> FuseWindow::ExecuteFuseAsync() {
    // Both optionals are dereferenced below, so the rule checked by the button is checked again
    // for a direct call.
    if (!m_left || !m_right) co_return;
    // Copies, because a change of workspace during the run resets m_left and m_right, and the
    // window itself may go.
    const SnapshotRowView left = *m_left;
    const SnapshotRowView right = *m_right;
    const QString workspace = m_state->WorkspacePath();
    const QString output = m_c.OutputSpaceCombo->currentIndex() >= 0 ? m_c.OutputSpaceCombo->currentText() : QString();
    const std::shared_ptr<WorkspaceFuseAction> action = m_actions.WorkspaceFuse;
    const QPointer<FuseWindow> self(this);
    // A failure is held back until the reload has been started and is then thrown again, so it
    // still reaches the future that FuseButton_OnClick returns and the button's handler watches.
    std::exception_ptr error;
    try {
        auto run = RunBusyAsync([=] {
            return Discard(action->TryFuseAsync(self, workspace, output, left.FullId, right.FullId, left.Space,
                                                right.Space, QString()));
        });
        co_await run;
    } catch (...) {
        error = std::current_exception();
    }
    // Whatever the outcome, a new snapshot of the listed space shows at the top.
    if (self && !self->m_disposed) self->ReloadAllAsync();
    if (error) std::rethrow_exception(error);
}

// ---- Disposal ----

void FuseWindow::Dispose() {
    // Reached from the finished signal and from the destructor, so a second call has to do
    // nothing.
    if (m_disposed) return;
    // Set before the teardown steps, so that calls arriving while they run already see the window
    // as disposed of and start nothing new.
    m_disposed = true;
    disconnect(m_state, &AppStateService::Changed, this, &FuseWindow::OnAppStateChanged);
    // Each step has its own catch: a failure in one must not keep the others from running, nor
    // leave the destructor, where it would end the program.
    try {
        if (m_jump) m_jump->Dispose();
    } catch (...) {
    }
    try {
        if (m_files) m_files->Dispose();
    } catch (...) {
    }
    try {
        if (m_notes) m_notes->CancelPending();
    } catch (...) {
    }
    // Cancels the reload and detail work still under way; their coroutines test the token after
    // each wait and then leave the controls alone.
    m_reloadGuard.Cancel();
    m_detailGuard.Cancel();
}

} // namespace kavel::gui
