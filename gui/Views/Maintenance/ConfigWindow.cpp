/*
 * Lets the user edit the level and worker count and passes the edits to a WorkspaceConfigAction.
 * ShowEffectiveValues fills the controls and records a baseline in m_stored; OnUpdateClickedAsync
 * compares the controls with that baseline, awaits the action and moves the baseline on when it
 * succeeds. The slider and the number box feed one handler, which writes both back while
 * m_suppressChanges mutes the echo. The shortcuts go through TryOpenShellAsync, which turns a
 * failed open into a message. The action and the workspace path must be set first: without an
 * action Update does nothing.
 */
#include "gui/Views/Maintenance/ConfigWindow.h"

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "gui/Actions/ActionUi.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/GuiFiles.h"
#include "gui/Styles/KavelClass.h"
#include "ui_ConfigWindow.h"

namespace kavel::gui {

namespace {

constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 22;
constexpr int kMaxThreads = 999;

} // namespace

ConfigWindow::ConfigWindow(QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::ConfigWindow>()), m_seams(ActionSeams::Default()) {
    InitializeComponent();
    WireControls();
}

// Defaulted here because the header only forward-declares Ui::ConfigWindow, and unique_ptr needs
// the complete type to delete it.
ConfigWindow::~ConfigWindow() = default;

void ConfigWindow::InitializeComponent() {
    m_ui->setupUi(this);
    // Fixed size, no minimise button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(720, 480);
    SetWidgetOpacity(m_ui->ZstdDivider, 0.25);
    SetWidgetOpacity(m_ui->ParallelDivider, 0.25);
    SetWidgetOpacity(m_ui->IgnoreDivider, 0.25);
    SetWidgetOpacity(m_ui->FooterDivider, 0.35);
    SetWidgetOpacity(m_ui->ZstdMinText, 0.9);
    SetWidgetOpacity(m_ui->ZstdMaxText, 0.9);
    // No button answers Enter.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        // Push buttons in a QDialog are auto-default from the start, so clearing the default flag
        // alone would let a focused one become the default again.
        button->setAutoDefault(false);
        button->setDefault(false);
    }
}

void ConfigWindow::WireControls() {
    connect(m_ui->ZstdSlider, &QSlider::valueChanged, this, [this] { OnZstdControlPropertyChanged(m_ui->ZstdSlider); });
    connect(m_ui->ZstdUpDown, &NumberBox::ValueChanged, this, [this] { OnZstdControlPropertyChanged(m_ui->ZstdUpDown); });
    connect(m_ui->OpenIgnoreButton, &QPushButton::clicked, this, [this] { OnOpenIgnoreClickedAsync(); });
    connect(m_ui->OpenRootButton, &QPushButton::clicked, this, [this] { OnOpenRootClickedAsync(); });
    connect(m_ui->OpenLocalDataButton, &QPushButton::clicked, this, [this] { OnOpenLocalDataClickedAsync(); });
    connect(m_ui->CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->UpdateButton, &QPushButton::clicked, this, [this] { OnUpdateClickedAsync(); });
}

void ConfigWindow::UseSeams(const ActionSeams& seams) {
    if (seams.Dialogs) m_seams.Dialogs = seams.Dialogs;
    if (seams.Picker) m_seams.Picker = seams.Picker;
    if (seams.Shell) m_seams.Shell = seams.Shell;
}

// ---- Values

void ConfigWindow::SetZstdLevelUi(int level) {
    const int value = std::clamp(level, kMinLevel, kMaxLevel);
    // Setting either control emits its change signal, which would call back into this method. With
    // the slider moved to 7, the box is set to 7 and its signal is dropped by the flag.
    m_suppressChanges = true;
    try {
        m_ui->ZstdSlider->setValue(value);
        m_ui->ZstdUpDown->SetValue(value);
    } catch (...) {
        // The flag is reset on a throw too; left set, it would stop the two controls from
        // following each other.
        m_suppressChanges = false;
        throw;
    }
    m_suppressChanges = false;
}

void ConfigWindow::SetParallelUi(int threads) {
    const int value = std::clamp(threads, 1, kMaxThreads);
    m_suppressChanges = true;
    try {
        m_ui->ParallelUpDown->SetValue(value);
    } catch (...) {
        m_suppressChanges = false;
        throw;
    }
    m_suppressChanges = false;
}

void ConfigWindow::ShowEffectiveValues(const WorkspaceConfigAction::ConfigValues& values) {
    SetZstdLevelUi(values.ZstdLevel);
    SetParallelUi(values.Parallel);
    // Read back from the controls, so the baseline holds the clamped values: a stored level of 30
    // is shown and remembered as 22, and Update does not take the difference for an edit.
    m_stored = WorkspaceConfigAction::ConfigValues{m_ui->ZstdSlider->value(), m_ui->ParallelUpDown->Value().value_or(1)};
}

