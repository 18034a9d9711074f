// The diff options window.
//
// A run, from "Run diff" to its end:
//  1. the options are built again without "--json"; their display form is the command text;
//  2. Run is disabled, Cancel reads "Cancel", the run's cancellation source is created;
//  3. the progress window opens over the window; kavel runs in blocks (every line break kept):
//     standard output is collected as UTF-8 on the runner's reading thread, standard error reaches
//     the UI thread in order (one queued step for whatever has arrived), where it is collected,
//     shown in the progress window and tracked for the footer line;
//  4. after the command has ended and every queued block has been handled, a cancelled run ends
//     quietly; exit code 0 is parsed on a pool thread and opens the result window, anything else
//     shows a message with a short summary and the report (built on a pool thread);
//  5. the progress window closes, Cancel reads "Close" again and Run follows the validation.
#include "gui/Views/Diff/DiffWindow.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPromise>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <mutex>
#include <utility>

#include "core/Common/Errors.h"
#include "core/Common/TextUtil.h"
#include "gui/Actions/ActionUi.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Styles/ComboBoxMenuPaletteStyler.h"
#include "gui/Styles/KavelToolTipFactory.h"
#include "gui/Styles/KavelWidgets.h"
#include "gui/Views/Compare/ComparePathRules.h"
#include "gui/Views/Compare/CompareTargetUiHelper.h"
#include "gui/Views/Diff/DiffResultParser.h"
#include "gui/Views/Diff/DiffResultWindow.h"
#include "gui/Views/Interaction/FileListEntryView.h"
#include "gui/Views/Widgets/MessageWindow.h"
#include "gui/Views/Widgets/ModalDialog.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "gui/Views/Compare/SnapshotPickerUiHelper.h"
#include "gui/Views/Compare/SnapshotSelectorText.h"
#include "ui_DiffWindow.h"

namespace kavel::gui {

namespace {

const QString kWorkspace = QStringLiteral("workspace");
const QString kSnapshot = QStringLiteral("snapshot");
const QString kCrLf = QStringLiteral("\r\n");

bool IsBlank(const QString& text) { return text.trimmed().isEmpty(); }

// The first non-empty of the texts.
QString FirstPresent(std::initializer_list<QString> texts) {
    for (const QString& text : texts) {
        if (!text.isEmpty()) return text;
    }
    return QString();
}

QString SizeLine(const std::optional<std::int64_t>& size) {
    return size ? QStringLiteral("Size: ") + ComparePathRules::FormatBytes(*size) : QString();
}

// The trimmed lines of text that are not empty.
QStringList TrimmedLines(const QString& text) {
    QStringList lines;
    for (const QStringView line : QStringView(text).split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        const QString trimmed = line.trimmed().toString();
        if (!trimmed.isEmpty()) lines.append(trimmed);
    }
    return lines;
}

bool StartsWithAny(const QString& line, std::initializer_list<const char*> prefixes) {
    for (const char* prefix : prefixes) {
        if (line.startsWith(QLatin1String(prefix), Qt::CaseInsensitive)) return true;
    }
    return false;
}

QString TrimEnd(const QString& text) {
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace()) --end;
    return text.left(end);
}

// A promise finished by a call queued on the UI thread: everything queued before it has run.
QFuture<void> AfterQueuedUiWork() {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    QMetaObject::invokeMethod(qApp, [promise] { promise->finish(); }, Qt::QueuedConnection);
    return future;
}

} // namespace

// What one run collects. Filled on the UI thread only.
// What one run collects. The runner's reading thread adds each block; standard error is handed to
// the UI thread in order, in one queued step however many blocks wait (a fast child must not fill
// the event queue with a step per block, which the UI thread would run without a break).
struct DiffWindow::RunState {
    std::mutex Lock;        // guards Stdout, NewStderr and DrainQueued
    QByteArray Stdout;      // UTF-8, complete once the run has ended
    QString NewStderr;      // standard error not yet handled on the UI thread
    bool DrainQueued = false;
    // UI thread only:
    QString Stderr;
    QString PendingLine;    // standard error since its last line break
};

// ---- construction

