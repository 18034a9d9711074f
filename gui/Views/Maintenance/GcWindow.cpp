#include "gui/Views/Maintenance/GcWindow.h"

#include <QEvent>
#include <QKeyEvent>

#include "gui/Actions/WorkspaceMaintenanceActions.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/Widgets/WindowFocus.h"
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
    if (!m_action) co_return;
    const std::shared_ptr<WorkspaceGcAction> action = m_action;
    // "Run GC" stays enabled during a run: a second press opens a second progress window, meets the
    // runner's rule of one run at a time and is reported by the action ("GC error"); the first run
    // goes on.
    try {
        auto run = action->TryGcAsync(this, m_workspacePath);
        co_await run;
    } catch (...) {
        // The action reports every outcome itself.
    }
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
