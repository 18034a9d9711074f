/*
 * Sets up the text diff window, shows a request in its two cards and turns the two files into
 * painted rows. The constructor stores the opening request and its paths; the first show posts
 * LoadAsync, and a change of compare target calls it again. A load measures and builds on worker
 * threads but touches widgets only on the UI thread, and before it uses what a worker returned it
 * checks that the window is open and no newer load has begun. ApplyBuildResult then fills rows,
 * overview bar and badges and posts the update of the horizontal range, which depends on the
 * longest line in columns.
 */
#include "gui/Views/TextDiff/TextDiffWindow.h"

#include <QKeyEvent>
#include <QScrollBar>
#include <QTimer>
#include <cmath>

#include "core/Common/Base/Errors.h"
#include "gui/Actions/ActionSeams.h"
#include "gui/Actions/ActionUi.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Styles/ComboBoxMenuPaletteStyler.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Styles/KavelToolTipFactory.h"
#include "gui/Views/Compare/ComparePathRules.h"
#include "gui/Views/Compare/CompareTargetUiHelper.h"
#include "gui/Views/Compare/SnapshotMaterializeHelper.h"
#include "gui/Views/Compare/SnapshotSelectorText.h"
#include "gui/Views/TextDiff/TextDiffLoader.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "ui_TextDiffWindow.h"

// A load, step by step (LoadAsync):
//  1. A new cancellation source and generation; the previous load's source is cancelled (its
//     result, if any, is dropped: only the newest generation applies anything).
//  2. The size gate: above 512 MiB the failure display, above 256 MiB a Yes/No question (No closes
//     the window). Sizes are read on a worker.
//  3. The progress window (modal over this one; its Cancel cancels the load).
//  4. TextDiffLoader::BuildRows on a worker.
//  5. On the UI thread: rows, minimap, badges, banner, the longest line; the scroll range posted.
//  6. Cancelled: the window closes. Failed: the one-time failure display, then the window closes.
//  Always: the progress window closes, the cancellation source is dropped.

