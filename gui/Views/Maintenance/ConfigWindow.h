#pragma once
// The dialog for the two settings of .kavel/config.json a user may change, the zstd level of new
// chunk files (1..22, a slider and a number box kept in step) and the default worker count
// (1..999), and three shortcuts that open the workspace's kavelignore.json, the workspace folder and
// the desktop program's per-user data folder. The window writes nothing itself: Update hands the
// values the user changed to WorkspaceConfigAction, which runs `kavel config set` and reports the
// outcome; a value left as it was shown is not sent, so a setting the user did not touch is never
// rewritten. Update leaves the window open; Enter and Escape do nothing.

#include <QDialog>
#include <QFuture>
#include <QString>
#include <memory>
#include <optional>

#include "gui/Actions/ActionSeams.h"
#include "gui/Actions/WorkspaceConfigAction.h"

namespace Ui {
class ConfigWindow;
}

namespace kavel::gui {

class ConfigWindow : public QDialog {
    Q_OBJECT
public:
    explicit ConfigWindow(QWidget* parent = nullptr);
    ~ConfigWindow() override;

    void SetConfigAction(std::shared_ptr<WorkspaceConfigAction> action) { m_action = std::move(action); }
    void SetWorkspacePath(const QString& path) { m_workspacePath = path; }
    const QString& WorkspacePath() const { return m_workspacePath; }
    // Replaces the dialogs and the shell opener (a seam left empty keeps the current one).
    void UseSeams(const ActionSeams& seams);

    // Show a level (clamped to 1..22) in both level controls, and a thread count (clamped to
    // 1..999), without the change handling reacting.
    void SetZstdLevelUi(int level);
    void SetParallelUi(int threads);
    // Shows the values in effect and remembers them: Update sends only what differs from them.
    void ShowEffectiveValues(const WorkspaceConfigAction::ConfigValues& values);

    // The handlers' bodies: each finishes when its action or message has ended.
    QFuture<void> OnUpdateClickedAsync();
    QFuture<void> OnOpenIgnoreClickedAsync();
    QFuture<void> OnOpenRootClickedAsync();
    QFuture<void> OnOpenLocalDataClickedAsync();
    // Opens a file or folder in the desktop's default program; a failure is shown as "Open failed".
    QFuture<void> TryOpenShellAsync(QString path);

    // The per-user data folder of the desktop program.
    static QString GetLocalDataFolderPath();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void InitializeComponent();
    void WireControls();
    void OnZstdControlPropertyChanged(QObject* sender);
    void PostFocusToSlider();
    QFuture<void> ShowOpenFailedAsync(QString message, QString details);

    std::unique_ptr<Ui::ConfigWindow> m_ui;
    ActionSeams m_seams;
    std::shared_ptr<WorkspaceConfigAction> m_action;
    QString m_workspacePath;
    // The values as stored when the window was opened or last updated.
    std::optional<WorkspaceConfigAction::ConfigValues> m_stored;
    bool m_suppressChanges = false;
};

} // namespace kavel::gui
