// The diff options window: the run.
//
// A run, from "Run diff" to its end:
//  1. the options are built again without "--json"; their display form is the command text;
//  2. Run is disabled, Cancel reads "Cancel", the run's cancellation source is created;
//  3. the progress window opens over the window; kavel runs in blocks (every line break kept):
//     standard output is collected as UTF-8 on the runner's reading thread, standard error reaches
//     the UI thread in order (one queued step for whatever has arrived), where it is collected,
//     shown in the progress window and tracked for the footer line;
//  4. after the command has ended and every queued block has been handled, a cancelled run ends
//     quietly; exit code 0 is parsed on a pool thread and opens the result window, anything else
//     shows a message with a short summary and the report (built on a pool thread);
//  5. the progress window closes, Cancel reads "Close" again and Run follows the validation.
#include "gui/Views/Diff/DiffWindow.h"

#include <QApplication>
#include <QPromise>
#include <mutex>
#include <utility>

#include "core/Common/Base/Errors.h"
#include "gui/Actions/ActionUi.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/Diff/DiffResultParser.h"
#include "gui/Views/Diff/DiffResultWindow.h"
#include "gui/Views/Widgets/MessageWindow.h"
#include "gui/Views/Widgets/ModalDialog.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "ui_DiffWindow.h"

namespace kavel::gui {

namespace {

const QString kCrLf = QStringLiteral("\r\n");

bool IsBlank(const QString& text) { return text.trimmed().isEmpty(); }

// A promise finished by a call queued on the UI thread: everything queued before it has run.
QFuture<void> AfterQueuedUiWork() {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    QMetaObject::invokeMethod(qApp, [promise] { promise->finish(); }, Qt::QueuedConnection);
    return future;
}

} // namespace

// What one run collects. The runner's reading thread adds each block; standard error is handed to
// the UI thread in order, in one queued step however many blocks wait (a fast child must not fill
// the event queue with a step per block, which the UI thread would run without a break).
struct DiffWindow::RunState {
    std::mutex Lock;        // guards Stdout, NewStderr and DrainQueued
    QByteArray Stdout;      // UTF-8, complete once the run has ended
    QString NewStderr;      // standard error not yet handled on the UI thread
    bool DrainQueued = false;
    // UI thread only:
    QString Stderr;
    QString PendingLine;    // standard error since its last line break
};

// ---- the run

void DiffWindow::RequestCancel() {
    if (!m_run) return;
    try {
        m_run->Cancel();
    } catch (...) {
        // A failing cancellation callback must not keep the window from closing.
    }
}

void DiffWindow::CancelButton_Click() {
    if (IsRunning()) {
        RequestCancel();
        return;
    }
    close();
}

void DiffWindow::OnProgressCancelRequested() { RequestCancel(); }

QFuture<void> DiffWindow::RunButton_Click() {
    if (IsRunning()) return CompletedFuture();
    return RunAsync();
}

QFuture<void> DiffWindow::RunAsync() {
    const DiffArgumentsResult preview = TryBuildDiffArguments(false);
    if (!preview.Success) {
        m_ui->OptionsValidationText->setText(preview.Message);
        co_return;
    }
    const QString commandText = CommandLineFormatter::Format(preview.Arguments);
    m_ui->RunButton->setEnabled(false);
    m_ui->CancelButton->setText(QStringLiteral("Cancel"));
    m_run = std::make_unique<CancellationSource>();
    const CancellationToken token = m_run->Token();
    QPointer<DiffWindow> self(this);

    std::exception_ptr failure;
    try {
        SetBanner(QString());
        const DiffArgumentsResult forRun = TryBuildDiffArguments(true);
        if (!forRun.Success) {
            m_ui->OptionsValidationText->setText(forRun.Message);
        } else {
            ShowProgressWindow(commandText);
            auto run = RunDiffAsync(forRun.Arguments, commandText, token);
            co_await run;
        }
    } catch (const OperationCanceledError&) {
        // A cancelled run ends without a message.
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        const QString message = ActionUi::ErrorMessageText(failure);
        SetBanner(message);
        auto shown = ShowSimpleErrorAsync(QStringLiteral("Diff"), message);
        co_await shown;
        if (!self) co_return;
    }
    CloseProgressWindowSilently();
    m_ui->CancelButton->setText(QStringLiteral("Close"));
    m_run.reset();
    ValidateOptionsAndUpdateUi();
}

void DiffWindow::ShowProgressWindow(const QString& commandText) {
    if (m_progress) return;
    auto* progress = new ProgressWindow(this);
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->setWindowModality(Qt::WindowModal);
    connect(progress, &ProgressWindow::CancelRequested, this, &DiffWindow::OnProgressCancelRequested);
    progress->AppendOutput(QStringLiteral("Running diff…\n"));
    progress->AppendOutput(QStringLiteral("Command: kavel ") + commandText + QStringLiteral("\n\n"));
    m_progress = progress;
    progress->move(frameGeometry().center() - QPoint(progress->width() / 2, progress->height() / 2));
    progress->show();
}

void DiffWindow::CloseProgressWindowSilently() {
    QPointer<ProgressWindow> progress = std::exchange(m_progress, nullptr);
    if (!progress) return;
    disconnect(progress, &ProgressWindow::CancelRequested, this, &DiffWindow::OnProgressCancelRequested);
    try {
        progress->AllowClosing();
    } catch (...) {
    }
    try {
        progress->CloseSafely();
    } catch (...) {
    }
}

QFuture<void> DiffWindow::ShowSimpleErrorAsync(QString title, QString message) {
    MessageWindowOptions options;
    options.Title = title.isNull() ? QStringLiteral("Message") : title;
    options.Message = message;
    options.Details = QString();
    options.Buttons = MessageWindowButtons::OK;
    options.Icon = MessageWindowIcon::Error;
    options.DefaultResult = MessageWindowResult::OK;
    auto* box = new MessageWindow();
    auto answer = box->ShowInternalAsync(this, options);
    co_await answer;
}

QFuture<void> DiffWindow::RunDiffAsync(QStringList arguments, QString commandText, CancellationToken token) {
    QPointer<DiffWindow> self(this);
    // The runner stays alive until the run has ended, also when the window goes first.
    const std::shared_ptr<ICommandService> commands = m_composition.Commands;
    const QString root = m_root;
    auto state = std::make_shared<RunState>();
    QPointer<ProgressWindow> progress = m_progress;
    QPointer<ElidedLabel> footer = m_ui->FooterText;

    // UI thread: the standard error that arrived since the last step, in delivery order.
    const auto setFooter = [footer](const QString& line) {
        if (footer && !line.isEmpty()) footer->setText(line);
    };
    const auto drainStderr = [state, progress, setFooter] {
        QString text;
        {
            std::lock_guard lock(state->Lock);
            text = std::exchange(state->NewStderr, QString());
            state->DrainQueued = false;
        }
        if (text.isEmpty()) return;
        state->Stderr.append(text);
        if (progress) progress->AppendOutput(text);
        for (const QChar c : text) {
            if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
                setFooter(std::exchange(state->PendingLine, QString()).trimmed());
                continue;
            }
            state->PendingLine.append(c);
            if (state->PendingLine.size() % 80 == 0) setFooter(state->PendingLine.trimmed());
        }
    };
    // The runner's reading thread.
    const CommandProgressSink sink = [state, drainStderr](const CommandOutput& output) {
        if (output.Kind == CommandOutputKind::System || output.Text.isEmpty()) return;
        if (output.Kind == CommandOutputKind::StdOut) {
            const QByteArray utf8 = output.Text.toUtf8();
            std::lock_guard lock(state->Lock);
            state->Stdout.append(utf8);
            return;
        }
        bool queue = false;
        {
            std::lock_guard lock(state->Lock);
            state->NewStderr.append(output.Text);
            queue = !std::exchange(state->DrainQueued, true);
        }
        if (queue) QMetaObject::invokeMethod(qApp, drainStderr, Qt::QueuedConnection);
    };