DiffWindow::DiffWindow(DiffWindowComposition composition, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::DiffWindow>()), m_composition(std::move(composition)) {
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
        combo->setAttribute(Qt::WA_TransparentForMouseEvents);
        combo->setFocusPolicy(Qt::NoFocus);
    }
    m_ui->LeftTypeCombo->addItem(kSnapshot);
    m_ui->LeftSpaceCombo->addItem(QString());
    m_ui->LeftSnapshotCombo->addItem(QString());
    m_ui->RightTypeCombo->addItems({kWorkspace, kSnapshot});
    m_ui->RightTypeCombo->setCurrentIndex(0);
    CompareTargetUiHelper::SetDropdownsToWorkspace(m_ui->RightSpaceCombo, m_ui->RightSnapshotCombo);
    m_ui->LimitBox->setText(QStringLiteral("200"));
    for (QPushButton* button : {m_ui->RunButton, m_ui->CancelButton, m_ui->CommandPreviewButton}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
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

DiffWindow::DiffWindow(const DiffRequest& request, QWidget* parent)
    : DiffWindow(DiffWindowComposition{GuiCompositionRoot::CreateRunner()}, parent) {
    ApplyRequest(request);
}

DiffWindow::~DiffWindow() {
    RequestCancel();
    CloseProgressWindowSilently();
}

// ---- applying the request

void DiffWindow::ApplyRequest(const DiffRequest& request) {
    m_request = request;
    m_root = request.WorkspaceRoot;
    m_leftSpace = request.Left.SpaceName;
    m_leftSnapshotId = request.Left.SnapshotId;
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
    ApplySizeLines();
    // Sizes the opener did not know are asked of the file system on a pool thread.
    if (!request.IsFolder && ((!m_leftSize && !IsBlank(request.Left.FilePath)) ||
                              (!m_rightSize && !IsBlank(request.Right.FilePath)))) {
        const QString leftFile = m_leftSize ? QString() : request.Left.FilePath;
        const QString rightFile = m_rightSize ? QString() : request.Right.FilePath;
        QPointer<DiffWindow> self(this);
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
    m_guard = true;
    try {
        m_ui->RightTypeCombo->setEnabled(!IsBlank(m_root));
        m_ui->RightTypeCombo->setCurrentIndex(snapshot ? 1 : 0);
        SetRightMode(snapshot);
    } catch (...) {
        m_guard = false;
        throw;
    }
    m_guard = false;
    SetBanner(QString());
    if (!IsBlank(m_prefill)) {
        m_ui->PrefixBox->setText(request.IsFolder ? ComparePathRules::EnsureTrailingSlash(m_prefill) : m_prefill);
    }
    UpdateRightPreviewFromTargetSelection();
    RefreshAfterOptionChange();
}

void DiffWindow::ApplySizeLines() {
    m_ui->LeftSizeText->setText(m_request.IsFolder ? QString() : SizeLine(m_leftSize));
    UpdateRightPreviewFromTargetSelection();
}

void DiffWindow::UpdateRightPreviewFromTargetSelection() {
    const bool show = !m_request.IsFolder && !IsRightSnapshot();
    m_ui->RightSizeText->setText(show ? SizeLine(m_rightSize) : QString());
}

// ---- the right target

bool DiffWindow::IsRightSnapshot() const { return m_ui->RightTypeCombo->currentText() == kSnapshot; }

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

QFuture<void> DiffWindow::FillRightTargetAsync(bool spacesToo) {
    QPointer<DiffWindow> self(this);
    const PickerGuard guard = [self](bool on) {
        if (self) self->SetGuard(on);
    };
    ++m_rightFills;
    const auto done = [self] {
        if (self) --self->m_rightFills;
    };
    if (spacesToo) {
        auto spaces = SnapshotPickerUiHelper::PopulateSpacesAsync(m_root, m_ui->RightSpaceCombo, m_request.Right.SpaceName,
                                                                  true, m_index, guard);
        const bool applied = co_await spaces;
        if (!self || !applied) co_return done();
    }
    auto snapshots = SnapshotPickerUiHelper::PopulateSnapshotsForSelectedSpaceAsync(
        m_root, m_ui->RightSpaceCombo, m_ui->RightSnapshotCombo, m_request.Right.SnapshotId, true, m_index, guard);
    const bool applied = co_await snapshots;
    done();
    if (!self || !applied) co_return;
    UpdateRightPreviewFromTargetSelection();
    RefreshAfterOptionChange();
}

bool DiffWindow::IsRightTargetLoading() const { return m_rightFills > 0; }

void DiffWindow::RightTypeCombo_SelectionChanged() {
    if (m_guard) return;
    m_guard = true;
    try {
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
    const auto fail = [](const char* message) { return DiffArgumentsResult{false, {}, QString::fromLatin1(message)}; };
    if (IsBlank(m_root)) return fail("Workspace root is not set.");
    if (IsBlank(m_leftSpace)) return fail("Left snapshot space is not set.");
    if (IsBlank(m_leftSnapshotId)) return fail("Left snapshot is not set.");

    const QString limitText = m_ui->LimitBox->text().trimmed();
    std::optional<std::int32_t> limit;
    if (!limitText.isEmpty()) {
        limit = TextUtil::TryParseInt32(limitText.toStdString());
        if (!limit) return fail("Invalid limit.");
    }

    // A typed path: folded, never trimmed.
    const QString prefix = ComparePathRules::NormalizePrefixForCli(m_ui->PrefixBox->text());
    if (!IsBlank(prefix)) {
        static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
        if (drive.match(prefix).hasMatch()) return fail("Prefix must be a relative path.");
        if (ComparePathRules::ContainsDotDotSegment(prefix)) return fail("Prefix must not contain '..'.");
    }

    QStringList arguments{QStringLiteral("diff")};
    // A space name that starts with '-' would read as an option in the positional forms, so it
    // goes with --l-space / --r-space.
    const bool optionForm = m_leftSpace.startsWith(QLatin1Char('-'));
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
        if (*rightSpace == m_leftSpace && !optionForm) {
            arguments << m_leftSpace << m_leftSnapshotId << *rightId;
        } else {
            arguments << m_leftSnapshotId << *rightId << QStringLiteral("--l-space") << m_leftSpace
                      << QStringLiteral("--r-space") << *rightSpace;
        }
    }
    if (forRun) arguments << QStringLiteral("--json");
    if (m_ui->NoListCheckBox->isChecked()) arguments << QStringLiteral("--no-list");
    if (limit) arguments << QStringLiteral("--limit") << QString::number(*limit);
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
    if (m_heightQueued) return;
    m_heightQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_heightQueued = false;
        UpdateHeight();
    });
}

