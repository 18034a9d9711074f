/*
 * Builds the compare export dialog from a request and keeps its right-side preview, side menus,
 * plan text and destination check in step with what the user picks. Changes of the target combos
 * and of the destination box lead to the same few refresh methods, which read the widgets anew
 * instead of keeping a second copy of the choice. While code fills the target combos a guard flag
 * silences their handlers. Lists of spaces and snapshots load asynchronously, spaces first, and
 * the texts are refreshed again when they arrive. The cancellation source of an export run is
 * shared state: while it exists, Export stays disabled and the Cancel button stops the run instead
 * of closing the window.
 */
#include "gui/Views/CompareExport/CompareExportWindow.h"

#include <QAction>
#include <QComboBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <algorithm>

#include "core/Common/Base/Errors.h"
#include "gui/Actions/WorkspaceExtractActions.h"
#include "gui/Actions/WorkspaceRestoreAction.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Styles/ComboBoxMenuPaletteStyler.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Styles/KavelToolTipFactory.h"
#include "gui/Views/Compare/ComparePathRules.h"
#include "gui/Views/Compare/CompareSideMenus.h"
#include "gui/Views/Compare/CompareTargetUiHelper.h"
#include "gui/Views/Compare/SnapshotPickerUiHelper.h"
#include "gui/Views/Compare/SnapshotSelectorText.h"
#include "gui/Views/Widgets/FlagScope.h"
#include "ui_CompareExportWindow.h"

// The window's opening, its right-side choice, side menus, export plan and destination. The export
// run is in CompareExportWindow.Run.cpp.

