/*
 * Runs autosave for the open workspace and keeps the switch, settings panel, countdown ring and
 * readouts in step with it. Loading a workspace copies its settings into the widgets with the
 * change handlers silenced; after that, a user's change goes from the widget into m_settings and
 * on to the settings service. While a repeating timer starts the runs, a second one redraws the
 * ring each second. A firing passes through the RunExclusive hook to the autosave action, and the
 * result returns as status codes for the readouts. The workspace hook must already give the new
 * path when settings are loaded.
 */
#include "gui/Views/Main/MainViewAutosave.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPromise>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "gui/Services/KavelGuiPathService.h"
#include "gui/Styles/KavelToolTipFactory.h"
#include "gui/Styles/Theme.h"
#include "gui/Views/Widgets/MessageWindow.h"
#include "gui/Views/Widgets/ToggleSwitch.h"
#include "ui_MainView.h"

namespace kavel::gui {

namespace {

// Added to kPanelTopMargin, this leaves a gap of 8 - 6 = 2 pixels at the hidden end of the slide;
// offset 0 gives the full 8.
constexpr qreal kPanelHiddenOffset = -6;
constexpr int kPanelShowMs = 140;
constexpr int kPanelHideMs = 120;
constexpr int kFrameMs = 16;
constexpr int kPanelTopMargin = 8;

// A workspace counts as ready when the folder exists and holds a .kavel directory; a plain file of
// that name does not count. Starting, saving settings and each timer firing all depend on this
// test.
bool LooksInitialized(const QString& folder) {
    return !folder.isEmpty() && QFileInfo(folder).isDir() &&
           QFileInfo(QDir(folder).filePath(QStringLiteral(".kavel"))).isDir();
}

// A combo box with no selection has index -1 and gives an empty string, which the callers below
// turn into a usable default.
QString SelectedText(const QComboBox* combo) {
    return combo != nullptr && combo->currentIndex() >= 0 ? combo->currentText() : QString();
}

// A future that is already finished.
QFuture<void> Done() {
    // The promise has to be finished before it goes out of scope: a QPromise destroyed unfinished
    // cancels its future, and callers would see a cancellation instead of a completed step.
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

}  // namespace

// The change handlers are connected before any settings are loaded, so code that sets these
// widgets later has to raise m_applying or m_silencing first, or its own changes would be taken
// for the user's.
MainViewAutosave::MainViewAutosave(Ui::MainView& ui, const AutosaveGuiSettingsService* settings,
                                   std::shared_ptr<WorkspaceAutosaveAction> action, Hooks hooks, QObject* parent)
    : QObject(parent), m_ui(ui), m_settingsService(settings), m_action(std::move(action)), m_hooks(std::move(hooks)) {
    if (m_settingsService == nullptr) throw ArgumentNullError("settings");
    if (!m_action) throw ArgumentNullError("action");
    connect(ui.AutosaveToggle, &QAbstractButton::toggled, this, [this] { OnAutosaveToggleIsCheckedChanged(); });
    // The label beside the switch takes the switch's checked foreground, however the switch changed.
    connect(ui.AutosaveToggle, &QAbstractButton::toggled, this, [this](bool checked) {
        m_ui.AutosaveToggleLabel->setProperty("switchChecked", checked);
        // Style sheet rules that test a dynamic property are not evaluated again when the property
        // changes, so the style is taken off and put back to make the new value show.
        m_ui.AutosaveToggleLabel->style()->unpolish(m_ui.AutosaveToggleLabel);
        m_ui.AutosaveToggleLabel->style()->polish(m_ui.AutosaveToggleLabel);
    });
    connect(ui.AutosaveNoteToggle, &QAbstractButton::toggled, this, [this] { OnAutosaveNoteEnabledIsCheckedChanged(); });
    connect(ui.AutosaveIntervalCombo, &QComboBox::currentIndexChanged, this, [this] { OnAutosaveIntervalSelectionChanged(); });
    connect(ui.AutosaveScanModeCombo, &QComboBox::currentIndexChanged, this, [this] { OnAutosaveScanModeSelectionChanged(); });
    connect(ui.AutosaveNoteDetailCombo, &QComboBox::currentIndexChanged, this,
            [this] { OnAutosaveNoteDetailSelectionChanged(); });
    connect(ui.AutosaveSettingsButton, &QAbstractButton::clicked, this, [this] { OnAutosaveSettingsButtonClick(); });
    ui.AutosaveCountdownArc->setAttribute(Qt::WA_TransparentForMouseEvents);
    ui.AutosaveCountdownRing->setAttribute(Qt::WA_TransparentForMouseEvents);
    // PaintCountdownRing draws in fixed coordinates around the centre (8, 8) of this 16 by 16 box;
    // a change of size here needs the same change there.
    ui.AutosaveCountdownArc->setGeometry(0, 0, 16, 16);
    ui.AutosaveCountdownArc->installEventFilter(this);
    ui.AutosaveStrip->installEventFilter(this);
    ui.AutosaveStatusGroup->installEventFilter(this);
    // With a fixed horizontal policy the layout keeps the label at its size hint, which is also
    // the width PlaceAutosaveStatusGroup counts on. The readout texts below get the same policy.
    ui.AutosaveToggleLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    for (QLabel* text : {ui.AutosaveSaveStatusText, ui.AutosaveNoteStatusText}) {
        text->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    }
    // The row of a readout follows its text.
    ui.AutosaveSaveStatus->setVisible(false);
    ui.AutosaveNoteStatus->setVisible(false);
    PlaceAutosaveStatusGroup();
    SetPanelOffset(kPanelHiddenOffset);
}

// The timers need no cleanup here: they are children of this object and QObject deletes them with
// it.
MainViewAutosave::~MainViewAutosave() = default;

// ---- Settings ----

void MainViewAutosave::LoadAutosaveSettingsForWorkspace(const QString& workspace) {
    // Order matters from here: the settings go into the widgets first, because StartAutosaveTimer
    // reads the interval from the combo box and not from m_settings.
    m_settings = m_settingsService->Load(workspace).CloneNormalized();
    ApplyAutosaveSettingsToUi(m_settings);
    // Readouts and an open panel belong to the workspace shown before, so they are cleared before
    // a timer may start.
    HideAutosaveSaveStatus();
    HideAutosaveNoteStatus();
    SetAutosaveSettingsPanelVisible(false);
    // CanStartAutosave asks the workspace hook, not the argument of this method, so the view must
    // have switched its path before calling.
    if (m_settings.Enabled && CanStartAutosave()) StartAutosaveTimer();
}

void MainViewAutosave::ApplyAutosaveSettingsToUi(const AutosaveGuiSettings& settings) {
    // Setting a check box or combo index emits its signal at once. Without the flag, the first
    // widget set would trigger a save while the others still show old values. The earlier flag
    // value is put back at the end, so a nested call does not lift the guard of an outer one.
    const bool wasApplying = m_applying;
    m_applying = true;
    SetAutosaveToggleSilently(settings.Enabled);
    SetComboBoxSelectionByContent(m_ui.AutosaveIntervalCombo, QString::number(settings.IntervalMinutes));
    SetComboBoxSelectionByContent(m_ui.AutosaveScanModeCombo, AutosaveGuiSettings::NormalizeScanMode(settings.ScanMode));
    m_ui.AutosaveNoteToggle->setChecked(settings.AutoNoteEnabled);
    SetComboBoxSelectionByContent(m_ui.AutosaveNoteDetailCombo, AutosaveGuiSettings::NormalizeDetail(settings.Detail));
    // The note switch's handler returns early while silenced, so the detail row has to be brought
    // up to date by hand.
    UpdateAutosaveNoteDetailEnabled();
    m_applying = wasApplying;
}

// Selects the first item whose text matches, ignoring case. With no match the selection stays
// where it was.
void MainViewAutosave::SetComboBoxSelectionByContent(QComboBox* combo, const QString& text) {
    if (combo == nullptr) return;
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemText(i).compare(text, Qt::CaseInsensitive) == 0) {
            combo->setCurrentIndex(i);
            return;
        }
    }
}