void DiffWindow::UpdateHeight() {
    QLayout* root = layout();
    root->activate();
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
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void DiffWindow::done(int result) {
    RequestCancel();
    CloseProgressWindowSilently();
    QDialog::done(result);
}

// ---- the run

void DiffWindow::RequestCancel() {
    if (!m_run) return;
    try {
        m_run->Cancel();
    } catch (...) {
        // A failing cancellation callback must not keep the window from closing.
    }
}

void DiffWindow::CancelButton_Click() {
    if (IsRunning()) {
        RequestCancel();
        return;
    }
    close();
}

void DiffWindow::OnProgressCancelRequested() { RequestCancel(); }

QFuture<void> DiffWindow::RunButton_Click() {
    if (IsRunning()) return CompletedFuture();
    return RunAsync();
}

QFuture<void> DiffWindow::RunAsync() {
    const DiffArgumentsResult preview = TryBuildDiffArguments(false);
    if (!preview.Success) {
        m_ui->OptionsValidationText->setText(preview.Message);
        co_return;
    }
    const QString commandText = CommandLineFormatter::Format(preview.Arguments);
    m_ui->RunButton->setEnabled(false);
    m_ui->CancelButton->setText(QStringLiteral("Cancel"));
    m_run = std::make_unique<CancellationSource>();
    const CancellationToken token = m_run->Token();
    QPointer<DiffWindow> self(this);

    std::exception_ptr failure;
    try {
        SetBanner(QString());
        const DiffArgumentsResult forRun = TryBuildDiffArguments(true);
        if (!forRun.Success) {
            m_ui->OptionsValidationText->setText(forRun.Message);
        } else {
            ShowProgressWindow(commandText);
            auto run = RunDiffAsync(forRun.Arguments, commandText, token);
            co_await run;
        }
    } catch (const OperationCanceledError&) {
        // A cancelled run ends without a message.
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        const QString message = ActionUi::ErrorMessageText(failure);
        SetBanner(message);
        auto shown = ShowSimpleErrorAsync(QStringLiteral("Diff"), message);
        co_await shown;
        if (!self) co_return;
    }
    CloseProgressWindowSilently();
    m_ui->CancelButton->setText(QStringLiteral("Close"));
    m_run.reset();
    ValidateOptionsAndUpdateUi();
}

void DiffWindow::ShowProgressWindow(const QString& commandText) {
    if (m_progress) return;
    auto* progress = new ProgressWindow(this);
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->setWindowModality(Qt::WindowModal);
    connect(progress, &ProgressWindow::CancelRequested, this, &DiffWindow::OnProgressCancelRequested);
    progress->AppendOutput(QStringLiteral("Running diff…\n"));
    progress->AppendOutput(QStringLiteral("Command: kavel ") + commandText + QStringLiteral("\n\n"));
    m_progress = progress;
    progress->move(frameGeometry().center() - QPoint(progress->width() / 2, progress->height() / 2));
    progress->show();
}

void DiffWindow::CloseProgressWindowSilently() {
    QPointer<ProgressWindow> progress = std::exchange(m_progress, nullptr);
    if (!progress) return;
    disconnect(progress, &ProgressWindow::CancelRequested, this, &DiffWindow::OnProgressCancelRequested);
    try {
        progress->AllowClosing();
    } catch (...) {
    }
    try {
        progress->CloseSafely();
    } catch (...) {
    }
}

QFuture<void> DiffWindow::ShowSimpleErrorAsync(QString title, QString message) {
    MessageWindowOptions options;
    options.Title = title.isNull() ? QStringLiteral("Message") : title;
    options.Message = message;
    options.Details = QString();
    options.Buttons = MessageWindowButtons::OK;
    options.Icon = MessageWindowIcon::Error;
    options.DefaultResult = MessageWindowResult::OK;
    auto* box = new MessageWindow();
    auto answer = box->ShowInternalAsync(this, options);
    co_await answer;
}

QFuture<void> DiffWindow::RunDiffAsync(QStringList arguments, QString commandText, CancellationToken token) {
    QPointer<DiffWindow> self(this);
    // The runner stays alive until the run has ended, also when the window goes first.
    const std::shared_ptr<ICommandService> commands = m_composition.Commands;
    const QString root = m_root;
    auto state = std::make_shared<RunState>();
    QPointer<ProgressWindow> progress = m_progress;
    QPointer<ElidedLabel> footer = m_ui->FooterText;

    // UI thread: the standard error that arrived since the last step, in delivery order.
    const auto setFooter = [footer](const QString& line) {
        if (footer && !line.isEmpty()) footer->setText(line);
    };
    const auto drainStderr = [state, progress, setFooter] {
        QString text;
        {
            std::lock_guard lock(state->Lock);
            text = std::exchange(state->NewStderr, QString());
            state->DrainQueued = false;
        }
        if (text.isEmpty()) return;
        state->Stderr.append(text);
        if (progress) progress->AppendOutput(text);
        for (const QChar c : text) {
            if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
                setFooter(std::exchange(state->PendingLine, QString()).trimmed());
                continue;
            }
            state->PendingLine.append(c);
            if (state->PendingLine.size() % 80 == 0) setFooter(state->PendingLine.trimmed());
        }
    };
    // The runner's reading thread.
    const CommandProgressSink sink = [state, drainStderr](const CommandOutput& output) {
        if (output.Kind == CommandOutputKind::System || output.Text.isEmpty()) return;
        if (output.Kind == CommandOutputKind::StdOut) {
            const QByteArray utf8 = output.Text.toUtf8();
            std::lock_guard lock(state->Lock);
            state->Stdout.append(utf8);
            return;
        }
        bool queue = false;
        {
            std::lock_guard lock(state->Lock);
            state->NewStderr.append(output.Text);
            queue = !std::exchange(state->DrainQueued, true);
        }
        if (queue) QMetaObject::invokeMethod(qApp, drainStderr, Qt::QueuedConnection);
    };

    CommandLine command;
    command.FileName = QStringLiteral("kavel");
    command.ArgumentList = arguments;
    command.WorkingDirectory = root;
    command.OutputOptions = CommandOutputOptions{CommandReadMode::Chunk, std::chrono::milliseconds(0), 10000, std::nullopt};

    auto running = commands->RunAsync(command, sink, token);
    const CommandResult result = co_await running;
    // Every block was delivered before the run ended; the queued standard error is handled first.
    auto drained = AfterQueuedUiWork();
    co_await drained;
    drainStderr();
    // kavel's own cancellation (exit code 130, also from a signal the desktop did not send) too.
    if (token.IsCancellationRequested() || result.WasCancelled || !self) throw OperationCanceledError();
    setFooter(state->PendingLine.trimmed());
    const int exitCode = result.ExitCode.value_or(-1);
    QByteArray stdoutBytes;
    {
        std::lock_guard lock(state->Lock);
        stdoutBytes = std::exchange(state->Stdout, QByteArray());
    }
    const QString stderrText = state->Stderr;

    QString parseError;
    if (exitCode == 0) {
        auto parsing = RunInBackground([root, commandText, stdoutBytes] {
            return DiffResultParser::TryBuildWindowRequestUtf8(root, QStringLiteral("kavel ") + commandText, stdoutBytes);
        });
        DiffWindowRequestResult parsed = co_await parsing;
        if (!self) co_return;
        if (parsed.Ok()) {
            auto* window = new DiffResultWindow(std::move(*parsed.Request), this);
            auto closed = ShowModalDialogAsync(window, this);
            co_await closed;
            co_return;
        }
        parseError = parsed.Error;
    }

    // The message and its report can be large: they are built off the UI thread.
    struct Outcome {
        QString Message;
        QString Report;
    };
    auto building = RunInBackground([commandText, exitCode, stdoutBytes, stderrText, parseError] {
        const QString stdoutText = QString::fromUtf8(stdoutBytes);
        Outcome outcome{BuildShortMessage(stdoutText, stderrText, exitCode),
                        BuildReportText(commandText, exitCode, stdoutText, stderrText)};
        if (exitCode == 0 && !IsBlank(parseError)) {
            outcome.Report += kCrLf + QStringLiteral("GUI parse error:") + kCrLf + parseError + kCrLf;
        }
        return outcome;
    });
    const Outcome outcome = co_await building;
    if (!self) co_return;
    MessageWindowOptions options;
    options.Title = exitCode != 0 ? QStringLiteral("Diff failed") : QStringLiteral("Diff completed");
    options.Icon = exitCode != 0 ? MessageWindowIcon::Error : MessageWindowIcon::Info;
    options.Message = outcome.Message;
    options.Details = outcome.Report;
    options.Buttons = MessageWindowButtons::OK;
    options.DefaultResult = MessageWindowResult::OK;
    auto* box = new MessageWindow();
    auto answer = box->ShowInternalAsync(this, options);
    co_await answer;
}

