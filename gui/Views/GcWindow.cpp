#include "gui/Views/GcWindow.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPointer>

#include "gui/Actions/WorkspaceMaintenanceActions.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/WindowFocus.h"
#include "ui_GcWindow.h"

namespace kavel::gui {

GcWindow::GcWindow(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::GcWindow>()) { InitializeComponent(); }

GcWindow::~GcWindow() = default;

void GcWindow::InitializeComponent() {
    m_ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(460, 212);
    connect(m_ui->RunButton, &QPushButton::clicked, this, [this] { OnRunClicked(); });
    connect(m_ui->CloseButton, &QPushButton::clicked, this, &QWidget::close);
    FocusOnEachActivation(this, [this] { m_ui->RunButton->setFocus(Qt::OtherFocusReason); });
}

void GcWindow::SetContext(std::shared_ptr<WorkspaceGcAction> action, std::optional<QString> workspacePath) {
    if (!action) throw ArgumentNullError("action");
    m_action = std::move(action);
    m_workspacePath = workspacePath.value_or(QString());
}

QFuture<void> GcWindow::OnRunClicked() {
    if (!m_action || !m_ui->RunButton->isEnabled()) co_return;
    const std::shared_ptr<WorkspaceGcAction> action = m_action;
    const QPointer<GcWindow> self(this);
    // One run at a time: the runner would refuse a second one anyway.
    m_ui->RunButton->setEnabled(false);
    try {
        auto run = action->TryGcAsync(this, m_workspacePath);
        co_await run;
    } catch (...) {
        // The action reports every outcome itself.
    }
    if (!self) co_return;
    m_ui->RunButton->setEnabled(true);
    // The window took the focus back while the button was still disabled.
    if (isActiveWindow()) m_ui->RunButton->setFocus(Qt::OtherFocusReason);
}

void GcWindow::keyPressEvent(QKeyEvent* event) {
    // Escape closes nothing here; "Close" and the title bar do.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace kavel::gui
