#pragma once
// The dialog in front of a garbage collection of the whole workspace: a warning banner, what the
// operation does, "Run GC" and "Close". Run GC hands the workspace to WorkspaceGcAction (which
// checks it, runs `kavel gc --vacuum` in a progress window and reports); the button stays disabled
// while that run goes on, and the dialog stays open afterwards. UI thread only.

#include <QDialog>
#include <QFuture>
#include <QString>
#include <memory>
#include <optional>

namespace Ui {
class GcWindow;
}

namespace kavel::gui {

class WorkspaceGcAction;

class GcWindow : public QDialog {
    Q_OBJECT
public:
    explicit GcWindow(QWidget* parent = nullptr);
    ~GcWindow() override;

    // Throws ArgumentNullError("action") without an action; a missing path is stored as empty text.
    void SetContext(std::shared_ptr<WorkspaceGcAction> action, std::optional<QString> workspacePath);
    // The click handler of RunButton: nothing without a context; errors of the run are swallowed.
    QFuture<void> OnRunClicked();

    const QString& WorkspacePath() const { return m_workspacePath; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void InitializeComponent();

    std::unique_ptr<Ui::GcWindow> m_ui;
    std::shared_ptr<WorkspaceGcAction> m_action;
    QString m_workspacePath;
};

} // namespace kavel::gui