namespace kavel::gui {

namespace {

QString LoadingText() { return QStringLiteral("Loading\u2026"); }

// Runs in the initializer list, so a request without both file paths throws before setupUi has
// built a widget. Only an empty path is refused; whether the file exists is not tested here.
TextDiffRequest CheckedRequest(TextDiffRequest request) {
    if (request.Left.FilePath.isEmpty() || request.Right.FilePath.isEmpty()) throw ArgumentNullError("FilePath");
    return request;
}

} // namespace

TextDiffWindow::TextDiffWindow(TextDiffRequest request, QWidget* parent)
    : TextDiffWindow(std::move(request), GuiCompositionRoot::CreateSnapshotCompareWindowComposition(), nullptr,
                     parent) {}

TextDiffWindow::TextDiffWindow(TextDiffRequest request, SnapshotCompareWindowComposition composition,
                               std::shared_ptr<IActionDialogs> dialogs, QWidget* parent)
    : CompareDialog(parent), m_ui(std::make_unique<Ui::TextDiffWindow>()), m_composition(std::move(composition)),
      m_dialogs(dialogs ? std::move(dialogs) : ActionSeams::Default().Dialogs),
      m_openingRequest(CheckedRequest(std::move(request))) {
    // A throw here leaves an unfinished object, for which ~TextDiffWindow does not run, so nothing
    // that needs closing may be started before this test.
    if (!m_composition.Commands || !m_composition.WorkspaceRestorePath || !m_composition.WorkspaceOpenExtracted) {
        throw ArgumentNullError("composition");
    }
    m_ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    SetupCommonUi();
    SetupOverviewBar();
    SetupSideContextMenus();
    AttachComboBoxPalettes();

    m_ui->HeaderText->setText(QStringLiteral("Text Diff"));
    m_ui->StatusText->clear();
    m_ui->StatusText->setVisible(false);
    m_ui->StatsBadgesPanel->setVisible(false);
    m_ui->LeftCompareTypeText->setText(QStringLiteral("snapshot"));
    m_ui->RightCompareTypeText->setText(QStringLiteral("workspace"));
    CompareTargetUiHelper::SetUpSides(m_ui->SnapshotTypeCombo, m_ui->SnapshotSpaceCombo, m_ui->SnapshotIdCombo,
                                      m_ui->CompareTargetCombo, m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo);
    // Connected before the request is shown, so the calls below that move these combos do so under
    // m_targetGuard; otherwise merely opening the window would start a target switch.
    connect(m_ui->CompareTargetCombo, &QComboBox::currentIndexChanged, this,
            &TextDiffWindow::CompareTargetCombo_SelectionChanged);
    connect(m_ui->TargetSpaceCombo, &QComboBox::currentIndexChanged, this,
            &TextDiffWindow::TargetSpaceCombo_SelectionChanged);
    connect(m_ui->TargetSnapshotCombo, &QComboBox::currentIndexChanged, this,
            &TextDiffWindow::TargetSnapshotCombo_SelectionChanged);

    m_requestInForce = m_openingRequest;
    m_leftFilePath = m_openingRequest.Left.FilePath;
    m_rightFilePath = m_openingRequest.Right.FilePath;
    // Must be set before the path loop below, which reads it. Without a workspace side in the
    // request the opening right side stands in, so a switch to the workspace entry still has a
    // file to load.
    m_workspaceSide = m_openingRequest.WorkspaceSide.value_or(m_openingRequest.Right);
    m_workspaceRoot = m_openingRequest.WorkspaceRoot.value_or(QString());
    for (const std::optional<QString>& candidate :
         {m_openingRequest.Left.RelativePath, m_openingRequest.Right.RelativePath, m_workspaceSide.RelativePath}) {
        if (candidate) {
            m_relativePath = SnapshotMaterializeHelper::NormalizeRelPathForCli(*candidate);
            break;
        }
    }
    // The order matters: the request first puts its own space and snapshot into the combos, then
    // InitCompareTargetUi decides whether the target can be changed and begins to fill the lists.
    ApplyRequestToUi(m_requestInForce);
    InitCompareTargetUi();
    m_ui->StatusText->setText(LoadingText());
    m_ui->StatusText->setVisible(true);
    m_ui->StatsBadgesPanel->setVisible(false);
}

// CloseOnce is called in the destructor's body, while m_ui and the other members the closing steps
// use still exist.
TextDiffWindow::~TextDiffWindow() { CloseOnce(); }

void TextDiffWindow::SetupCommonUi() {
    SetKavelClass(m_ui->Banner, QStringLiteral("TextDiffBanner"));
    SetHScrollVisible(false);
    connect(m_ui->HScroll, &QScrollBar::valueChanged, this, [this](int value) {
        m_horizontalOffset = value;
        ApplyHorizontalOffsetToLiveRows();
    });
    m_ui->RowsList->installEventFilter(this);
    QTimer::singleShot(0, this, [this] { UpdateCharWidthFromFont(); });
}

void TextDiffWindow::SetupOverviewBar() { m_ui->OverviewBar->AttachScrollViewer(m_ui->RowsList->verticalScrollBar()); }

void TextDiffWindow::AttachComboBoxPalettes() {
    for (QComboBox* combo : {m_ui->SnapshotTypeCombo, m_ui->SnapshotSpaceCombo, m_ui->SnapshotIdCombo,
                             m_ui->CompareTargetCombo, m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo}) {
        ComboBoxMenuPaletteStyler::Attach(combo);
    }
}

bool TextDiffWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_ui->RowsList && event->type() == QEvent::Resize) UpdateHorizontalScrollRange();
    return QDialog::eventFilter(watched, event);
}

// A window can be shown more than once, for example after being hidden; m_loadStarted keeps the
// first load from being repeated. The load is posted so that the show event finishes before a
// question or the progress window can open.
void TextDiffWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (m_loadStarted) return;
    m_loadStarted = true;
    QTimer::singleShot(0, this, [this] { LoadAsync(); });
}

// Cancelling comes first so that the worker can stop early. CleanupCompareTargetTempAsync also
// cancels a running extraction, but only if IsClosed() is already true when it is called.
void TextDiffWindow::OnClosed() {
    if (m_loadCancellation) m_loadCancellation->Cancel();
    CloseProgressWindowSilently();
    CleanupCompareTargetTempAsync();  // the folder goes in the background
}

