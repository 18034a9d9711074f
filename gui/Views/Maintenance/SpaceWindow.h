#pragma once
// The space manager: a fixed-size dialog listing the spaces of the open workspace with the current
// one marked, and creating, renaming, switching to and deleting spaces. Every operation, listing
// included, goes through WorkspaceEditSpaceAction, which checks the workspace, runs
// `kavel space ...` and shows its own messages; the window only gathers the inputs, asks before a
// delete, and after a success empties the box it used and reloads. While one of its operations runs
// its four command buttons are disabled; the latest reload wins. UI thread only.

#include <QDialog>
#include <QFuture>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "gui/Views/Maintenance/SpaceList.h"

class QLineEdit;

namespace Ui {
class SpaceWindow;
}

namespace kavel::gui {

class WorkspaceEditSpaceAction;

class SpaceWindow : public QDialog {
    Q_OBJECT
public:
    // Without an action the list stays empty and the command buttons do nothing.
    explicit SpaceWindow(QWidget* parent = nullptr);
    // Throws ArgumentNullError("editSpace") without an action; starts the first reload.
    SpaceWindow(std::optional<QString> workspacePath, std::shared_ptr<WorkspaceEditSpaceAction> editSpace,
                QWidget* parent = nullptr);
    ~SpaceWindow() override;

    QFuture<void> ReloadSpacesAsync();
    std::optional<SpaceItem> GetSelected() const;

    QFuture<void> SwitchButton_Click();
    QFuture<void> CreateButton_Click();
    QFuture<void> RenameButton_Click();
    QFuture<void> DeleteButton_Click();
    void CloseButton_Click();

    const SpaceListModel& Model() const { return *m_model; }
    bool IsOperationRunning() const { return m_operationRunning; }

private:
    void InitializeComponent();
    void SetOperationRunning(bool running);
    void OnContextMenuRequested(const QPoint& position);
    // Awaits one operation of the action with the command buttons disabled; on success empties box
    // (when given) and reloads. Nothing when another operation of this window is running.
    QFuture<void> RunOperationAsync(std::function<QFuture<bool>()> operation, QLineEdit* box);
    // Asks before a delete; only Yes runs it.
    QFuture<bool> ConfirmThenDeleteAsync(std::shared_ptr<WorkspaceEditSpaceAction> action, QString workspace,
                                         QString name);

    std::unique_ptr<Ui::SpaceWindow> m_ui;
    SpaceListModel* m_model = nullptr;
    QString m_workspacePath;
    std::shared_ptr<WorkspaceEditSpaceAction> m_action;
    quint64 m_reloadGeneration = 0;
    bool m_operationRunning = false;
};

} // namespace kavel::gui
