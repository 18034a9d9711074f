#pragma once
// The autosave strip and settings panel of the main view: the switch, the settings the panel edits
// (kept per workspace in .kavel/autosave_setting.json), the autosave timer whose firings run the
// autosave pipeline inside the view's exclusive run, the countdown ring, and the two readouts of the
// last run. UI thread only.

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "gui/Actions/WorkspaceAutosaveAction.h"
#include "gui/Services/AutosaveGuiSettings.h"
#include "gui/Views/Main/AutosaveCountdown.h"

class QComboBox;
class QLabel;
class QTimer;
class QWidget;

namespace Ui {
class MainView;
}

namespace kavel::gui {

class ToggleSwitch;

class MainViewAutosave : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // The current workspace path and the space the runs save into (blank: "main").
        std::function<QString()> WorkspacePath;
        std::function<QString()> SpaceName;
        // Runs the operation as the view's one exclusive operation (dropped when one is running).
        std::function<QFuture<void>(std::function<QFuture<void>()>, bool showBusy)> RunExclusive;
        // Reloads the snapshot list keeping the selection.
        std::function<QFuture<void>()> ReloadSnapshotsKeepingSelection;
        // The window that owns messages, or null.
        std::function<QWidget*()> OwnerWindow;
    };

    MainViewAutosave(Ui::MainView& ui, const AutosaveGuiSettingsService* settings,
                     std::shared_ptr<WorkspaceAutosaveAction> action, Hooks hooks, QObject* parent = nullptr);
    ~MainViewAutosave() override;

    // Loads, shows and (when enabled and ready) starts autosave for a workspace.
    void LoadAutosaveSettingsForWorkspace(const QString& workspace);
    void StopAutosaveTimer(bool clearToggle);
    void StartAutosaveTimer();
    void RestartAutosaveTimer();
    bool CanStartAutosave() const;

    // One firing of the autosave timer (tests call it instead of waiting for the timer).
    QFuture<void> OnAutosaveTimerTick();
    // One second of the countdown.
    void OnAutosaveCountdownTimerTick() { UpdateAutosaveCountdownIndicator(); }
    QTimer* AutosaveTimer() const { return m_autosaveTimer; }
    QTimer* CountdownTimer() const { return m_countdownTimer; }

    const AutosaveGuiSettings& CurrentSettings() const { return m_settings; }
    // The arc the ring draws now, if any.
    const std::optional<AutosaveCountdownArc>& CurrentArc() const { return m_arc; }
    bool SettingsPanelOpen() const { return m_panelOpen; }
    qreal SettingsPanelOffset() const { return m_panelOffset; }
    // Slides the panel in or out; finishes when the slide ends or another one replaces it.
    QFuture<void> AnimateAutosaveSettingsPanelAsync(bool show);
    void SetAutosaveSettingsPanelVisible(bool visible);
    void OnAutosaveSettingsButtonClick();

    void ApplyAutosavePipelineResult(const WorkspaceAutosavePipelineResult& result);
    void SetAutosaveSaveStatus(int status, const std::optional<QDateTime>& time);
    void SetAutosaveNoteStatus(int status, const std::optional<QDateTime>& time);
    void HideAutosaveSaveStatus();
    void HideAutosaveNoteStatus();
    // The brush of a theme key, or a solid brush of the fallback colour when the theme has none.
    static QColor ResolveColor(const QString& key, const QColor& fallback);

    int GetSelectedAutosaveMinutes() const;
    QString GetSelectedAutosaveScanMode() const;
    QString GetSelectedAutosaveDetail() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ApplyAutosaveSettingsToUi(const AutosaveGuiSettings& settings);
    // True when written (or nothing needed writing); a failed write is shown to the user.
    bool SaveAutosaveSettings();
    void OnAutosaveToggleIsCheckedChanged();
    void OnAutosaveIntervalSelectionChanged();
    void OnAutosaveScanModeSelectionChanged();
    void OnAutosaveNoteEnabledIsCheckedChanged();
    void OnAutosaveNoteDetailSelectionChanged();
    void UpdateAutosaveNoteDetailEnabled();
    void SetAutosaveToggleSilently(bool checked);
    static void SetComboBoxSelectionByContent(QComboBox* combo, const QString& text);
    void StartAutosaveCountdown(std::chrono::milliseconds interval);
    void StopAutosaveCountdown();
    void ScheduleNextAutosaveCountdown();
    void EndAutosaveCountdownRun();
    void UpdateAutosaveCountdownIndicator();
    void ApplyAutosaveStatusText(QLabel* text, QWidget* icon, const AutosaveStatusLook& look);
    static void ApplyAutosaveStatusIconVisual(QWidget* icon, AutosaveStatusVisual visual);
    void PaintCountdownRing(QWidget* arc);
    // Puts the readouts on the strip's line or the line below, whichever fits.
    void PlaceAutosaveStatusGroup();
    void SetPanelOffset(qreal y);
    bool Silenced() const { return m_silencing || m_applying; }

    Ui::MainView& m_ui;
    const AutosaveGuiSettingsService* m_settingsService;
    std::shared_ptr<WorkspaceAutosaveAction> m_action;
    Hooks m_hooks;
    AutosaveGuiSettings m_settings;
    QTimer* m_autosaveTimer = nullptr;
    QTimer* m_countdownTimer = nullptr;
    std::chrono::milliseconds m_countdownInterval{0};
    QDateTime m_nextDue;
    int m_runsInProgress = 0;
    std::optional<AutosaveCountdownArc> m_arc;
    bool m_panelOpen = false;
    qreal m_panelOffset = -6;
    std::shared_ptr<int> m_panelAnimation;  // identity of the slide now running
    bool m_silencing = false;
    bool m_applying = false;
};

}  // namespace kavel::gui