// Puts a request into the cards without loading it: names, combos, sizes and menus. A side without
// a relative path is shown by its file name. m_requestInForce must already equal the request, as
// it does for both callers, or sizes measured later are thrown away.
void TextDiffWindow::ApplyRequestToUi(const TextDiffRequest& request) {
    QString leftDisplay = ComparePathRules::NormalizeRelForDisplay(request.Left.RelativePath);
    QString rightDisplay = ComparePathRules::NormalizeRelForDisplay(request.Right.RelativePath);
    if (leftDisplay.isEmpty()) leftDisplay = ComparePathRules::GetDisplayFileName(request.Left.FilePath);
    if (rightDisplay.isEmpty()) rightDisplay = ComparePathRules::GetDisplayFileName(request.Right.FilePath);
    QString header = ComparePathRules::GetDisplayFileName(rightDisplay.isEmpty() ? leftDisplay : rightDisplay);
    if (header.isEmpty()) header = ComparePathRules::GetDisplayFileName(request.Right.FilePath);
    m_ui->HeaderText->setText(header);

    m_ui->SnapshotSpaceCombo->clear();
    m_ui->SnapshotSpaceCombo->addItem(request.Left.Space.value_or(QString()));
    m_ui->SnapshotIdCombo->clear();
    m_ui->SnapshotIdCombo->addItem(SnapshotSelectorText::NormalizeForDisplay(request.Left.SnapshotId));

    const bool rightIsSnapshot = request.Right.IsSnapshotSide();
    // Without the guard a setCurrentIndex below could reach a selection handler and start another
    // switch, which would come back here through ShowRightSideAndLoadAsync.
    SetTargetGuard(true);
    try {
        if (rightIsSnapshot) {
            if (m_ui->CompareTargetCombo->currentIndex() != 1) m_ui->CompareTargetCombo->setCurrentIndex(1);
            CompareTargetUiHelper::SetDropdownsToSnapshotEnabled(m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo);
            const QString space = request.Right.Space.value_or(QString());
            // A list that already has the space is kept, so the user can go on choosing from it;
            // only when the space is absent is the list replaced by that one entry. The snapshot
            // list is treated the same way.
            if (!CompareTargetUiHelper::ComboItemsContain(m_ui->TargetSpaceCombo, space)) {
                m_ui->TargetSpaceCombo->clear();
                m_ui->TargetSpaceCombo->addItem(space);
            }
            m_ui->TargetSpaceCombo->setCurrentIndex(m_ui->TargetSpaceCombo->findText(space));
            const QString snapshot = SnapshotSelectorText::NormalizeForDisplay(request.Right.SnapshotId);
            if (!CompareTargetUiHelper::ComboItemsContain(m_ui->TargetSnapshotCombo, snapshot)) {
                m_ui->TargetSnapshotCombo->clear();
                m_ui->TargetSnapshotCombo->addItem(snapshot);
            }
            m_ui->TargetSnapshotCombo->setCurrentIndex(m_ui->TargetSnapshotCombo->findText(snapshot));
        } else {
            if (m_ui->CompareTargetCombo->currentIndex() != 0) m_ui->CompareTargetCombo->setCurrentIndex(0);
            CompareTargetUiHelper::SetDropdownsToWorkspace(m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo);
        }
    } catch (...) {
        // The guard must come down on a throw too, or the target combos would ignore the user from
        // then on.
        SetTargetGuard(false);
        throw;
    }
    SetTargetGuard(false);
    m_ui->LeftCompareTypeText->setText(QStringLiteral("snapshot"));
    m_ui->RightCompareTypeText->setText(rightIsSnapshot ? QStringLiteral("snapshot") : QStringLiteral("workspace"));

    m_ui->SnapshotFileText->setText(leftDisplay);
    m_ui->WorkspaceFileText->setText(rightDisplay);
    KavelToolTipFactory::SetText(m_ui->SnapshotFileText, request.Left.FilePath);
    KavelToolTipFactory::SetText(m_ui->WorkspaceFileText, request.Right.FilePath);

    // Sizes: the known ones at once, the others measured on a worker (applied while the request is
    // still the one in force).
    const auto sizeText = [](std::optional<std::int64_t> size) {
        return size ? QStringLiteral("Size: ") + ComparePathRules::FormatBytes(*size) : QString();
    };
    const bool rightExtracted = rightIsSnapshot && request.Right.IsExtracted;
    // An unknown size gives an empty text, and the note is left off then, so the card does not
    // show the note alone.
    const auto rightText = [sizeText, rightExtracted](std::optional<std::int64_t> size) {
        QString text = sizeText(size);
        if (rightExtracted && !text.trimmed().isEmpty()) text += QStringLiteral(" (extracted)");
        return text;
    };
    m_ui->SnapshotSizeText->setText(sizeText(request.Left.SizeBytes));
    m_ui->WorkspaceSizeText->setText(rightText(request.Right.SizeBytes));
    // One missing size is enough to start the worker, and a known one is passed through
    // unmeasured: with 2,048 bytes known on the left and nothing on the right, only the right path
    // is looked up.
    if (!request.Left.SizeBytes || !request.Right.SizeBytes) {
        const QString leftPath = request.Left.FilePath;
        const QString rightPath = request.Right.FilePath;
        const std::optional<std::int64_t> leftKnown = request.Left.SizeBytes;
        const std::optional<std::int64_t> rightKnown = request.Right.SizeBytes;
        auto measured = RunInBackground([leftPath, rightPath, leftKnown, rightKnown] {
            return std::pair{leftKnown ? leftKnown : TextDiffLoader::SideLength(leftPath),
                             rightKnown ? rightKnown : TextDiffLoader::SideLength(rightPath)};
        });
        QPointer<TextDiffWindow> self(this);
        measured.then(this, [self, request, sizeText, rightText](std::pair<std::optional<std::int64_t>,
                                                                           std::optional<std::int64_t>> sizes) {
            // If the target was switched while the worker measured, the requests differ and these
            // sizes are dropped, so they cannot overwrite those of the new file.
            if (!self || !(self->m_requestInForce == request)) return;
            self->m_ui->SnapshotSizeText->setText(sizeText(sizes.first));
            self->m_ui->WorkspaceSizeText->setText(rightText(sizes.second));
        });
    }
    UpdateSideContextMenus();
}