// Without a workspace hook the path is empty, which reads as not ready.
bool MainViewAutosave::CanStartAutosave() const {
    return LooksInitialized(m_hooks.WorkspacePath ? KavelGuiPathService::WorkingFolderOrEmpty(m_hooks.WorkspacePath()) : QString());
}

bool MainViewAutosave::SaveAutosaveSettings() {
    const QString workspace = m_hooks.WorkspacePath ? KavelGuiPathService::WorkingFolderOrEmpty(m_hooks.WorkspacePath()) : QString();
    // An uninitialised workspace has nowhere to keep settings. Returning true lets the callers
    // keep the change in memory without treating it as a failed write.
    if (!LooksInitialized(workspace)) return true;
    try {
        m_settingsService->Save(workspace, m_settings);
        return true;
    } catch (const std::exception& error) {
        MessageWindowOptions options;
        options.Title = QStringLiteral("Autosave settings");
        options.Message = QStringLiteral("The autosave settings could not be saved.");
        options.Details = AutosaveGuiSettingsService::GetSettingsPath(workspace) + QStringLiteral("\n\n") +
                          QString::fromUtf8(error.what());
        options.Icon = MessageWindowIcon::Warning;
        (new MessageWindow())->ShowInternalAsync(m_hooks.OwnerWindow ? m_hooks.OwnerWindow() : nullptr, options);
        return false;
    }
}