// ---- text rules

QString DiffWindow::TruncateOneLine(const QString& text, int max) {
    if (IsBlank(text)) return QString();
    QString line = text.trimmed();
    const qsizetype lineEnd = line.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
    if (lineEnd >= 0) line = TrimEnd(line.left(lineEnd));
    if (line.size() > max) return line.left(max) + QChar(0x2026);
    return line;
}

QString DiffWindow::FirstMeaningfulLine(const QString& text) {
    for (const QString& line : TrimmedLines(text)) {
        if (line.compare(QLatin1String("Diff"), Qt::CaseInsensitive) == 0) continue;
        if (StartsWithAny(line, {"space", "left", "right", "prefix", "summary"})) continue;
        return line;
    }
    return QString();
}

QString DiffWindow::FirstMeaningfulErrorLine(const QString& text) {
    for (const QString& line : TrimmedLines(text)) {
        if (!StartsWithAny(line, {"working:", "progress:"})) return line;
    }
    return QString();
}

QString DiffWindow::ExtractNonProgressStderr(const QString& text) {
    if (IsBlank(text)) return QString();
    QString kept;
    for (const QStringView line : QStringView(text).split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        const QString trimmed = line.trimmed().toString();
        if (trimmed.isEmpty() || StartsWithAny(trimmed, {"working:", "progress:", "diff:"})) continue;
        kept += line.toString() + kCrLf;
    }
    return kept;
}