void TextDiffWindow::SetDiffStatsStatus(std::int64_t inserted, std::int64_t deleted, std::int64_t modified,
                                        std::int64_t lines) {
    m_ui->InsertedBadgeText->setText(QStringLiteral("Inserted: ") + QString::number(inserted));
    m_ui->DeletedBadgeText->setText(QStringLiteral("Deleted: ") + QString::number(deleted));
    m_ui->ModifiedBadgeText->setText(QStringLiteral("Modified: ") + QString::number(modified));
    m_ui->LinesBadgeText->setText(QString::number(lines) + QStringLiteral(" lines"));
    m_ui->StatusText->clear();
    m_ui->StatusText->setVisible(false);
    m_ui->StatsBadgesPanel->setVisible(true);
}

void TextDiffWindow::SetBanner(const std::optional<QString>& text) {
    if (!text || text->trimmed().isEmpty()) {
        m_ui->Banner->setVisible(false);
        m_ui->BannerText->clear();
        return;
    }
    m_ui->BannerText->setText(*text);
    m_ui->Banner->setVisible(true);
}

QFuture<void> TextDiffWindow::ShowSimpleErrorAsync(std::optional<QString> title, std::optional<QString> message) {
    MessageWindowOptions options;
    options.Title = title.value_or(QStringLiteral("Message"));
    options.Message = message.value_or(QString());
    options.Buttons = MessageWindowButtons::OK;
    options.Icon = MessageWindowIcon::Error;
    options.DefaultResult = MessageWindowResult::OK;
    auto shown = m_dialogs->ShowAsync(this, options);
    co_await shown;
}

// Keeps the start and the end; an odd limit gives the extra character to the end. For abcdefghijkl
// and a limit of 9, head is 4 and the result is abcd, the marker, then hijkl. The marker's five
// characters come on top of max, so the result can be longer than the limit, here 14.
QString TextDiffWindow::TruncateMiddle(const QString& text, int max) {
    if (text.isEmpty() || max <= 0) return QString();
    if (text.size() <= max) return text;
    const int head = max / 2;
    return text.left(head) + QStringLiteral("\n...\n") + text.right(max - head);
}

// ---- Horizontal scrolling ----

void TextDiffWindow::SetCharWidth(double width) {
    // The range is computed from this copy while the rows are laid out with their own, so both
    // must change together; otherwise the bar would stop short of the longest line or run past it.
    // The range itself is not recomputed here.
    m_charWidth = width;
    m_ui->RowsList->SetCharWidth(width);
}

