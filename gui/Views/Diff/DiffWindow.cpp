// The diff options window: its construction, the request it was opened on, the right side's
// drop-downs, the options with their preview and validation, and the window's events. The run
// is in DiffWindow.Run.cpp, the text rules of its outcome in DiffWindow.OutcomeText.cpp.
#include "gui/Views/Diff/DiffWindow.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Styles/ComboBoxMenuPaletteStyler.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Styles/KavelToolTipFactory.h"
#include "gui/Views/Compare/ComparePathRules.h"
#include "gui/Views/Compare/CompareTargetUiHelper.h"
#include "gui/Views/Compare/SnapshotPickerUiHelper.h"
#include "gui/Views/Compare/SnapshotSelectorText.h"
#include "ui_DiffWindow.h"

namespace kavel::gui {

namespace {

// These texts are both the items of the type drop-downs and the values the code compares:
// IsRightSnapshot tests the current item against kSnapshot, and ApplyRequest compares the
// request's kind with it. Rewording one for display changes those tests too.
const QString kWorkspace = QStringLiteral("workspace");
const QString kSnapshot = QStringLiteral("snapshot");

bool IsBlank(const QString& text) { return text.trimmed().isEmpty(); }

// The first non-empty of the texts.
QString FirstPresent(std::initializer_list<QString> texts) {
    // Tests isEmpty, not IsBlank: a text of spaces counts as present and hides the ones after it.
    // With nothing present the result is a null string.
    for (const QString& text : texts) {
        if (!text.isEmpty()) return text;
    }
    return QString();
}

// The optional is tested, not the number, so a known size of 0 still gets a line; only an unknown
// size clears the text.
QString SizeLine(const std::optional<std::int64_t>& size) {
    return size ? QStringLiteral("Size: ") + ComparePathRules::FormatBytes(*size) : QString();
}

} // namespace

// ---- construction

DiffWindow::DiffWindow(DiffWindowComposition composition, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::DiffWindow>()), m_composition(std::move(composition)) {
    // RunDiffAsync calls through the runner without a check, so a composition without one is
    // refused before any widget is built.
    if (!m_composition.Commands) throw ArgumentNullError("composition");
    m_ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
    m_index = std::make_shared<WorkspaceSnapshotIndexService>(ServiceFactory::Paths(), ServiceFactory::ManifestStore());

    for (QComboBox* combo : {m_ui->LeftTypeCombo, m_ui->LeftSpaceCombo, m_ui->LeftSnapshotCombo, m_ui->RightTypeCombo,
                             m_ui->RightSpaceCombo, m_ui->RightSnapshotCombo}) {
        ComboBoxMenuPaletteStyler::Attach(combo);
        // The two sides share the width equally, whatever their items hold.
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(8);
        combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The left side is fixed by the opener: its drop-downs only show it.
    for (QComboBox* combo : {m_ui->LeftTypeCombo, m_ui->LeftSpaceCombo, m_ui->LeftSnapshotCombo}) {
        // Both settings are needed: the first keeps clicks and the wheel away, the second the
        // keyboard. The drop-downs stay enabled, so they are not drawn greyed out.
        combo->setAttribute(Qt::WA_TransparentForMouseEvents);
        combo->setFocusPolicy(Qt::NoFocus);
    }
    m_ui->LeftTypeCombo->addItem(kSnapshot);
    m_ui->LeftSpaceCombo->addItem(QString());
    m_ui->LeftSnapshotCombo->addItem(QString());
    m_ui->RightTypeCombo->addItems({kWorkspace, kSnapshot});
    m_ui->RightTypeCombo->setCurrentIndex(0);
    CompareTargetUiHelper::SetDropdownsToWorkspace(m_ui->RightSpaceCombo, m_ui->RightSnapshotCombo);
    // This default is really passed on: an untouched box yields "--limit 200", an emptied one
    // leaves the option out.
    m_ui->LimitBox->setText(QStringLiteral("200"));
    // In a QDialog, Enter in a line edit clicks the default or an auto-default button. With both
    // off, Enter in the prefix or limit box cannot start a run or close the window.
    for (QPushButton* button : {m_ui->RunButton, m_ui->CancelButton, m_ui->CommandPreviewButton}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    // A push button takes its size hint from its own text and icon, not from a layout placed
    // inside it, so the minimum comes from that layout.
    m_ui->CommandPreviewButton->setMinimumSize(m_ui->CommandPreviewButton->layout()->sizeHint());
    SetWidgetOpacity(m_ui->CommandPreviewButton, 0.85);
    m_ui->CommandPreviewLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The one-line texts take the width their column gives; the path texts have tool tips of their own.
    for (ElidedLabel* label : {m_ui->LeftPathText, m_ui->RightPathText, m_ui->FooterText}) {
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    m_ui->LeftPathText->SetAutoToolTip(false);
    m_ui->RightPathText->SetAutoToolTip(false);
    m_ui->CommandPreviewChevron->setAttribute(Qt::WA_TransparentForMouseEvents);

    // Connected only after the first fill above, so setting the initial items and the limit does
    // not run the handlers while no request has been applied.
    connect(m_ui->RightTypeCombo, &QComboBox::currentIndexChanged, this, &DiffWindow::RightTypeCombo_SelectionChanged);
    connect(m_ui->RightSpaceCombo, &QComboBox::currentIndexChanged, this, &DiffWindow::RightSpaceCombo_SelectionChanged);
    connect(m_ui->RightSnapshotCombo, &QComboBox::currentIndexChanged, this,
            &DiffWindow::RightSnapshotCombo_SelectionChanged);
    connect(m_ui->PrefixBox, &QLineEdit::textChanged, this, &DiffWindow::RefreshAfterOptionChange);
    connect(m_ui->LimitBox, &QLineEdit::textChanged, this, &DiffWindow::RefreshAfterOptionChange);
    connect(m_ui->NoListCheckBox, &QCheckBox::toggled, this, &DiffWindow::RefreshAfterOptionChange);
    connect(m_ui->CommandPreviewButton, &QPushButton::clicked, this, &DiffWindow::ToggleCommandPreview);
    connect(m_ui->RunButton, &QPushButton::clicked, this, [this] { RunButton_Click(); });
    connect(m_ui->CancelButton, &QPushButton::clicked, this, &DiffWindow::CancelButton_Click);

    setFixedWidth(kWidth);
    UpdateHeight();
}

// The delegated constructor has finished before ApplyRequest runs, so the widgets and connections
// exist. If ApplyRequest throws, the destructor still runs.
DiffWindow::DiffWindow(const DiffRequest& request, QWidget* parent)
    : DiffWindow(DiffWindowComposition{GuiCompositionRoot::CreateRunner()}, parent) {
    ApplyRequest(request);
}

// Covers a window that is deleted without passing through done(). After done() both calls are
// harmless: the progress pointer has already been taken, and cancelling does nothing without a
// run. A run still under way holds its own token and runner and notices through its QPointer that
// the window has gone.
DiffWindow::~DiffWindow() {
    RequestCancel();
    CloseProgressWindowSilently();
}

// ---- applying the request

void DiffWindow::ApplyRequest(const DiffRequest& request) {
    // Kept before anything else because the size lines and the fill of the right target read
    // m_request, also long after this method has returned.
    m_request = request;
    m_root = request.WorkspaceRoot;
    m_leftSpace = request.Left.SpaceName;
    m_leftSnapshotId = request.Left.SnapshotId;
    // The same choice of path as displayPath below, but in the form for the command line; it ends
    // up in the prefix box, the other only in the texts.
    m_prefill = ComparePathRules::NormalizeRelPathForCli(
        FirstPresent({request.RelativePath, request.Left.RelativePath, request.Right.RelativePath}));

    const QString displayPath = ComparePathRules::NormalizeRelForDisplay(
        FirstPresent({request.RelativePath, request.Left.RelativePath, request.Right.RelativePath}));
    const QString fileName = ComparePathRules::GetDisplayFileName(displayPath);
    m_ui->HeaderText->setText(IsBlank(fileName) ? QStringLiteral("Diff") : fileName);
    {
        const QSignalBlocker spaceBlocker(m_ui->LeftSpaceCombo);
        const QSignalBlocker snapshotBlocker(m_ui->LeftSnapshotCombo);
        m_ui->LeftSpaceCombo->clear();
        m_ui->LeftSpaceCombo->addItem(m_leftSpace);
        m_ui->LeftSpaceCombo->setCurrentIndex(0);
        m_ui->LeftSnapshotCombo->clear();
        m_ui->LeftSnapshotCombo->addItem(SnapshotSelectorText::NormalizeForDisplay(m_leftSnapshotId));
        m_ui->LeftSnapshotCombo->setCurrentIndex(0);
    }
    const QString leftPath = ComparePathRules::NormalizeRelForDisplay(request.Left.RelativePath);
    const QString rightPath = ComparePathRules::NormalizeRelForDisplay(request.Right.RelativePath);
    m_ui->LeftPathText->setText(IsBlank(leftPath) ? displayPath : leftPath);
    m_ui->RightPathText->setText(IsBlank(rightPath) ? displayPath : rightPath);

    // Tool tips: the file on disk, else the snapshot (left) or the kind (right).
    std::optional<QString> leftTip;
    if (!IsBlank(request.Left.FilePath)) {
        leftTip = request.Left.FilePath;
    } else if (!IsBlank(request.Left.SpaceName) && !IsBlank(request.Left.SnapshotId)) {
        leftTip = QStringLiteral("snapshot ") + request.Left.SpaceName + QLatin1Char(' ') + request.Left.SnapshotId;
    }
    KavelToolTipFactory::SetText(m_ui->LeftPathText, leftTip);
    KavelToolTipFactory::SetText(m_ui->RightPathText,
                                 IsBlank(request.Right.FilePath) ? request.Right.Kind : request.Right.FilePath);

    m_leftSize = request.Left.SizeBytes;
    m_rightSize = request.Right.SizeBytes;
    // The right line depends on the type drop-down, which still holds its earlier choice here. It
    // is worked out again below, once the right target is set.
    ApplySizeLines();
    // Sizes the opener did not know are asked of the file system on a pool thread.
    if (!request.IsFolder && ((!m_leftSize && !IsBlank(request.Left.FilePath)) ||
                              (!m_rightSize && !IsBlank(request.Right.FilePath)))) {
        // A side whose size is known gets an empty path, and its result is ignored later. With
        // left = 10 and right unknown, only the right file matters and m_leftSize stays 10.
        const QString leftFile = m_leftSize ? QString() : request.Left.FilePath;
        const QString rightFile = m_rightSize ? QString() : request.Right.FilePath;
        QPointer<DiffWindow> self(this);
        // Passing the window as context to then() brings the continuation back to the window's
        // thread, which it needs because it sets label texts.
        RunInBackground([leftFile, rightFile] {
            return std::make_pair(ComparePathRules::TryGetFileSizeBytes(leftFile),
                                  ComparePathRules::TryGetFileSizeBytes(rightFile));
        }).then(this, [this](std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> sizes) {
            if (!m_leftSize) m_leftSize = sizes.first;
            if (!m_rightSize) m_rightSize = sizes.second;
            ApplySizeLines();
        });
    }

    // The right target, with the guard set while the window changes its drop-downs.
    const bool snapshot = request.Right.Kind.compare(kSnapshot, Qt::CaseInsensitive) == 0;
    // Without the guard, setCurrentIndex would run RightTypeCombo_SelectionChanged and so
    // SetRightMode a second time, with two fills for a snapshot target. The direct call is needed
    // anyway: an index that does not change sends no signal.
    m_guard = true;
    try {
        m_ui->RightTypeCombo->setEnabled(!IsBlank(m_root));
        m_ui->RightTypeCombo->setCurrentIndex(snapshot ? 1 : 0);
        SetRightMode(snapshot);
    } catch (...) {
        // A guard left on would make the three selection handlers of the right side return at once
        // from then on.
        m_guard = false;
        throw;
    }
    m_guard = false;
    SetBanner(QString());
    if (!IsBlank(m_prefill)) {
        m_ui->PrefixBox->setText(request.IsFolder ? ComparePathRules::EnsureTrailingSlash(m_prefill) : m_prefill);
    }
    UpdateRightPreviewFromTargetSelection();
    // Called directly because setText reports only a changed text, and a blank prefill does not
    // touch the box at all.
    RefreshAfterOptionChange();
}

void DiffWindow::ApplySizeLines() {
    m_ui->LeftSizeText->setText(m_request.IsFolder ? QString() : SizeLine(m_leftSize));
    UpdateRightPreviewFromTargetSelection();
}

// m_rightSize belongs to the file the window was opened on, not to whatever snapshot is picked
// later, so it shows only while the right side is the workspace. Folders show no size.
void DiffWindow::UpdateRightPreviewFromTargetSelection() {
    const bool show = !m_request.IsFolder && !IsRightSnapshot();
    m_ui->RightSizeText->setText(show ? SizeLine(m_rightSize) : QString());
}

// ---- the right target

bool DiffWindow::IsRightSnapshot() const { return m_ui->RightTypeCombo->currentText() == kSnapshot; }

// Callers hold m_guard, since changing the drop-downs sends their signals. The workspace mode is
// complete on return; for a snapshot the lists are filled by a coroutine that refreshes the window
// itself, so its future is dropped. The footer set here is later overwritten by the error output
// lines of a run.
void DiffWindow::SetRightMode(bool snapshot) {
    m_ui->FooterText->setText(snapshot ? QStringLiteral("Snapshot <-> Snapshot") : QStringLiteral("Snapshot <-> Workspace"));
    if (!snapshot) {
        CompareTargetUiHelper::SetDropdownsToWorkspace(m_ui->RightSpaceCombo, m_ui->RightSnapshotCombo);
        return;
    }
    CompareTargetUiHelper::SetDropdownsToSnapshotEnabled(m_ui->RightSpaceCombo, m_ui->RightSnapshotCombo,
                                                         CompareTargetUiHelper::kPlaceholder);
    FillRightTargetAsync(true);
}

// Fills the space list if asked, then the snapshots of the selected space. When the user has just
// picked a space, spacesToo is false, so the list with that choice is left alone. The window can
// go during either wait, so self is checked before members are used again.
QFuture<void> DiffWindow::FillRightTargetAsync(bool spacesToo) {
    QPointer<DiffWindow> self(this);
    // Lets the helper mute the selection handlers while it changes the lists. It may be called
    // after the window has gone, hence the check.
    const PickerGuard guard = [self](bool on) {
        if (self) self->SetGuard(on);
    };
    // A count and not a flag, because fills can overlap: two quick changes of the space give 2,
    // and when the first fill ends the count is 1, so the target still reads as loading.
    ++m_rightFills;
    const auto done = [self] {
        if (self) --self->m_rightFills;
    };
    if (spacesToo) {
        auto spaces = SnapshotPickerUiHelper::PopulateSpacesAsync(m_root, m_ui->RightSpaceCombo, m_request.Right.SpaceName,
                                                                  true, m_index, guard);
        const bool applied = co_await spaces;
        // Without an applied space list the snapshots are not asked for. done() returns nothing
        // and checks self on its own, so it can serve as the co_return operand here.
        if (!self || !applied) co_return done();
    }
    auto snapshots = SnapshotPickerUiHelper::PopulateSnapshotsForSelectedSpaceAsync(
        m_root, m_ui->RightSpaceCombo, m_ui->RightSnapshotCombo, m_request.Right.SnapshotId, true, m_index, guard);
    const bool applied = co_await snapshots;
    done();
    if (!self || !applied) co_return;
    UpdateRightPreviewFromTargetSelection();
    // Selections made under the guard did not reach the handlers, so the preview and validation
    // are brought up to date here.
    RefreshAfterOptionChange();
}

bool DiffWindow::IsRightTargetLoading() const { return m_rightFills > 0; }

void DiffWindow::RightTypeCombo_SelectionChanged() {
    if (m_guard) return;
    m_guard = true;
    try {
        // Runs under the guard because switching the mode changes the space and snapshot
        // drop-downs; their handler would otherwise start another fill.
        SetRightMode(IsRightSnapshot());
    } catch (...) {
        m_guard = false;
        throw;
    }
    m_guard = false;
    UpdateRightPreviewFromTargetSelection();
    RefreshAfterOptionChange();
}

void DiffWindow::RightSpaceCombo_SelectionChanged() {
    if (m_guard) return;
    // Only the snapshots depend on the space. The refresh below does not wait for them; the fill
    // refreshes again when it has been applied.
    FillRightTargetAsync(false);
    UpdateRightPreviewFromTargetSelection();
    RefreshAfterOptionChange();
}

void DiffWindow::RightSnapshotCombo_SelectionChanged() {
    if (m_guard) return;
    UpdateRightPreviewFromTargetSelection();
    RefreshAfterOptionChange();
}

// ---- options, preview and validation

DiffArgumentsResult DiffWindow::TryBuildDiffArguments(bool forRun) const {
    // The first failing check decides the message, which the window shows to the user as the
    // validation text and in the preview. The literals are read as Latin-1.
    const auto fail = [](const char* message) { return DiffArgumentsResult{false, {}, QString::fromLatin1(message)}; };
    if (IsBlank(m_root)) return fail("Workspace root is not set.");
    if (IsBlank(m_leftSpace)) return fail("Left snapshot space is not set.");
    if (IsBlank(m_leftSnapshotId)) return fail("Left snapshot is not set.");

    const QString limitText = m_ui->LimitBox->text().trimmed();
    std::optional<std::int32_t> limit;
    if (!limitText.isEmpty()) {
        // An empty box leaves limit unset, which is valid; text that does not parse fails the
        // build. The option is later written from the parsed number, not from the typed text.
        limit = TextUtil::TryParseInt32(limitText.toStdString());
        if (!limit) return fail("Invalid limit.");
    }

    // A typed path: folded, never trimmed.
    const QString prefix = ComparePathRules::NormalizePrefixForCli(m_ui->PrefixBox->text());
    if (!IsBlank(prefix)) {
        // Anchored to one letter and a colon at the start: "C:/work" and "c:work" are refused,
        // "docs/c:x" passes this test.
        static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
        if (drive.match(prefix).hasMatch()) return fail("Prefix must be a relative path.");
        if (ComparePathRules::ContainsDotDotSegment(prefix)) return fail("Prefix must not contain '..'.");
    }

    QStringList arguments{QStringLiteral("diff")};
    // A space name that starts with '-' would read as an option in the positional forms, so it
    // goes with --l-space / --r-space.
    const bool optionForm = m_leftSpace.startsWith(QLatin1Char('-'));
    // For the left snapshot S1 in space main, the workspace gives "diff main S1 ."; with a space
    // named -x it becomes "diff S1 . --l-space -x".
    if (!IsRightSnapshot()) {
        if (optionForm) {
            arguments << m_leftSnapshotId << QStringLiteral(".") << QStringLiteral("--l-space") << m_leftSpace;
        } else {
            arguments << m_leftSpace << m_leftSnapshotId << QStringLiteral(".");
        }
    } else {
        const std::optional<QString> rightSpace = SnapshotPickerUiHelper::SelectedText(m_ui->RightSpaceCombo);
        if (!rightSpace) return fail("Select right space.");
        const std::optional<QString> rightId = SnapshotPickerUiHelper::SelectedText(m_ui->RightSnapshotCombo);
        if (!rightId) return fail("Select right snapshot.");
        // Left S1 in main and right S2 in main give "diff main S1 S2"; a right space dev gives
        // "diff S1 S2 --l-space main --r-space dev". A space starting with '-' takes the long form
        // even when both sides share it, so its name appears twice.
        if (*rightSpace == m_leftSpace && !optionForm) {
            arguments << m_leftSpace << m_leftSnapshotId << *rightId;
        } else {
            arguments << m_leftSnapshotId << *rightId << QStringLiteral("--l-space") << m_leftSpace
                      << QStringLiteral("--r-space") << *rightSpace;
        }
    }
    // The only difference between the two builds. The run's output goes to DiffResultParser, while
    // the preview and the command text show the command without this option.
    if (forRun) arguments << QStringLiteral("--json");
    if (m_ui->NoListCheckBox->isChecked()) arguments << QStringLiteral("--no-list");
    if (limit) arguments << QStringLiteral("--limit") << QString::number(*limit);
    // The value is an element of its own, so spaces in it need no quoting here; the text form is
    // left to CommandLineFormatter.
    if (!IsBlank(prefix)) arguments << QStringLiteral("--prefix") << prefix;
    return {true, arguments, QStringLiteral("OK.")};
}

void DiffWindow::UpdateCommandPreviewText() {
    const DiffArgumentsResult built = TryBuildDiffArguments(false);
    if (built.Success) {
        m_ui->CommandPreviewText->setText(QStringLiteral("kavel ") + CommandLineFormatter::Format(built.Arguments));
    } else {
        m_ui->CommandPreviewText->setText(IsBlank(built.Message) ? QStringLiteral("(invalid options)") : built.Message);
    }
    QueueHeightUpdate();
}

// Options can change during a run, so valid ones alone do not enable Run. RunAsync clears m_run
// before it calls this at its end, which is what lets the button come back.
void DiffWindow::ValidateOptionsAndUpdateUi() {
    const DiffArgumentsResult built = TryBuildDiffArguments(false);
    m_ui->OptionsValidationText->setText(built.Message);
    m_ui->RunButton->setEnabled(built.Success && !IsRunning());
    QueueHeightUpdate();
}

void DiffWindow::RefreshAfterOptionChange() {
    UpdateCommandPreviewText();
    ValidateOptionsAndUpdateUi();
}

void DiffWindow::SetBanner(const QString& text) {
    const bool show = !IsBlank(text);
    m_ui->BannerText->setText(show ? text : QString());
    m_ui->Banner->setVisible(show);
    QueueHeightUpdate();
}

void DiffWindow::ToggleCommandPreview() {
    m_previewExpanded = !m_previewExpanded;
    m_ui->CommandPreviewFrame->setVisible(m_previewExpanded);
    m_ui->CommandPreviewChevron->setIconKey(m_previewExpanded ? QStringLiteral("IconChevronUp")
                                                              : QStringLiteral("IconChevronDown"));
    QueueHeightUpdate();
}

// The height follows the content (banner, wrapped texts, preview); the width stays fixed.
void DiffWindow::QueueHeightUpdate() {
    // One option change asks for the height twice, from the preview and from the validation. The
    // flag folds such requests into one step, which runs after the current handler has set all its
    // texts.
    if (m_heightQueued) return;
    m_heightQueued = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before measuring, so a request made during the update queues a new step instead
        // of being lost.
        m_heightQueued = false;
        UpdateHeight();
    });
}

void DiffWindow::UpdateHeight() {
    QLayout* root = layout();
    // Applies pending layout changes first; otherwise the hints could still describe the old
    // texts.
    root->activate();
    // Wrapped texts need more height the narrower they are, so where the layout supports it the
    // height is asked for at the fixed width. The plain size hint serves the other case.
    const int height = root->hasHeightForWidth() ? root->totalHeightForWidth(kWidth) : root->totalSizeHint().height();
    setFixedHeight(std::max(height, root->totalMinimumSize().height()));
}

// ---- window events

void DiffWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    UpdateHeight();
    QTimer::singleShot(0, this, [this] { m_ui->PrefixBox->setFocus(Qt::OtherFocusReason); });
}

void DiffWindow::keyPressEvent(QKeyEvent* event) {
    // Esc has no meaning here: it neither closes the window nor cancels a run.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // QDialog would reject the dialog on Esc. Accepting the event also keeps it from
        // travelling on to the parent widget.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Accepting, rejecting and closing a visible dialog all come through here, so a run is cancelled
// whichever way the window ends. The cancel is only a request: the run's coroutine finishes later
// and checks whether the window still exists.
void DiffWindow::done(int result) {
    RequestCancel();
    CloseProgressWindowSilently();
    QDialog::done(result);
}

} // namespace kavel::gui