// The flag stops OnAutosaveToggleIsCheckedChanged but not the signal itself, so the label beside
// the switch still gets its new colour. Blocking the widget's signals would lose that.
void MainViewAutosave::SetAutosaveToggleSilently(bool checked) {
    const bool was = m_silencing;
    m_silencing = true;
    m_ui.AutosaveToggle->setChecked(checked);
    m_silencing = was;
}

void MainViewAutosave::OnAutosaveToggleIsCheckedChanged() {
    if (Silenced()) return;
    if (m_ui.AutosaveToggle->isChecked()) {
        // Turning the switch on in a workspace that is not ready puts it back. The save that
        // follows writes nothing while the workspace stays unready, as it makes the same test.
        if (!CanStartAutosave()) {
            SetAutosaveToggleSilently(false);
            m_settings.Enabled = false;
            SaveAutosaveSettings();
            HideAutosaveSaveStatus();
            HideAutosaveNoteStatus();
            return;
        }
        // SaveAutosaveSettings writes m_settings as a whole, so the new value is set first and
        // rolled back, together with the switch, if the write fails.
        m_settings.Enabled = true;
        if (!SaveAutosaveSettings()) {
            // The switch keeps the stored state.
            m_settings.Enabled = false;
            SetAutosaveToggleSilently(false);
            return;
        }
        HideAutosaveSaveStatus();
        HideAutosaveNoteStatus();
        StartAutosaveTimer();
        return;
    }
    // The timer is stopped after a successful write. If the write fails, the switch returns to on
    // and the timer, still running, agrees with it.
    m_settings.Enabled = false;
    if (!SaveAutosaveSettings()) {
        m_settings.Enabled = true;
        SetAutosaveToggleSilently(true);
        return;
    }
    StopAutosaveTimer(false);
}

void MainViewAutosave::OnAutosaveIntervalSelectionChanged() {
    if (Silenced()) return;
    m_settings.IntervalMinutes = GetSelectedAutosaveMinutes();
    SaveAutosaveSettings();
    // A new interval counts from now in full: with two minutes left on the old one, the wait
    // starts over at the new length. The restart also hides the readouts.
    if (m_ui.AutosaveToggle->isChecked()) RestartAutosaveTimer();
}

void MainViewAutosave::OnAutosaveScanModeSelectionChanged() {
    if (Silenced()) return;
    // No restart is needed here or for the note detail: a run is handed m_settings when it starts,
    // so the next one picks the value up.
    m_settings.ScanMode = GetSelectedAutosaveScanMode();
    SaveAutosaveSettings();
}

void MainViewAutosave::OnAutosaveNoteDetailSelectionChanged() {
    if (Silenced()) return;
    m_settings.Detail = GetSelectedAutosaveDetail();
    SaveAutosaveSettings();
}

void MainViewAutosave::OnAutosaveNoteEnabledIsCheckedChanged() {
    if (Silenced()) return;
    m_settings.AutoNoteEnabled = m_ui.AutosaveNoteToggle->isChecked();
    UpdateAutosaveNoteDetailEnabled();
    SaveAutosaveSettings();
    if (!m_ui.AutosaveToggle->isChecked()) return;
    // A readout starting with "Off" no longer holds once notes are on, and a readout of any kind
    // is pointless once they are off. The test reads the label, so it depends on the wording
    // AutosaveNoteStatusLook gives.
    if (!m_settings.AutoNoteEnabled || m_ui.AutosaveNoteStatusText->text().startsWith(QLatin1String("Off"))) {
        HideAutosaveNoteStatus();
    }
}

void MainViewAutosave::UpdateAutosaveNoteDetailEnabled() {
    // Reads the switch and not m_settings, so it works both while settings are being loaded and
    // from the switch's own handler.
    const bool on = m_ui.AutosaveNoteToggle->isChecked();
    m_ui.AutosaveNoteDetailCombo->setEnabled(on);
    m_ui.AutosaveNoteDetailCombo->setVisible(on);
    m_ui.AutosaveNoteDetailLabel->setVisible(on);
    m_ui.AutosaveSettingsLine3->setVisible(on);
}

// Text that is not a number, an empty selection and values below 1 all give one minute; " 5 " is
// trimmed and passed on as 5 to be normalised.
int MainViewAutosave::GetSelectedAutosaveMinutes() const {
    bool ok = false;
    const int minutes = SelectedText(m_ui.AutosaveIntervalCombo).trimmed().toInt(&ok);
    if (!ok || minutes < 1) return 1;
    return AutosaveGuiSettings::NormalizeIntervalMinutes(minutes);
}

QString MainViewAutosave::GetSelectedAutosaveScanMode() const {
    // Nothing selected goes in as an empty string, so the default is NormalizeScanMode's choice;
    // the detail below works the same way.
    return AutosaveGuiSettings::NormalizeScanMode(SelectedText(m_ui.AutosaveScanModeCombo));
}