void TextDiffWindow::UpdateCharWidthFromFont() {
    try {
        const double measured = m_ui->RowsList->MeasureCharWidth();
        const double w = measured / 10;
        if (measured > 0 && w > 0.1 && w < 64) SetCharWidth(w);
    } catch (...) {
        SetCharWidth(8.0);
    }
}

void TextDiffWindow::SetHScrollVisible(bool visible) {
    m_ui->HScroll->setVisible(visible);
    m_ui->HScrollHost->setVisible(visible);
}

// Sets the bar so that its end shows the end of the longest line in the narrower pane. With 300
// columns of 8 pixels and a 500-pixel text column, maximum is 2,400 - 500 = 1,900, the page step
// 450 and the single step 32. If the line fits, to within one pixel, the bar is hidden and the
// offset returns to 0.
void TextDiffWindow::UpdateHorizontalScrollRange() {
    QScrollBar* bar = m_ui->HScroll;
    if (m_maxLineColumns <= 0) {
        SetHScrollVisible(false);
        bar->setValue(0);
        bar->setMaximum(0);
        m_horizontalOffset = 0;
        ApplyHorizontalOffsetToLiveRows();
        return;
    }
    const double viewport = m_ui->RowsList->TextViewportWidth();
    // Before the list has a width there is nothing to compute from, so the bar is left as it is;
    // the resize event calls this again.
    if (m_ui->RowsList->width() <= 0) return;
    const double maximum = std::max(static_cast<double>(m_maxLineColumns) * m_charWidth - viewport, 0.0);
    bar->setMinimum(0);
    bar->setMaximum(static_cast<int>(std::ceil(maximum)));
    bar->setPageStep(static_cast<int>(std::lround(std::max(1.0, viewport * 0.9))));
    bar->setSingleStep(static_cast<int>(std::lround(std::max(1.0, m_charWidth * 4))));
    SetHScrollVisible(maximum > 1);
    if (maximum > 1) {
        // Reached when the window was widened while scrolled far right. With a maximum of 1,900.4
        // the bar ends at 1,901, and setMaximum has already pulled its value down to that and
        // stored it through valueChanged; this brings the offset back to the exact 1,900.4.
        if (m_horizontalOffset > maximum) {
            m_horizontalOffset = maximum;
            bar->setValue(bar->maximum());
            ApplyHorizontalOffsetToLiveRows();
        }
        return;
    }
    bar->setValue(0);
    m_horizontalOffset = 0;
    ApplyHorizontalOffsetToLiveRows();
}

void TextDiffWindow::ApplyHorizontalOffsetToLiveRows() { m_ui->RowsList->SetHorizontalOffset(m_horizontalOffset); }

// ---- Loading ----

QFuture<bool> TextDiffWindow::ConfirmLargeTextDiffIfNeededAsync() {
    const QString left = m_leftFilePath;
    const QString right = m_rightFilePath;
    QPointer<TextDiffWindow> self(this);
    auto measuring = RunInBackground([left, right] {
        // A size that cannot be read counts as 0 and so passes the gate, leaving that file to
        // BuildRows.
        return std::pair{TextDiffLoader::SideLength(left).value_or(0), TextDiffLoader::SideLength(right).value_or(0)};
    });
    const std::pair<std::int64_t, std::int64_t> sizes = co_await measuring;
    // Each side is judged alone and the limits are exclusive: two files of 200 MiB pass without a
    // question, and one of exactly 512 MiB is asked about, not refused. The throw is caught in
    // LoadAsync, and ShowErrorAndCloseAsync shows its text as the main message.
    if (sizes.first > TextDiffLoader::kRefuseAboveBytes || sizes.second > TextDiffLoader::kRefuseAboveBytes) {
        throw InvalidOperationError(TextDiffLoader::TooLargeMessage(sizes.first, sizes.second).toStdString());
    }
    if (sizes.first <= TextDiffLoader::kAskAboveBytes && sizes.second <= TextDiffLoader::kAskAboveBytes) co_return true;
    if (!self) co_return false;
    MessageWindowOptions options;
    options.Title = QStringLiteral("Large text diff");
    options.Message =
        QStringLiteral("This file is large. Opening a text diff may take time and use a lot of memory. Continue?");
    options.Details = QStringLiteral("Snapshot : ") + left + QStringLiteral("\nTarget   : ") + right +
                      QStringLiteral("\n\nSnapshot size : ") + ComparePathRules::FormatBytes(sizes.first) +
                      QStringLiteral("\nTarget size   : ") + ComparePathRules::FormatBytes(sizes.second) +
                      QStringLiteral("\n\nFiles larger than %1MB may take time and use a lot of memory. "
                                     "In-app text diff is not available above %2MB.")
                          .arg(TextDiffLoader::kAskAboveBytes / 1048576)
                          .arg(TextDiffLoader::kRefuseAboveBytes / 1048576);
    options.Buttons = MessageWindowButtons::YesNo;
    options.Icon = MessageWindowIcon::Warning;
    options.DefaultResult = MessageWindowResult::No;
    options.CancelResult = MessageWindowResult::No;
    auto asking = m_dialogs->ShowAsync(this, options);
    const MessageWindowResult answer = co_await asking;
    co_return answer == MessageWindowResult::Yes;
}