std::optional<DiffSummaryModel> DiffWindow::TryExtractSummaryCounts(const QString& text) {
    if (IsBlank(text)) return std::nullopt;
    std::optional<std::int64_t> counts[4];
    static const struct {
        const char* Key;
        int Count;
    } kKeys[] = {{"LeftOnly", 0}, {"Removed", 0}, {"RightOnly", 1}, {"Added", 1},
                 {"Changed", 2},  {"Modified", 2}, {"Unchanged", 3}};
    for (const QString& line : TrimmedLines(text)) {
        for (const auto& key : kKeys) {
            if (!line.startsWith(QLatin1String(key.Key), Qt::CaseInsensitive)) continue;
            const qsizetype colon = line.indexOf(QLatin1Char(':'));
            if (colon < 0) continue;
            const QString number = line.mid(colon + 1).trimmed().remove(QLatin1Char(','));
            const std::optional<std::int64_t> value = TextUtil::TryParseInt64(number.toStdString());
            if (!value) continue;
            counts[key.Count] = value;
            break;
        }
    }
    for (const auto& count : counts) {
        if (!count) return std::nullopt;
    }
    return DiffSummaryModel{*counts[0], *counts[1], *counts[2], *counts[3]};
}

QString DiffWindow::BuildShortMessage(const QString& stdoutText, const QString& stderrText, int exitCode) {
    if (exitCode != 0) {
        QString line = FirstMeaningfulErrorLine(stderrText);
        if (IsBlank(line)) line = FirstMeaningfulErrorLine(stdoutText);
        if (IsBlank(line)) return QStringLiteral("Diff failed. (ExitCode=%1)").arg(exitCode);
        return TruncateOneLine(line, kShortMessageLength);
    }
    if (const std::optional<DiffSummaryModel> counts = TryExtractSummaryCounts(stdoutText)) {
        if (counts->LeftOnly == 0 && counts->RightOnly == 0 && counts->Changed == 0) return QStringLiteral("No changes.");
        return QStringLiteral("LeftOnly %1, RightOnly %2, Changed %3.")
            .arg(FileListEntryView::FormatCount(counts->LeftOnly), FileListEntryView::FormatCount(counts->RightOnly),
                 FileListEntryView::FormatCount(counts->Changed));
    }
    const QString line = TruncateOneLine(FirstMeaningfulLine(stdoutText), kShortMessageLength);
    return IsBlank(line) ? QStringLiteral("Diff completed.") : line;
}

QString DiffWindow::BuildReportText(const QString& commandText, int exitCode, const QString& stdoutText,
                                    const QString& stderrText) {
    QString report = QStringLiteral("Command:") + kCrLf + QStringLiteral("kavel ") + commandText + kCrLf + kCrLf +
                     QStringLiteral("ExitCode: ") + QString::number(exitCode) + kCrLf + kCrLf;
    if (!IsBlank(stdoutText)) report += QStringLiteral("stdout:") + kCrLf + TrimEnd(stdoutText) + kCrLf + kCrLf;
    if (exitCode == 0) {
        const QString other = ExtractNonProgressStderr(stderrText);
        if (!IsBlank(other)) report += QStringLiteral("stderr (non-progress):") + kCrLf + TrimEnd(other) + kCrLf;
    } else if (!IsBlank(stderrText)) {
        report += QStringLiteral("stderr:") + kCrLf + TrimEnd(stderrText) + kCrLf;
    }
    return report;
}

} // namespace kavel::gui