QString MainViewAutosave::GetSelectedAutosaveDetail() const {
    return AutosaveGuiSettings::NormalizeDetail(SelectedText(m_ui.AutosaveNoteDetailCombo));
}

// ---- Timer and countdown ----

void MainViewAutosave::StartAutosaveTimer() {
    // Stopping first means there is at most one autosave timer, and the readouts of earlier runs
    // are cleared with it.
    StopAutosaveTimer(false);
    const int minutes = GetSelectedAutosaveMinutes();
    m_autosaveTimer = new QTimer(this);
    m_autosaveTimer->setInterval(std::chrono::minutes(minutes));
    connect(m_autosaveTimer, &QTimer::timeout, this, [this] { OnAutosaveTimerTick(); });
    m_autosaveTimer->start();
    // The countdown comes after m_autosaveTimer is set, because the indicator hides the ring while
    // that pointer is null.
    StartAutosaveCountdown(std::chrono::minutes(minutes));
}

void MainViewAutosave::StopAutosaveTimer(bool clearToggle) {
    if (m_autosaveTimer != nullptr) {
        m_autosaveTimer->stop();
        // OnAutosaveTimerTick can reach this from the timer's own timeout signal, so the timer
        // must outlive the call; deleteLater frees it once control is back in the event loop.
        m_autosaveTimer->deleteLater();
        m_autosaveTimer = nullptr;
    }
    StopAutosaveCountdown();
    // The switch goes off silently, so nothing is written and the stored setting stays on:
    // autosave starts again when this workspace is loaded in a ready state.
    if (clearToggle) SetAutosaveToggleSilently(false);
    HideAutosaveSaveStatus();
    HideAutosaveNoteStatus();
}

void MainViewAutosave::RestartAutosaveTimer() {
    if (m_ui.AutosaveToggle->isChecked()) StartAutosaveTimer();
}

void MainViewAutosave::StartAutosaveCountdown(std::chrono::milliseconds interval) {
    if (m_countdownTimer != nullptr) m_countdownTimer->deleteLater();
    m_countdownInterval = interval;
    // The time left is worked out from a fixed due time and not by counting ticks, so a late or
    // missed tick does not add up to an error. UTC keeps daylight saving shifts out of it.
    m_nextDue = QDateTime::currentDateTimeUtc().addMSecs(interval.count());
    m_runsInProgress = 0;
    m_countdownTimer = new QTimer(this);
    m_countdownTimer->setInterval(std::chrono::seconds(1));
    connect(m_countdownTimer, &QTimer::timeout, this, [this] { OnAutosaveCountdownTimerTick(); });
    m_countdownTimer->start();
    UpdateAutosaveCountdownIndicator();
}

void MainViewAutosave::StopAutosaveCountdown() {
    if (m_countdownTimer != nullptr) {
        m_countdownTimer->stop();
        m_countdownTimer->deleteLater();
        m_countdownTimer = nullptr;
    }
    // A zero interval marks the countdown as stopped: the indicator stays hidden and
    // ScheduleNextAutosaveCountdown reads the interval again from the combo box.
    m_countdownInterval = std::chrono::milliseconds(0);
    m_nextDue = QDateTime();
    m_runsInProgress = 0;
    m_ui.AutosaveCountdownRing->setVisible(false);
    KavelToolTipFactory::SetText(m_ui.AutosaveCountdownRing, QStringLiteral("Next autosave"));
    m_arc.reset();
    m_ui.AutosaveCountdownArc->update();
}

void MainViewAutosave::ScheduleNextAutosaveCountdown() {
    // The interval is zero when a firing is called directly, with no timer started. The due time
    // is then still valid, but the ring stays hidden because there is no autosave timer.
    if (m_countdownInterval.count() <= 0) m_countdownInterval = std::chrono::minutes(GetSelectedAutosaveMinutes());
    m_nextDue = QDateTime::currentDateTimeUtc().addMSecs(m_countdownInterval.count());
    UpdateAutosaveCountdownIndicator();
}

void MainViewAutosave::EndAutosaveCountdownRun() {
    // Starting or stopping the countdown zeroes the count even if a run is still going; when that
    // run ends, the count must not drop to -1.
    if (m_runsInProgress > 0) --m_runsInProgress;
    UpdateAutosaveCountdownIndicator();
}