void TextDiffWindow::ShowProgressWindow() {
    // A load that replaces a running one can find that one's progress window still open and takes
    // it over, since a superseded load returns without closing it.
    if (m_progressWindow) return;
    auto* window = new ProgressWindow(this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowModality(Qt::WindowModal);
    window->setWindowTitle(QStringLiteral("Text Diff"));
    connect(window, &ProgressWindow::CancelRequested, this, &TextDiffWindow::OnProgressCancelRequested);
    window->AppendOutput(QStringLiteral("Loading text diff\u2026\n"));
    window->AppendOutput(QStringLiteral("Snapshot : ") + m_leftFilePath + QStringLiteral("\nTarget   : ") +
                         m_rightFilePath + QStringLiteral("\n"));
    m_progressWindow = window;
    window->show();
}

// The window goes at once: the worker holds no part of it, stops at its next cancellation test
// and its result is dropped (the load's generation is over once the window is closed).
void TextDiffWindow::OnProgressCancelRequested() {
    if (m_loadCancellation) m_loadCancellation->Cancel();
    CloseProgressWindowSilently();
    CloseFromLoad();
}

// The member is emptied before the window is closed, so a nested or repeated call finds nothing to
// do. Cancel is disconnected first, because a close that raised CancelRequested would otherwise be
// taken for the user's cancel and close the diff window too.
void TextDiffWindow::CloseProgressWindowSilently() {
    QPointer<ProgressWindow> window = m_progressWindow;
    m_progressWindow = nullptr;
    if (!window) return;
    try {
        disconnect(window, &ProgressWindow::CancelRequested, this, &TextDiffWindow::OnProgressCancelRequested);
    } catch (...) {
    }
    try {
        window->AllowClosing();
        window->CloseSafely();
    } catch (...) {
    }
}

// The newest load owns the window: if load 1 is waiting when a target switch starts load 2,
// m_loadGeneration becomes 2, and load 1 returns at its next test without showing, closing or
// announcing anything. LoadFinished is therefore not emitted for a superseded load.
QFuture<void> TextDiffWindow::LoadAsync() {
    if (m_loadCancellation) m_loadCancellation->Cancel();
    auto cancellation = std::make_shared<CancellationSource>();
    m_loadCancellation = cancellation;
    const std::uint64_t generation = ++m_loadGeneration;
    QPointer<TextDiffWindow> self(this);
    const auto current = [self, generation] {
        return self && !self->IsClosed() && self->m_loadGeneration == generation;
    };

    // The outcome is noted here and handled after the try block, because C++ does not allow
    // co_await inside a catch handler and the error display has to be awaited.
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        SetBanner(std::nullopt);
        auto gate = ConfirmLargeTextDiffIfNeededAsync();
        const bool go = co_await gate;
        if (!current()) co_return;
        // This exit skips the common ending, so it drops the cancellation source and emits
        // LoadFinished itself.
        if (!go) {
            CloseFromLoad();
            m_loadCancellation.reset();
            emit LoadFinished();
            co_return;
        }
        ShowProgressWindow();
        // What the worker needs is read here on the UI thread and captured by value; the worker
        // must not touch widgets or members, which may change or go while it runs.
        const QString left = m_leftFilePath;
        const QString right = m_rightFilePath;
        const bool light = TextDiffColors::IsLightTheme();
        const CancellationToken token = cancellation->Token();
        // The rows' own grid (their font and column width), so that the range reaches every line's end.
        const QFont font = m_ui->RowsList->Font();
        const double charWidth = m_ui->RowsList->CharWidth();
        auto building = RunInBackground([left, right, light, token, font, charWidth] {
            auto result = TextDiffLoader::BuildRows(left, right, light, token);
            TextDiffLineGrid grid(font, charWidth);
            TextDiffLoader::CountColumns(*result, grid, token);
            return std::shared_ptr<const BuildResult>(std::move(result));
        });
        std::shared_ptr<const BuildResult> result = co_await building;
        if (!current()) co_return;
        // A cancel may come too late for the worker to notice; the finished result is then dropped
        // rather than shown.
        if (token.IsCancellationRequested()) throw OperationCanceledError();
        ApplyBuildResult(std::move(result));
    } catch (const OperationCanceledError&) {
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!current()) co_return;
    CloseProgressWindowSilently();
    if (cancelled) {
        CloseFromLoad();
    } else if (failure) {
        auto display = ShowErrorAndCloseAsync(failure);
        co_await display;
    }
    // current() would be false once ShowErrorAndCloseAsync has closed the window, yet LoadFinished
    // is still due, so only the window's existence and the generation are tested. The generation
    // test keeps an older load from dropping the source of a newer one.
    if (self && self->m_loadGeneration == generation) {
        m_loadCancellation.reset();
        emit LoadFinished();
    }
}