void ConfigWindow::OnZstdControlPropertyChanged(QObject* sender) {
    if (m_suppressChanges) return;
    if (sender == m_ui->ZstdSlider) {
        SetZstdLevelUi(m_ui->ZstdSlider->value());
    } else if (sender == m_ui->ZstdUpDown) {
        // An emptied box counts as level 1 and is filled again at once.
        SetZstdLevelUi(m_ui->ZstdUpDown->Value().value_or(1));
    }
}

// ---- Keys and focus

void ConfigWindow::keyPressEvent(QKeyEvent* event) {
    // Neither Enter nor Escape answers this dialog.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    // Returning without calling QDialog keeps its own handling out, which would reject the dialog
    // on Escape.
    case Qt::Key_Escape: event->accept(); return;
    default: QDialog::keyPressEvent(event);
    }
}

void ConfigWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    PostFocusToSlider();
}

void ConfigWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) PostFocusToSlider();
}

void ConfigWindow::PostFocusToSlider() {
    QPointer<ConfigWindow> self(this);
    // The zero timer runs once control is back in the event loop, so the slider gets the focus
    // after the show or activation event has been dealt with.
    QTimer::singleShot(0, this, [self] {
        if (self) self->m_ui->ZstdSlider->setFocus(Qt::OtherFocusReason);
    });
}

// ---- Handlers

QFuture<void> ConfigWindow::OnUpdateClickedAsync() {
    if (!m_action) co_return;
    const int level = m_ui->ZstdSlider->value();
    // An emptied worker box counts as 1.
    const int threads = m_ui->ParallelUpDown->Value().value_or(1);
    // Only what the user changed goes to `kavel config set`.
    std::optional<int> parallel = threads;
    std::optional<int> zstd = level;
    // An empty optional means "unchanged". With 8 workers and level 19 as baseline, changing only
    // the workers to 4 sends parallel = 4 and no level. Without a baseline both values are sent.
    if (m_stored && m_stored->Parallel == threads) parallel.reset();
    if (m_stored && m_stored->ZstdLevel == level) zstd.reset();
    QPointer<ConfigWindow> self(this);
    // This copy keeps the action alive across the await, even if the window is destroyed or given
    // another action meanwhile.
    std::shared_ptr<WorkspaceConfigAction> action = m_action;
    auto pending1 = action->TrySetAsync(this, m_workspacePath, parallel, zstd);
    const bool updated = co_await pending1;
    // self is tested first because m_stored is a member and may no longer exist after the await.
    if (!self || !updated || !m_stored) co_return;
    // The baseline takes the values that were sent, not what the controls show now, so an edit
    // made during the await still counts as a change next time.
    if (parallel) m_stored->Parallel = std::max(1, *parallel);
    if (zstd) m_stored->ZstdLevel = *zstd;
}

QFuture<void> ConfigWindow::OnOpenIgnoreClickedAsync() {
    auto pending2 = TryOpenShellAsync(QDir(m_workspacePath).filePath(QStringLiteral("kavelignore.json")));
    co_await pending2;
}

QFuture<void> ConfigWindow::OnOpenRootClickedAsync() {
    auto pending3 = TryOpenShellAsync(m_workspacePath);
    co_await pending3;
}

QFuture<void> ConfigWindow::OnOpenLocalDataClickedAsync() {
    const QString folder = GetLocalDataFolderPath();
    std::error_code error;
    // A folder that already exists is not an error here; error is set only when the path cannot be
    // made into a directory.
    std::filesystem::create_directories(folder.toStdString(), error);
    if (error) {
        auto pending4 = ShowOpenFailedAsync(QStringLiteral("Failed to create the local data folder."),
                                            folder + QStringLiteral("\n\n") + QString::fromStdString(error.message()));
        co_await pending4;
        co_return;
    }
    auto pending5 = TryOpenShellAsync(folder);
    co_await pending5;
}

// The path is taken by value so that it lives in the coroutine frame and stays valid after the
// caller's string is gone.
QFuture<void> ConfigWindow::TryOpenShellAsync(QString path) {
    // The opener is started detached and cannot say what the opened program does: a path that is
    // not there is reported here.
    QString error;
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || !QFileInfo::exists(path)) {
        error = path + QStringLiteral(": No such file or directory");
    } else {
        try {
            m_seams.Shell->Open(path);
            co_return;
        } catch (const std::exception& failure) {
            error = QString::fromUtf8(failure.what());
        }
    }
    // C++ does not allow co_await inside a catch handler, so the handler only stores the text and
    // the message is shown after it.
    auto pending6 = ShowOpenFailedAsync(error, QString());
    co_await pending6;
}

QFuture<void> ConfigWindow::ShowOpenFailedAsync(QString message, QString details) {
    auto pending7 = ActionUi::ShowMessageAsync(m_seams.Dialogs, this, QStringLiteral("Open failed"), message, details,
                                               MessageWindowIcon::Error);
    co_await pending7;
}

QString ConfigWindow::GetLocalDataFolderPath() { return LocalDataFolder(); }

} // namespace kavel::gui