void MainViewAutosave::UpdateAutosaveCountdownIndicator() {
    QWidget* ring = m_ui.AutosaveCountdownRing;
    if (m_autosaveTimer == nullptr || m_countdownInterval.count() <= 0) {
        ring->setVisible(false);
        m_arc.reset();
        m_ui.AutosaveCountdownArc->update();
        return;
    }
    const qint64 total = m_countdownInterval.count();
    // An overdue firing gives 0 and a clock set back gives at most the whole interval, so the
    // fraction stays within 0 and 1. For 10 minutes with 150,000 ms left, 150,000 / 600,000 draws
    // a quarter of the ring.
    const qint64 left = std::clamp<qint64>(QDateTime::currentDateTimeUtc().msecsTo(m_nextDue), 0, total);
    // The ring takes width on the strip, so the readouts are placed again when it appears.
    // isHidden asks about the ring itself; isVisible would also be false under a hidden parent and
    // repeat the work each second.
    if (ring->isHidden()) {
        ring->setVisible(true);
        PlaceAutosaveStatusGroup();
    }
    m_arc = CreateAutosaveCountdownArc(static_cast<double>(left) / static_cast<double>(total));
    KavelToolTipFactory::SetText(ring, m_runsInProgress > 0
                                           ? QStringLiteral("Autosave is running")
                                           : QStringLiteral("Next autosave in ") +
                                                 FormatAutosaveRemaining(std::chrono::duration<double>(left / 1000.0)));
    m_ui.AutosaveCountdownArc->update();
}

bool MainViewAutosave::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_ui.AutosaveCountdownArc && event->type() == QEvent::Paint) {
        // Painting on another widget from a filter works because that widget's paint event is
        // being delivered right now. Returning true keeps its own painting from running
        // afterwards.
        PaintCountdownRing(m_ui.AutosaveCountdownArc);
        return true;
    }
    // The strip's width, or the readouts' own (a text set, its font once the style has polished it),
    // changed: the readouts may take the other line.
    if ((watched == m_ui.AutosaveStrip && event->type() == QEvent::Resize) ||
        (watched == m_ui.AutosaveStatusGroup && event->type() == QEvent::LayoutRequest)) {
        PlaceAutosaveStatusGroup();
    }
    return QObject::eventFilter(watched, event);
}

void MainViewAutosave::PlaceAutosaveStatusGroup() {
    QWidget* group = m_ui.AutosaveStatusGroup;
    // A row is shown exactly when its text is, so callers set the text's visibility before calling
    // this. isHidden gives the right answer even before the window is on screen.
    m_ui.AutosaveSaveStatus->setVisible(!m_ui.AutosaveSaveStatusText->isHidden());
    m_ui.AutosaveNoteStatus->setVisible(!m_ui.AutosaveNoteStatusText->isHidden());
    const bool shown = !m_ui.AutosaveSaveStatus->isHidden() || !m_ui.AutosaveNoteStatus->isHidden();
    group->setVisible(shown);
    if (!shown) return;
    // The readouts follow the switch, button and ring on their line when they fit beside them, and
    // take the line below otherwise: never cut off. They are measured in the font the style gives
    // them, which a text just set may not have yet.
    group->ensurePolished();
    QHBoxLayout* line = m_ui.AutosaveStripLayout;
    int used = 0;
    for (QWidget* control : {static_cast<QWidget*>(m_ui.AutosaveToggle), static_cast<QWidget*>(m_ui.AutosaveToggleLabel),
                             static_cast<QWidget*>(m_ui.AutosaveSettingsButton), m_ui.AutosaveCountdownRing}) {
        // Adds up hints, not current geometry, so the result does not depend on which line holds
        // the readouts now. Controls of 40, 60 and 24 with spacing 8 use 148; readouts of 120 then
        // need 268 and go below on a strip 260 wide.
        if (!control->isHidden()) used += control->sizeHint().expandedTo(control->minimumSize()).width() + line->spacing();
    }
    const bool fits = used + group->sizeHint().width() <= m_ui.AutosaveStrip->width();
    const bool inLine = line->indexOf(group) >= 0;
    // Moving the group changes the layout and can bring another layout request back through
    // eventFilter; returning when the place is already right ends that loop.
    if (fits == inLine) return;
    if (fits) {
        // The group leaves one layout before it joins the other, as its presence in the strip's
        // line is what tells the next call where it is.
        m_ui.AutosaveStripLines->removeWidget(group);
        line->insertWidget(line->count() - 1, group);  // before the fill
    } else {
        line->removeWidget(group);
        m_ui.AutosaveStripLines->addWidget(group, 0, Qt::AlignLeft);
    }
}