void TextDiffWindow::CloseFromLoad() {
    // Posted, so that the dialog is not closed from inside the coroutine or signal handler that
    // asks for it.
    QTimer::singleShot(0, this, [this] { reject(); });
}

void TextDiffWindow::ApplyBuildResult(std::shared_ptr<const BuildResult> result) {
    m_ui->RowsList->SetResult(result);
    m_ui->OverviewBar->SetRowKinds(result->RowKinds, static_cast<int>(result->RowCount));
    SetDiffStatsStatus(result->InsertedCount, result->DeletedCount, result->ModifiedCount, result->RowCount);
    if (result->TruncatedLineCount > 0) {
        SetBanner(QStringLiteral("Some long lines were truncated for display (%1).").arg(result->TruncatedLineCount));
    } else {
        SetBanner(std::nullopt);
    }
    m_maxLineLength = result->MaxLineLength;
    // Scrolling goes by columns, not by the character count, because a tab or a wide character can
    // take more than one column.
    m_maxLineColumns = result->MaxLineColumns;
    // Posted, so that the range is computed after the changes above, with the widths found then.
    QTimer::singleShot(0, this, [this] { UpdateHorizontalScrollRange(); });
}

QFuture<void> TextDiffWindow::ShowErrorAndCloseAsync(std::exception_ptr error) {
    // Only the first failure is shown; the window closes after it, so a later one returns without
    // a second message.
    if (m_errorShown) co_return;
    m_errorShown = true;
    CloseProgressWindowSilently();
    QPointer<TextDiffWindow> self(this);
    m_ui->RowsList->SetResult(nullptr);
    m_ui->StatusText->setText(QStringLiteral("Failed"));
    m_ui->StatusText->setVisible(true);
    m_ui->StatsBadgesPanel->setVisible(false);
    SetBanner(std::nullopt);
    const QString message = ActionUi::ErrorMessageText(error);
    bool invalidOperation = false;
    // An exception_ptr reveals its type only by being rethrown. The text of an
    // InvalidOperationError, such as the size refusal, becomes the main message; another error
    // gets the general sentence, with its own text left to the details.
    try {
        std::rethrow_exception(error);
    } catch (const InvalidOperationError&) {
        invalidOperation = true;
    } catch (...) {
    }
    MessageWindowOptions options;
    options.Title = QStringLiteral("Text diff not available");
    options.Message = invalidOperation ? message : QStringLiteral("Failed to open text diff.");
    options.Details = QStringLiteral("Snapshot : ") + m_leftFilePath + QStringLiteral("\nTarget   : ") +
                      m_rightFilePath + QStringLiteral("\n\n") + message;
    options.Icon = MessageWindowIcon::Error;
    options.Buttons = MessageWindowButtons::OK;
    options.DefaultResult = MessageWindowResult::OK;
    try {
        auto shown = m_dialogs->ShowAsync(this, options);
        co_await shown;
    } catch (...) {
        // closing follows in every case
    }
    if (self) self->reject();
}

} // namespace kavel::gui