    CommandLine command;
    command.FileName = QStringLiteral("kavel");
    command.ArgumentList = arguments;
    command.WorkingDirectory = root;
    command.OutputOptions = CommandOutputOptions{CommandReadMode::Chunk, std::chrono::milliseconds(0), 10000, std::nullopt};

    auto running = commands->RunAsync(command, sink, token);
    const CommandResult result = co_await running;
    // Every block was delivered before the run ended; the queued standard error is handled first.
    auto drained = AfterQueuedUiWork();
    co_await drained;
    drainStderr();
    // kavel's own cancellation (exit code 130, also from a signal the desktop did not send) too.
    if (token.IsCancellationRequested() || result.WasCancelled || !self) throw OperationCanceledError();
    setFooter(state->PendingLine.trimmed());
    const int exitCode = result.ExitCode.value_or(-1);
    QByteArray stdoutBytes;
    {
        std::lock_guard lock(state->Lock);
        stdoutBytes = std::exchange(state->Stdout, QByteArray());
    }
    const QString stderrText = state->Stderr;

    QString parseError;
    if (exitCode == 0) {
        auto parsing = RunInBackground([root, commandText, stdoutBytes] {
            return DiffResultParser::TryBuildWindowRequestUtf8(root, QStringLiteral("kavel ") + commandText, stdoutBytes);
        });
        DiffWindowRequestResult parsed = co_await parsing;
        if (!self) co_return;
        if (parsed.Ok()) {
            auto* window = new DiffResultWindow(std::move(*parsed.Request), this);
            auto closed = ShowModalDialogAsync(window, this);
            co_await closed;
            co_return;
        }
        parseError = parsed.Error;
    }

    // The message and its report can be large: they are built off the UI thread.
    struct Outcome {
        QString Message;
        QString Report;
    };
    auto building = RunInBackground([commandText, exitCode, stdoutBytes, stderrText, parseError] {
        const QString stdoutText = QString::fromUtf8(stdoutBytes);
        Outcome outcome{BuildShortMessage(stdoutText, stderrText, exitCode),
                        BuildReportText(commandText, exitCode, stdoutText, stderrText)};
        if (exitCode == 0 && !IsBlank(parseError)) {
            outcome.Report += kCrLf + QStringLiteral("GUI parse error:") + kCrLf + parseError + kCrLf;
        }
        return outcome;
    });
    const Outcome outcome = co_await building;
    if (!self) co_return;
    MessageWindowOptions options;
    options.Title = exitCode != 0 ? QStringLiteral("Diff failed") : QStringLiteral("Diff completed");
    options.Icon = exitCode != 0 ? MessageWindowIcon::Error : MessageWindowIcon::Info;
    options.Message = outcome.Message;
    options.Details = outcome.Report;
    options.Buttons = MessageWindowButtons::OK;
    options.DefaultResult = MessageWindowResult::OK;
    auto* box = new MessageWindow();
    auto answer = box->ShowInternalAsync(this, options);
    co_await answer;
}

} // namespace kavel::gui