void MainViewAutosave::PaintCountdownRing(QWidget* arc) {
    QPainter painter(arc);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setOpacity(0.85);
    painter.setPen(QPen(ResolveColor(QStringLiteral("KavelBorderBrush"), QColor(0x3A, 0x44, 0x4F)), 1.2));
    painter.drawEllipse(QRectF(1, 1, 14, 14));
    // With no arc, the faint full circle is all there is to draw.
    if (!m_arc) return;
    painter.setOpacity(1);
    QPen pen(ResolveColor(QStringLiteral("KavelAccentBrush"), QColor(0x4C, 0x9A, 0xFF)), 1.7);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Clockwise from twelve o'clock over the fraction left (Qt counts angles anticlockwise from three).
    const qreal radius = 6.2;
    const QRectF box(8 - radius, 8 - radius, 2 * radius, 2 * radius);
    // Widget y grows downwards, so atan2 already gives clockwise angles. An end point at (14.2, 8)
    // gives 0, and adding 90 makes a sweep of 90 degrees, a quarter of the ring.
    const qreal endAngle = std::atan2(m_arc->End.y() - 8, m_arc->End.x() - 8) * 180 / M_PI;  // clockwise from three
    qreal sweep = endAngle + 90;
    // End points in the upper left quarter come out negative: -135 gives -45 and then 315. An end
    // at twelve o'clock gives 0 and becomes a full circle.
    if (sweep <= 0) sweep += 360;
    QPainterPath path(m_arc->Start);
    // arcTo first draws a straight line from the current point to the start of its arc, so Start
    // has to lie at twelve o'clock on this same radius, or a stray line would show.
    path.arcTo(box, 90, -sweep);
    painter.drawPath(path);
}

QFuture<void> MainViewAutosave::OnAutosaveTimerTick() {
    const QString workspace = m_hooks.WorkspacePath ? KavelGuiPathService::WorkingFolderOrEmpty(m_hooks.WorkspacePath()) : QString();
    // If the workspace has gone or is no longer initialised, the timer stops and the switch goes
    // off, leaving the stored setting alone.
    if (!LooksInitialized(workspace)) {
        StopAutosaveTimer(true);
        return Done();
    }
    QString space = m_hooks.SpaceName ? m_hooks.SpaceName().trimmed() : QString();
    if (space.isEmpty()) space = QStringLiteral("main");
    // The timer repeats from its firing, not from the end of the run, so the next due time is set
    // before the run begins.
    ScheduleNextAutosaveCountdown();
    ++m_runsInProgress;
    UpdateAutosaveCountdownIndicator();

    // The run can outlast this object, so the callbacks test a guarded pointer before they touch
    // it.
    QPointer<MainViewAutosave> self(this);
    auto operation = [self, workspace, space]() -> QFuture<void> {
        if (!self) return Done();
        // The readouts change when the operation really starts; if RunExclusive drops it, the last
        // result stays on show.
        self->SetAutosaveSaveStatus(1, std::nullopt);
        self->SetAutosaveNoteStatus(self->m_settings.AutoNoteEnabled ? 1 : 2, std::nullopt);
        QWidget* owner = self->m_hooks.OwnerWindow ? self->m_hooks.OwnerWindow() : nullptr;
        // This future stands for the whole operation, so it is finished on the early exit, on
        // cancellation and after the reload too. A path that left it open would keep the exclusive
        // run from ending.
        auto done = std::make_shared<QPromise<void>>();
        QFuture<void> finished = done->future();
        done->start();
        self->m_action->TryAutosaveAsync(owner, workspace, space, self->m_settings)
            .then(self.data(), [self, done](WorkspaceAutosavePipelineResult result) {
                if (!self) {
                    done->finish();
                    return;
                }
                self->ApplyAutosavePipelineResult(result);
                // After a new snapshot the future stays open until the list has reloaded, which
                // keeps the reload inside the exclusive run. Without a snapshot or a reload hook
                // it finishes at once.
                if (result.CreatedSnapshot() && self->m_hooks.ReloadSnapshotsKeepingSelection) {
                    self->m_hooks.ReloadSnapshotsKeepingSelection().then(self.data(), [done] { done->finish(); })
                        .onCanceled(self.data(), [done] { done->finish(); });
                    return;
                }
                done->finish();
            })
            .onCanceled(self.data(), [done] { done->finish(); });
        return finished;
    };
    QFuture<void> run = m_hooks.RunExclusive ? m_hooks.RunExclusive(operation, true) : operation();
    auto ended = std::make_shared<QPromise<void>>();
    ended->start();
    QFuture<void> result = ended->future();
    // A failed run arrives here as a future whose exception waitForFinished throws again, and it
    // is swallowed; a cancelled run goes to onCanceled instead. Both give back the count taken
    // above, otherwise the tool tip would go on saying that autosave is running.
    run.then(this, [self, ended](QFuture<void> f) {
        try {
            f.waitForFinished();
        } catch (...) {
        }
        if (self) self->EndAutosaveCountdownRun();
        ended->finish();
    }).onCanceled(this, [self, ended] {
        if (self) self->EndAutosaveCountdownRun();
        ended->finish();
    });
    return result;
}