namespace kavel::gui {

namespace {

constexpr qreal kPlanLinkOpacity = 0.85;
// Used both to fix the width and to ask the layout for its height in FitHeight. The two must
// agree, or wrapped texts would be measured for another width than they get.
constexpr int kWindowWidth = 860;

// Both sides must name a path, though "(cas)" is enough. The constructor calls this before it
// reads anything from the request, so later code can rely on non-empty paths.
CompareExportRequest CheckedRequest(CompareExportRequest request) {
    if (request.Left.FilePath.isEmpty() || request.Right.FilePath.isEmpty()) throw ArgumentNullError("FilePath");
    return request;
}

// Shown as a label and also compared against in GetHeaderDisplayName, so both uses have to take
// the text from here.
QString RootText() { return QStringLiteral("( root )"); }

// The size of a side's file: its known size, else the file's length ("(cas)" names no file).
std::optional<std::int64_t> SideSize(const CompareExportSide& side) {
    // A known size of 0 is still a known size: the optional is tested, not the number, so an empty
    // file keeps its size label.
    if (side.SizeBytes) return side.SizeBytes;
    if (side.FilePath.trimmed().isEmpty() || side.FilePath == QStringLiteral("(cas)")) return std::nullopt;
    return ComparePathRules::TryGetFileSizeBytes(side.FilePath);
}

// An unknown size gives an empty label rather than a misleading zero.
QString SizeText(const std::optional<std::int64_t>& size) {
    return size ? QStringLiteral("Size: ") + ComparePathRules::FormatBytes(*size) : QString();
}

} // namespace

CompareExportWindow::CompareExportWindow(CompareExportRequest request, QWidget* parent)
    : CompareExportWindow(std::move(request), GuiCompositionRoot::CreateSnapshotCompareWindowComposition(), parent) {}

CompareExportWindow::CompareExportWindow(CompareExportRequest request, SnapshotCompareWindowComposition composition,
                                         QWidget* parent)
    : CompareDialog(parent), m_ui(std::make_unique<Ui::CompareExportWindow>()), m_composition(std::move(composition)) {
    // Checked once here, because the rest of the class dereferences these members without testing
    // them.
    if (!m_composition.Commands || !m_composition.WorkspaceRestorePath || !m_composition.WorkspaceOpenExtracted) {
        throw ArgumentNullError("composition");
    }
    m_request = CheckedRequest(std::move(request));
    m_ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedWidth(kWindowWidth);
    AttachComboBoxPalettes();

    m_ui->HeaderText->setText(QStringLiteral("Compare Export"));
    m_ui->FooterText->clear();
    CompareTargetUiHelper::SetUpSides(m_ui->SnapshotTypeCombo, m_ui->SnapshotSpaceCombo, m_ui->SnapshotIdCombo,
                                      m_ui->CompareTargetCombo, m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo);

    m_planExpanded = false;
    // The frame, the chevron and m_planExpanded have to start in the same state, since
    // ToggleExportPlan flips the flag and derives the other two from it.
    m_ui->ExportPlanFrame->setVisible(false);
    m_ui->ExportPlanChevron->setIconKey(QStringLiteral("IconChevronDown"));
    // The button's content is a label and an icon in a layout of its own, which a push button
    // leaves out of its size hint. Without this minimum the content could be cut off.
    m_ui->ExportPlanButton->setMinimumSize(m_ui->ExportPlanButton->layout()->sizeHint());
    SetWidgetOpacity(m_ui->ExportPlanButton, kPlanLinkOpacity);
    // The label and the chevron lie on top of the button and would take the clicks meant for it.
    m_ui->ExportPlanLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_ui->ExportPlanChevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(m_ui->ExportPlanButton, &QPushButton::clicked, this, [this] { ToggleExportPlan(); });
    m_ui->DestinationPathBox->clear();
    m_ui->DestinationValidationText->clear();
    m_ui->ExportPlanText->clear();

    // Any change of the text comes through here, typed or set by ChooseFolderButton_Click, so the
    // check and the plan follow the box.
    connect(m_ui->DestinationPathBox, &QLineEdit::textChanged, this, [this] {
        ValidateDestinationAndUpdateUi();
        UpdateExportPlanText();
    });
    // The combos are connected before InitCompareTargetUi sets their first state, which is why
    // that method raises the guard.
    connect(m_ui->CompareTargetCombo, &QComboBox::currentIndexChanged, this,
            &CompareExportWindow::CompareTargetCombo_SelectionChanged);
    connect(m_ui->TargetSpaceCombo, &QComboBox::currentIndexChanged, this,
            &CompareExportWindow::TargetSpaceCombo_SelectionChanged);
    connect(m_ui->TargetSnapshotCombo, &QComboBox::currentIndexChanged, this,
            &CompareExportWindow::TargetSnapshotCombo_SelectionChanged);
    connect(m_ui->ChooseFolderButton, &QPushButton::clicked, this, [this] { ChooseFolderButton_Click(); });
    connect(m_ui->ExportButton, &QPushButton::clicked, this, [this] { ExportButton_Click(); });
    connect(m_ui->CancelButton, &QPushButton::clicked, this, [this] { CancelButton_Click(); });
    // The workspace root is still empty at this point, so both menus start out disabled.
    // ApplyRequestToUi updates them once the request has been taken over.
    SetupSideContextMenus();

    // The request.
    m_leftFilePath = m_request.Left.FilePath;
    m_rightFilePath = m_request.Right.FilePath;
    // Without a separate working copy the right side as opened is what the workspace choice shows
    // and copies.
    m_workspaceSide = m_request.WorkspaceSide.value_or(m_request.Right);
    m_workspaceRoot = m_request.WorkspaceRoot.value_or(QString());
    for (const std::optional<QString>& candidate :
         {m_request.Left.RelativePath, m_request.Right.RelativePath, m_workspaceSide.RelativePath}) {
        // The first side that has a path wins, even a blank one, because a blank path stands for
        // the root. With "" on the left and "src" on the right the search ends at the left.
        if (candidate) {
            m_relativePath = ComparePathRules::NormalizeRelPathForCli(*candidate);
            break;
        }
    }
    // The order matters. This writes both sides as requested, InitCompareTargetUi then sets the
    // target combo, and the preview update after it rewrites the right side for the chosen target.
    ApplyRequestToUi();
    InitCompareTargetUi();
    m_ui->FooterText->setText(QStringLiteral("Export for external compare"));
    SetBanner(std::nullopt);
    UpdateRightPreviewFromTargetSelection();
    UpdateExportPlanText();
    ValidateDestinationAndUpdateUi();
    FitHeight();
}

// Sets a fixed height that suits the current content, so it has to be called after any change that
// shows, hides or rewraps something. The width stays as it is.
void CompareExportWindow::FitHeight() {
    QLayout* root = layout();
    // Makes the layout take up pending changes first; otherwise the hints below could still
    // describe the old content.
    root->activate();
    int height = root->hasHeightForWidth() ? root->totalHeightForWidth(kWindowWidth) : root->totalSizeHint().height();
    const QScreen* screen = this->screen();
    if (!screen) {
        setFixedHeight(height);
        return;
    }
    // Never taller than the screen (the plan scrolls inside), and moved back onto it when it grew
    // past its lower edge.
    const QRect available = screen->availableGeometry();
    // The title bar and borders count against the screen but not towards setFixedHeight. A frame
    // of 640 around a content of 600 gives 40. Before the window is shown there is no frame to
    // measure, hence 0.
    const int decoration = isVisible() ? frameGeometry().height() - geometry().height() : 0;
    // With 700 available and a decoration of 40 the limit is 660: a content of 900 is cut to 660,
    // one of 500 stays. The layout's minimum wins over the screen, so widgets aren't squeezed
    // below it.
    height = std::max(std::min(height, available.height() - decoration), root->totalMinimumSize().height());
    setFixedHeight(height);
    if (!isVisible()) return;
    const QRect frame = frameGeometry();
    // QRect::right() is left + width - 1, hence the + 1. On a screen from 0 with a width of 1920,
    // a frame of 860 may start at 1060 at most. The outer max keeps the upper bound from falling
    // below the lower one, which std::clamp requires.
    const int maxLeft = std::max(available.left(), available.right() + 1 - frame.width());
    const int maxTop = std::max(available.top(), available.bottom() + 1 - frame.height());
    const int left = std::clamp(frame.left(), available.left(), maxLeft);
    const int top = std::clamp(frame.top(), available.top(), maxTop);
    // Moves only when the clamped position differs, so a window that fits stays where the user put
    // it.
    if (left != frame.left() || top != frame.top()) move(left, top);
}

void CompareExportWindow::showEvent(QShowEvent* event) {
    CompareDialog::showEvent(event);
    // The constructor's fit ran while the window was hidden, without its decoration and without a
    // correction of its position. Both become possible now.
    FitHeight();
}

// Called from here and not left to the base class, because this class's members are already
// destroyed when a base destructor runs.
CompareExportWindow::~CompareExportWindow() { CloseOnce(); }

void CompareExportWindow::AttachComboBoxPalettes() {
    for (QComboBox* combo : {m_ui->SnapshotTypeCombo, m_ui->SnapshotSpaceCombo, m_ui->SnapshotIdCombo,
                             m_ui->CompareTargetCombo, m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo}) {
        ComboBoxMenuPaletteStyler::Attach(combo);
    }
}

// Only asks the run to stop. RunExportAsync still removes its staging folder afterwards and works
// on local values until it has tested that the window exists.
void CompareExportWindow::OnClosed() {
    if (m_exportCancellation) {
        try {
            m_exportCancellation->Cancel();
        } catch (...) {
            // already gone
        }
    }
    CloseProgressWindowSilently();
}

// The button has two roles. During a run, when it reads "Cancel", it stops the export and leaves
// the window open; a second press is needed to close it.
void CompareExportWindow::CancelButton_Click() {
    if (m_exportCancellation) {
        m_exportCancellation->Cancel();
        return;
    }
    close();
}

// ---- Display texts ----

QString CompareExportWindow::FormatRelativePathForDisplay(const std::optional<QString>& text) {
    // A missing path and a blank one look the same to the user: both show as the root.
    const QString display = ComparePathRules::NormalizeRelForDisplay(text);
    return display.trimmed().isEmpty() ? RootText() : display;
}

// Prefers the full path on disk. For a blank path or "(cas)" there is none to show, so the label's
// own text is repeated.
QString CompareExportWindow::GetPathToolTipText(const QString& displayText, const QString& filePath) {
    return filePath.trimmed().isEmpty() || filePath == QStringLiteral("(cas)") ? displayText : filePath;
}

// The root is tested first because its label is not a path and has no file name to take. Otherwise
// the name comes from the displayed path, and from the file on disk if that gives nothing.
QString CompareExportWindow::GetHeaderDisplayName(const QString& displayText, const QString& filePath) {
    if (displayText == RootText()) return RootText();
    const QString name = ComparePathRules::GetDisplayFileName(displayText);
    if (!name.trimmed().isEmpty()) return name;
    return filePath.isEmpty() ? QString() : QFileInfo(filePath).fileName();
}

void CompareExportWindow::ApplyRequestToUi() {
    const QString leftDisplay = FormatRelativePathForDisplay(m_request.Left.RelativePath);
    const QString rightDisplay = FormatRelativePathForDisplay(m_request.Right.RelativePath);
    m_ui->HeaderText->setText(GetHeaderDisplayName(rightDisplay, m_rightFilePath));
    m_ui->SnapshotSpaceCombo->clear();
    // The left side can't be changed in this window, so its combos get the request's value as
    // their one entry.
    m_ui->SnapshotSpaceCombo->addItem(m_request.Left.Space.value_or(QString()));
    m_ui->SnapshotSpaceCombo->setCurrentIndex(0);
    m_ui->SnapshotIdCombo->clear();
    m_ui->SnapshotIdCombo->addItem(SnapshotSelectorText::NormalizeForDisplay(m_request.Left.SnapshotId));
    m_ui->SnapshotIdCombo->setCurrentIndex(0);
    m_ui->SnapshotFileText->setText(leftDisplay);
    m_ui->WorkspaceFileText->setText(rightDisplay);
    // Sizes are shown for files only. Clearing the labels avoids asking the disk about a folder.
    if (m_request.IsDirectory) {
        m_ui->SnapshotSizeText->clear();
        m_ui->WorkspaceSizeText->clear();
    } else {
        m_ui->SnapshotSizeText->setText(SizeText(SideSize(m_request.Left)));
        m_ui->WorkspaceSizeText->setText(SizeText(SideSize(m_request.Right)));
    }
    KavelToolTipFactory::SetText(m_ui->SnapshotFileText, GetPathToolTipText(leftDisplay, m_leftFilePath));
    KavelToolTipFactory::SetText(m_ui->WorkspaceFileText, m_rightFilePath);
    UpdateSideContextMenus();
}

// ---- Right-side choice ----

const CompareExportSide& CompareExportWindow::GetPreferredRightSnapshotSide() const {
    // Decides which space and snapshot the pickers are asked to preselect. If the right side is a
    // working copy, the left side's own snapshot is the starting point.
    return m_request.Right.IsSnapshotSide() ? m_request.Right : m_request.Left;
}

// Sets the target combo to what the request asks for and starts loading the pickers when that is a
// snapshot.
void CompareExportWindow::InitCompareTargetUi() {
    bool fill = false;
    {
        // The index changes below would otherwise reach CompareTargetCombo_SelectionChanged, which
        // would start a second load. The inner block ends the guard before the load begins.
        FlagScope guard(m_targetGuard);
        // Without a workspace root no snapshot can be listed or extracted, so the choice stays on
        // the workspace.
        const bool enabled = !m_workspaceRoot.trimmed().isEmpty();
        m_ui->CompareTargetCombo->setEnabled(enabled);
        if (enabled && m_request.RightIsSnapshot && m_request.Right.IsSnapshotSide()) {
            m_ui->CompareTargetCombo->setCurrentIndex(1);
            CompareTargetUiHelper::SetDropdownsToSnapshotEnabled(m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo);
            fill = true;
        } else {
            m_ui->CompareTargetCombo->setCurrentIndex(0);
            CompareTargetUiHelper::SetDropdownsToWorkspace(m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo);
        }
    }
    if (!fill) return;
    QPointer<CompareExportWindow> self(this);
    // The spaces must be in place before the snapshots are asked for, since that list depends on
    // the selected space. The last step refreshes the texts, because the guard kept the handlers
    // quiet during the fill.
    PopulateSpacesAsync().then(this, [self] {
        if (!self) return;
        self->PopulateSnapshotsForSelectedSpaceAsync().then(self, [self] {
            if (self) self->AfterTargetChange();
        });
    });
}

void CompareExportWindow::AfterTargetChange() {
    UpdateRightPreviewFromTargetSelection();
    UpdateExportPlanText();
    ValidateDestinationAndUpdateUi();
}

// Handles a change by the user. The texts are refreshed at once, so the old target doesn't stay on
// screen during the load, and again when the lists have arrived.
void CompareExportWindow::CompareTargetCombo_SelectionChanged(int index) {
    if (m_targetGuard) return;
    {
        FlagScope guard(m_targetGuard);
        if (index <= 0) {
            CompareTargetUiHelper::SetDropdownsToWorkspace(m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo);
            m_ui->FooterText->setText(QStringLiteral("Snapshot <-> Workspace"));
        } else {
            CompareTargetUiHelper::SetDropdownsToSnapshotEnabled(m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo);
            m_ui->FooterText->setText(QStringLiteral("Snapshot <-> Snapshot"));
        }
    }
    AfterTargetChange();
    if (index <= 0) return;
    QPointer<CompareExportWindow> self(this);
    PopulateSpacesAsync().then(this, [self] {
        if (!self) return;
        self->PopulateSnapshotsForSelectedSpaceAsync().then(self, [self] {
            if (self) self->AfterTargetChange();
        });
    });
}

// The snapshots belong to a space, so a new space means a new list. As above, the refresh runs
// before the load and after it.
void CompareExportWindow::TargetSpaceCombo_SelectionChanged(int) {
    if (m_targetGuard) return;
    AfterTargetChange();
    QPointer<CompareExportWindow> self(this);
    PopulateSnapshotsForSelectedSpaceAsync().then(this, [self] {
        if (self) self->AfterTargetChange();
    });
}

void CompareExportWindow::TargetSnapshotCombo_SelectionChanged(int) {
    if (m_targetGuard) return;
    AfterTargetChange();
}

QFuture<void> CompareExportWindow::PopulateSpacesAsync() {
    QPointer<CompareExportWindow> self(this);
    // The helper gets a callback for the guard, so its changes to the combo aren't taken for
    // choices of the user. The callback tests self because the load can outlast the window.
    auto filling = SnapshotPickerUiHelper::PopulateSpacesAsync(m_workspaceRoot, m_ui->TargetSpaceCombo,
                                                               GetPreferredRightSnapshotSide().Space, true, nullptr,
                                                               [self](bool on) {
                                                                   if (self) self->SetTargetGuard(on);
                                                               });
    co_await filling;
}

QFuture<void> CompareExportWindow::PopulateSnapshotsForSelectedSpaceAsync() {
    QPointer<CompareExportWindow> self(this);
    // Asks for the request's snapshot as the selection, whichever space is chosen now.
    auto filling = SnapshotPickerUiHelper::PopulateSnapshotsForSelectedSpaceAsync(
        m_workspaceRoot, m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo,
        GetPreferredRightSnapshotSide().SnapshotId, true, nullptr, [self](bool on) {
            if (self) self->SetTargetGuard(on);
        });
    co_await filling;
}

void CompareExportWindow::UpdateRightPreviewFromTargetSelection() {
    if (m_ui->CompareTargetCombo->currentIndex() <= 0) {
        m_ui->WorkspaceFileText->setText(FormatRelativePathForDisplay(m_workspaceSide.RelativePath));
        m_ui->WorkspaceSizeText->setText(m_request.IsDirectory ? QString() : SizeText(SideSize(m_workspaceSide)));
        KavelToolTipFactory::SetText(m_ui->WorkspaceFileText, m_workspaceSide.FilePath);
    } else {
        const std::optional<QString> space = SnapshotPickerUiHelper::SelectedText(m_ui->TargetSpaceCombo);
        const std::optional<QString> snapshot = SnapshotPickerUiHelper::SelectedText(m_ui->TargetSnapshotCombo);
        // While the pickers are loading or empty there is nothing definite to describe. The size
        // is cleared, since it belonged to the earlier target.
        if (!space || !snapshot || m_workspaceRoot.trimmed().isEmpty()) {
            m_ui->WorkspaceSizeText->clear();
            return;
        }
        m_ui->WorkspaceFileText->setText(FormatRelativePathForDisplay(
            m_workspaceSide.RelativePath ? m_workspaceSide.RelativePath : m_request.Right.RelativePath));
        // The snapshot's file isn't on disk before the run, so no size can be read for it.
        m_ui->WorkspaceSizeText->setText(QStringLiteral("Size: (will extract on export)"));
        KavelToolTipFactory::SetText(m_ui->WorkspaceFileText, QStringLiteral("snapshot ") + *space + QStringLiteral(" @") +
                                                                  SnapshotSelectorText::NormalizeForDisplay(*snapshot));
    }
    UpdateSideContextMenus();
}

// ---- Side menus ----

std::optional<CompareExportSide> CompareExportWindow::GetCurrentLeftSide() const { return m_request.Left; }

std::optional<CompareExportSide> CompareExportWindow::GetCurrentRightSide() const {
    // The side as it stands in the widgets now, not as the request had it, so the menu actions
    // work on what the user sees.
    if (m_ui->CompareTargetCombo->currentIndex() <= 0) return m_workspaceSide;
    const std::optional<QString> space = SnapshotPickerUiHelper::SelectedText(m_ui->TargetSpaceCombo);
    const std::optional<QString> snapshot = SnapshotPickerUiHelper::SelectedText(m_ui->TargetSnapshotCombo);
    if (space && snapshot) {
        // SizeBytes stays unset, because the size known from the request may belong to another
        // snapshot. The path keeps the request's value; the actions go by space, snapshot and
        // relative path.
        CompareExportSide side;
        side.FilePath = m_rightFilePath;
        side.RelativePath = m_workspaceSide.RelativePath ? m_workspaceSide.RelativePath : m_request.Right.RelativePath;
        side.Space = space;
        side.SnapshotId = snapshot;
        return side;
    }
    // Until both pickers have a selection, the side as the caller opened it stands in.
    return m_request.Right;
}

// Gives the path that identifies the item in a snapshot and in the workspace alike. A blank result
// means the root for a folder and an unknown path for a file.
QString CompareExportWindow::GetActionRelativePath() const {
    if (!m_relativePath.trimmed().isEmpty()) return m_relativePath;
    for (const std::optional<QString>& candidate :
         {m_request.Left.RelativePath, m_request.Right.RelativePath, m_workspaceSide.RelativePath}) {
        if (candidate) return ComparePathRules::NormalizeRelPathForCli(*candidate);
    }
    return QString();
}

QString CompareExportWindow::GetEffectiveRelativePathForExport() const { return GetActionRelativePath(); }

// The working copy fails the first test, as it has no space or snapshot. The whole workspace fails
// the last one, so a side menu can't restore or extract the root.
bool CompareExportWindow::CanOperateOnSide(const std::optional<CompareExportSide>& side) const {
    return side && side->IsSnapshotSide() && !m_workspaceRoot.trimmed().isEmpty() &&
           !GetActionRelativePath().trimmed().isEmpty();
}

void CompareExportWindow::SetupSideContextMenus() {
    std::tie(m_leftMenu, m_rightMenu) =
        CompareSideMenus::Create(this, m_ui->SnapshotPanelCard, m_ui->TargetPanelCard, [this](bool isLeft, bool restore) {
            if (restore) RestoreSideToWorkspaceAsync(isLeft);
            else ExtractSideAsync(isLeft);
        });
    UpdateSideContextMenus();
}

void CompareExportWindow::UpdateSideContextMenus() {
    // The refresh methods may run before both menus have been created.
    if (!m_leftMenu || !m_rightMenu) return;
    CompareSideMenus::SetEnabled(m_leftMenu, CanOperateOnSide(GetCurrentLeftSide()));
    CompareSideMenus::SetEnabled(m_rightMenu, CanOperateOnSide(GetCurrentRightSide()));
}

QFuture<void> CompareExportWindow::RestoreSideToWorkspaceAsync(bool isLeft) {
    const std::optional<CompareExportSide> side = isLeft ? GetCurrentLeftSide() : GetCurrentRightSide();
    // Tested again here, because the side is read at the moment of the click and the pickers may
    // have changed since the menu was last updated.
    if (!CanOperateOnSide(side)) co_return;
    QPointer<CompareExportWindow> self(this);
    auto restoring = m_composition.WorkspaceRestorePath->TryRestorePathsAsync(
        this, m_workspaceRoot, side->Space.value_or(QString()),
        {WorkspaceRestorePathAction::RestorePath{GetActionRelativePath(), m_request.IsDirectory}},
        side->SnapshotId.value_or(QString()));
    const bool restored = co_await restoring;
    // After a successful restore the window closes. A declined or failed one leaves it open. The
    // window may also have gone during the wait, hence the test of self.
    if (restored && self) self->close();
}

// Works like the restore above but changes nothing in the workspace, so the window stays open
// whatever the outcome.
QFuture<void> CompareExportWindow::ExtractSideAsync(bool isLeft) {
    const std::optional<CompareExportSide> side = isLeft ? GetCurrentLeftSide() : GetCurrentRightSide();
    if (!CanOperateOnSide(side)) co_return;
    auto extracting = m_composition.WorkspaceOpenExtracted->TryExtractAndOpenAsync(
        this, m_workspaceRoot, side->Space.value_or(QString()), side->SnapshotId.value_or(QString()),
        GetActionRelativePath(), m_request.IsDirectory);
    co_await extracting;
}

// ---- Plan, banner, destination ----

QString CompareExportWindow::GetLeftFolderName() const {
    return CompareExportDisk::BuildCompareFolderName(QStringLiteral("left"), QStringLiteral("snapshot"),
                                                     m_request.Left.Space,
                                                     SnapshotSelectorText::NormalizeForDisplay(m_request.Left.SnapshotId));
}

// Both the plan text and ExportAsync take the folder names from here and from GetLeftFolderName,
// so the plan shows the names that a run creates.
QString CompareExportWindow::GetRightFolderName() const {
    if (m_ui->CompareTargetCombo->currentIndex() <= 0) return QStringLiteral("right_workspace");
    const std::optional<QString> space = SnapshotPickerUiHelper::SelectedText(m_ui->TargetSpaceCombo);
    const std::optional<QString> snapshot = SnapshotPickerUiHelper::SelectedText(m_ui->TargetSnapshotCombo);
    return CompareExportDisk::BuildCompareFolderName(QStringLiteral("right"), QStringLiteral("snapshot"), space,
                                                     SnapshotSelectorText::NormalizeForDisplay(snapshot));
}

// Builds the text from the widgets each time, including a destination that hasn't passed the
// check. The plan describes the layout and doesn't vouch for the target.
void CompareExportWindow::UpdateExportPlanText() {
    const QString destination = m_ui->DestinationPathBox->text();
    const QString rel = GetEffectiveRelativePathForExport();
    const bool root = m_request.IsDirectory && rel.trimmed().isEmpty();
    const QString left = GetLeftFolderName();
    const QString right = GetRightFolderName();
    const QString kind = m_ui->CompareTargetCombo->currentIndex() > 0 ? QStringLiteral("snapshot")
                                                                      : QStringLiteral("workspace");
    QString p;
    // A folder "src" becomes "src/" and a file "src/a.cpp" stays as it is, so the last lines tell
    // the two apart. For the root p stays empty and the lines end at the side folder.
    if (!root) p = m_request.IsDirectory ? ComparePathRules::EnsureTrailingSlash(rel) : rel;
    const QStringList lines{
        QStringLiteral("Destination: ") + destination,
        QStringLiteral("Relative: ") + (root ? QStringLiteral("(root)") : rel),
        QString(),
        QStringLiteral("Layout:"),
        QStringLiteral("  ") + left + QStringLiteral("/  (snapshot)"),
        QStringLiteral("  ") + right + QStringLiteral("/ (") + kind + QLatin1Char(')'),
        QString(),
        QStringLiteral("Folders:"),
        QStringLiteral("  ") + left + QLatin1Char('/') + p,
        QStringLiteral("  ") + right + QLatin1Char('/') + p,
    };
    QString plan;
    for (const QString& line : lines) plan += line + QStringLiteral("\r\n");
    m_ui->ExportPlanText->setText(plan);
}

void CompareExportWindow::ToggleExportPlan() {
    m_planExpanded = !m_planExpanded;
    m_ui->ExportPlanFrame->setVisible(m_planExpanded);
    m_ui->ExportPlanChevron->setIconKey(m_planExpanded ? QStringLiteral("IconChevronUp")
                                                       : QStringLiteral("IconChevronDown"));
    // The frame was just shown or hidden, and the fixed height would otherwise leave a gap or cut
    // the plan off.
    FitHeight();
}

// A missing or blank text hides the banner altogether. RunExportAsync uses this to clear an old
// message when a run starts.
void CompareExportWindow::SetBanner(const std::optional<QString>& text) {
    const bool shown = text && !text->trimmed().isEmpty();
    m_ui->BannerText->setText(shown ? *text : QString());
    m_ui->Banner->setVisible(shown);
    FitHeight();
}

QFuture<void> CompareExportWindow::ShowSimpleErrorAsync(std::optional<QString> title, std::optional<QString> message) {
    MessageWindowOptions options;
    options.Title = title.value_or(QStringLiteral("Message"));
    options.Message = message.value_or(QString());
    options.Details = QString();
    options.Buttons = MessageWindowButtons::OK;
    options.Icon = MessageWindowIcon::Error;
    options.DefaultResult = MessageWindowResult::OK;
    auto showing = m_composition.WorkspaceOpenExtracted->Seams().Dialogs->ShowAsync(this, options);
    co_await showing;
}

DestinationCheck CompareExportWindow::TryValidateDestination() const {
    return CompareExportDisk::ValidateDestination(m_ui->DestinationPathBox->text(), m_workspaceRoot);
}

void CompareExportWindow::ValidateDestinationAndUpdateUi() {
    const DestinationCheck check = TryValidateDestination();
    m_ui->DestinationValidationText->setText(check.Message);
    // The second condition keeps the button off while a run is active, even if the destination
    // text is edited to a valid path in the meantime.
    m_ui->ExportButton->setEnabled(check.Valid && !m_exportCancellation);
    FitHeight();
}

QFuture<void> CompareExportWindow::ChooseFolderButton_Click() {
    QPointer<CompareExportWindow> self(this);
    // Kept for after the try block, because the message has to be awaited and a catch handler
    // can't contain a co_await.
    std::optional<QString> failure;
    try {
        auto picking = m_composition.WorkspaceOpenExtracted->Seams().Picker->PickFolderAsync(
            this, QStringLiteral("Choose an empty destination folder (outside workspace)"));
        const std::optional<QString> folder = co_await picking;
        // A dismissed picker leaves the earlier destination in the box.
        if (!self || !folder || folder->trimmed().isEmpty()) co_return;
        m_ui->DestinationPathBox->setText(*folder);
        // setText reports a change only if the text differs. Choosing the same folder again must
        // still check it afresh, as its content may have changed.
        ValidateDestinationAndUpdateUi();
        UpdateExportPlanText();
    } catch (...) {
        failure = QString::fromStdString(MessageOf(std::current_exception()));
    }
    if (!failure || !self) co_return;
    auto shown = ShowSimpleErrorAsync(QStringLiteral("Compare Export"), failure);
    co_await shown;
}

} // namespace kavel::gui