// ---- Readouts ----

void MainViewAutosave::ApplyAutosavePipelineResult(const WorkspaceAutosavePipelineResult& result) {
    // Save and note codes are numbered separately: failure is 4 for the save and 5 for the note. A
    // result not listed falls to the default and reads as failed.
    const int save = [&] {
        switch (result.SaveResult) {
        case AutosaveSaveResult::Saved: return 2;
        case AutosaveSaveResult::NoChanges: return 3;
        case AutosaveSaveResult::Cancelled: return 5;
        default: return 4;
        }
    }();
    const int note = [&] {
        switch (result.NoteResult) {
        case AutosaveNoteResult::NotRequested: return 2;
        case AutosaveNoteResult::Noted: return 3;
        case AutosaveNoteResult::Skipped: return 4;
        case AutosaveNoteResult::Cancelled: return 6;
        default: return 5;
        }
    }();
    // Both setters clear the tool tip, so the failure line has to be set after them. If both steps
    // failed, it goes on the save readout.
    SetAutosaveSaveStatus(save, result.CompletedAt);
    SetAutosaveNoteStatus(note, result.CompletedAt);
    // "Failed hh:mm" says when; its tool tip says why (the step that failed).
    if (save == 4) KavelToolTipFactory::SetText(m_ui.AutosaveSaveStatusText, result.FailureLine);
    else if (note == 5) KavelToolTipFactory::SetText(m_ui.AutosaveNoteStatusText, result.FailureLine);
}

void MainViewAutosave::SetAutosaveSaveStatus(int status, const std::optional<QDateTime>& time) {
    if (status == 0) {
        HideAutosaveSaveStatus();
        return;
    }
    ApplyAutosaveStatusText(m_ui.AutosaveSaveStatusText, m_ui.AutosaveSaveStatusIcon, AutosaveSaveStatusLook(status, time));
    KavelToolTipFactory::SetText(m_ui.AutosaveSaveStatusText, std::nullopt);  // a failure sets its own
}

void MainViewAutosave::SetAutosaveNoteStatus(int status, const std::optional<QDateTime>& time) {
    if (status == 0) {
        HideAutosaveNoteStatus();
        return;
    }
    ApplyAutosaveStatusText(m_ui.AutosaveNoteStatusText, m_ui.AutosaveNoteStatusIcon, AutosaveNoteStatusLook(status, time));
    KavelToolTipFactory::SetText(m_ui.AutosaveNoteStatusText, std::nullopt);  // a failure sets its own
}

void MainViewAutosave::HideAutosaveSaveStatus() {
    // The text is hidden first because PlaceAutosaveStatusGroup derives the row, and then the
    // whole group, from it.
    m_ui.AutosaveSaveStatusText->setVisible(false);
    KavelToolTipFactory::SetText(m_ui.AutosaveSaveStatusText, std::nullopt);
    ApplyAutosaveStatusIconVisual(m_ui.AutosaveSaveStatusIcon, AutosaveStatusVisual::None);
    PlaceAutosaveStatusGroup();
}

void MainViewAutosave::HideAutosaveNoteStatus() {
    m_ui.AutosaveNoteStatusText->setVisible(false);
    KavelToolTipFactory::SetText(m_ui.AutosaveNoteStatusText, std::nullopt);
    ApplyAutosaveStatusIconVisual(m_ui.AutosaveNoteStatusIcon, AutosaveStatusVisual::None);
    PlaceAutosaveStatusGroup();
}

QColor MainViewAutosave::ResolveColor(const QString& key, const QColor& fallback) {
    const QBrush brush = Theme::Instance().brush(key);
    return brush.style() == Qt::NoBrush ? fallback : brush.color();
}

void MainViewAutosave::ApplyAutosaveStatusText(QLabel* text, QWidget* icon, const AutosaveStatusLook& look) {
    if (text == nullptr) return;
    const QColor color = ResolveColor(look.BrushKey, look.Fallback);
    text->setText(look.Text);
    text->setProperty("kavelForeground", color);
    // HexArgb keeps the alpha channel: an opaque 4C9AFF is written as #ff4c9aff.
    text->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
    ApplyAutosaveStatusIconVisual(icon, look.Visual);
    text->setVisible(true);
    PlaceAutosaveStatusGroup();
}

void MainViewAutosave::ApplyAutosaveStatusIconVisual(QWidget* icon, AutosaveStatusVisual visual) {
    if (icon == nullptr) return;
    // The three outcome classes are removed before one is added, so a success after a failure does
    // not carry both. Other classes on the icon are kept.
    QStringList classes = icon->property("kavelClass").toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const char* name : {"AutosaveStatusSuccess", "AutosaveStatusWarning", "AutosaveStatusFailure"}) {
        classes.removeAll(QLatin1String(name));
    }
    // The icon draws in the brush of its class.
    QString brush = QStringLiteral("KavelTextFaintBrush");
    switch (visual) {
    case AutosaveStatusVisual::Success:
        classes << QStringLiteral("AutosaveStatusSuccess");
        brush = QStringLiteral("KavelStatusSuccessBrush");
        break;
    case AutosaveStatusVisual::Warning:
        classes << QStringLiteral("AutosaveStatusWarning");
        brush = QStringLiteral("KavelWarningTextBrush");
        break;
    case AutosaveStatusVisual::Failure:
        classes << QStringLiteral("AutosaveStatusFailure");
        brush = QStringLiteral("KavelStatusFailureBrush");
        break;
    case AutosaveStatusVisual::None: break;
    }
    icon->setProperty("kavelClass", classes.join(QLatin1Char(' ')));
    icon->setProperty("brushKey", brush);
    // The class and brush are dynamic properties, so the style has to be applied again before they
    // take effect.
    icon->style()->unpolish(icon);
    icon->style()->polish(icon);
    icon->update();
}

// ---- Settings panel ----

void MainViewAutosave::OnAutosaveSettingsButtonClick() {
    // Flips the wanted state and not what is visible, so a click in the middle of a slide turns it
    // round.
    m_panelOpen = !m_panelOpen;
    AnimateAutosaveSettingsPanelAsync(m_panelOpen);
}

void MainViewAutosave::SetPanelOffset(qreal y) {
    m_panelOffset = y;
    // The slide works by changing the spacing above the panel: -6 gives 2 pixels and 0 gives 8.
    // The rounding is for the layout alone; m_panelOffset keeps the exact value for a later slide
    // to start from.
    m_ui.AutosaveBlockLayout->setSpacing(kPanelTopMargin + static_cast<int>(std::lround(y)));
}

QFuture<void> MainViewAutosave::AnimateAutosaveSettingsPanelAsync(bool show) {
    // The address of this object identifies the slide, its value is not used. Storing it replaces
    // the earlier slide, which notices on its next tick, finishes its future and leaves the panel
    // alone.
    auto token = std::make_shared<int>(0);
    m_panelAnimation = token;
    QWidget* panel = m_ui.AutosaveSettingsPanel;
    // Starting from the current offset lets a reversed slide go on from where it is instead of
    // jumping.
    qreal from = m_panelOffset;
    if (show && !panel->isVisible()) {
        SetPanelOffset(kPanelHiddenOffset);
        panel->setVisible(true);
        from = kPanelHiddenOffset;
    }
    if (!show && !panel->isVisible()) {
        SetPanelOffset(kPanelHiddenOffset);
        m_panelAnimation.reset();
        return Done();
    }
    const qreal to = show ? 0 : kPanelHiddenOffset;
    // Whole division gives 140 / 16 = 8 frames in and 120 / 16 = 7 out; the minimum of 1 protects
    // the division by frames below.
    const int frames = std::max(1, (show ? kPanelShowMs : kPanelHideMs) / kFrameMs);
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    auto frame = std::make_shared<int>(0);
    auto timer = new QTimer(this);
    timer->setInterval(kFrameMs);
    auto step = [this, token, timer, frame, frames, from, to, show, promise] {
        if (m_panelAnimation != token) {  // replaced by a later slide or a snap
            timer->deleteLater();
            promise->finish();
            return;
        }
        const qreal t = static_cast<qreal>(*frame) / frames;
        // The slide starts fast and slows down: halfway, 1 - 0.5³ = 0.875, so a panel coming in
        // from -6 is already at -0.75.
        const qreal eased = 1 - std::pow(1 - t, 3);
        SetPanelOffset(from + (to - from) * eased);
        // Counts from 0 up to and including frames, so the last step has t = 1 and lands on the
        // target. Eight frames take nine steps, the first of them called directly below.
        if ((*frame)++ < frames) return;
        timer->stop();
        timer->deleteLater();
        // A closing panel stays visible until its slide is over and is hidden here.
        m_ui.AutosaveSettingsPanel->setVisible(show);
        SetPanelOffset(show ? 0 : kPanelHiddenOffset);
        m_panelAnimation.reset();
        promise->finish();
    };
    connect(timer, &QTimer::timeout, this, step);
    step();
    if (!future.isFinished()) timer->start();
    return future;
}

void MainViewAutosave::SetAutosaveSettingsPanelVisible(bool visible) {
    m_panelOpen = visible;
    // Dropping the identity makes a running slide end on its next tick, so it cannot move the
    // panel after this snap.
    m_panelAnimation.reset();
    m_ui.AutosaveSettingsPanel->setVisible(visible);
    SetPanelOffset(visible ? 0 : kPanelHiddenOffset);
}

}  // namespace kavel::gui
