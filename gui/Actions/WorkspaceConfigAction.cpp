/*
 * Reads the workspace settings in effect and changes them by running `kavel config set`. Both
 * coroutines start with the same workspace check and stop when it fails. A read then runs the
 * blocking ReadEffective on a background task. A write builds the argument list, runs it and sorts
 * the outcome into runner error, cancelled, non-zero exit or success, in that order. Both call
 * Dialogs() after they may have been suspended, so the action must outlive the returned future.
 */
#include "gui/Actions/WorkspaceConfigAction.h"

#include <algorithm>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Workspace/ConfigService.h"
#include "core/Common/Workspace/KavelConfig.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "gui/Actions/ActionUi.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

QString WorkspaceConfigAction::ConfigValues::ToString() const {
    return QStringLiteral("ConfigValues { ZstdLevel = ") + QString::number(ZstdLevel) + QStringLiteral(", Parallel = ") +
           QString::number(Parallel) + QStringLiteral(" }");
}

QString WorkspaceConfigAction::GetConfigPath(const QString& workingFolder) {
    return QString::fromStdString(KavelPaths::GetConfigFilePath(workingFolder.toStdString()));
}

// A present value is forced into range and an absent one adds no option: parallel 0 with zstd 40
// gives config set --parallel 1 --zstd 22, while two absent values leave just the two command
// words.
QStringList WorkspaceConfigAction::BuildConfigSetArgList(std::optional<int> parallel, std::optional<int> zstdLevel) {
    QStringList args{QStringLiteral("config"), QStringLiteral("set")};
    if (parallel) args << QStringLiteral("--parallel") << QString::number(std::max(1, *parallel));
    if (zstdLevel) {
        args << QStringLiteral("--zstd")
             << QString::number(std::clamp(*zstdLevel, KavelConfig::kMinZstdLevel, KavelConfig::kMaxZstdLevel));
    }
    return args;
}

WorkspaceConfigAction::ConfigValues WorkspaceConfigAction::ReadEffective(const QString& workingFolder) {
    const ConfigDiagnosticResult diagnosis = ConfigService::Diagnose(workingFolder.toStdString());
    // Only Invalid stops the read. With any other status the two Effective functions work on
    // diagnosis.Config, and the parallelism one also gets the processor count.
    if (diagnosis.Status == ConfigDiagnosticStatus::Invalid) throw InvalidDataError(diagnosis.ErrorMessage.value_or(""));
    return ConfigValues{KavelConfig::EffectiveZstdLevel(diagnosis.Config),
                        KavelConfig::EffectiveParallelism(diagnosis.Config, posix::ProcessorCount())};
}

QFuture<std::optional<WorkspaceConfigAction::ConfigValues>> WorkspaceConfigAction::TryReadEffectiveAsync(
    QWidget* control, QString workingFolder) {
    // Held as a QPointer because the window can be destroyed while the coroutine is suspended; the
    // pointer then turns null instead of dangling. The raw control is not used after this line.
    const QPointer<QWidget> owner = OwnerOf(control);
    auto pending1 = ActionUi::EnsureWorkspaceReadyAsync(Dialogs(), owner, workingFolder);
    if (!co_await pending1) co_return std::nullopt;
    // C++ does not allow co_await inside a catch handler, so the handler only stores the text and
    // the message is shown after it.
    QString error;
    try {
        auto pending2 = RunInBackground([workingFolder] { return ReadEffective(workingFolder); });
        const ConfigValues values = co_await pending2;
        co_return values;
    } catch (...) {
        error = ActionUi::ErrorMessageText(std::current_exception());
    }
    auto pending3 = ActionUi::ShowMessageAsync(Dialogs(), owner, QStringLiteral("Config read failed"),
                                               QStringLiteral("Failed to read workspace config."), error,
                                               MessageWindowIcon::Error);
    co_await pending3;
    co_return std::nullopt;
}

QFuture<bool> WorkspaceConfigAction::TrySetAsync(QWidget* control, QString workingFolder, std::optional<int> parallel,
                                                 std::optional<int> zstdLevel) {
    const QPointer<QWidget> owner = OwnerOf(control);
    auto pending4 = ActionUi::EnsureWorkspaceReadyAsync(Dialogs(), owner, workingFolder);
    if (!co_await pending4) co_return false;
    // Tested after the workspace check, so an unusable workspace gives false even when there is
    // nothing to set.
    if (!parallel && !zstdLevel) co_return true;

    const QStringList arguments = BuildConfigSetArgList(parallel, zstdLevel);
    const QString commandText = CommandLineFormatter::Format(arguments);
    auto pending5 = ActionUi::RunCommandAsync(Commands(), ActionUi::KavelCommand(workingFolder, arguments));
    const CommandRunOutcome outcome = co_await pending5;
    // Must come before the branches below, which dereference outcome.Result; this one uses only
    // the error message.
    if (outcome.Error) {
        auto pending6 = ActionUi::ShowMessageAsync(Dialogs(), owner, QStringLiteral("Config update failed"),
                                                   QStringLiteral("Failed to run 'kavel config set'."),
                                                   outcome.ErrorMessage(), MessageWindowIcon::Error);
        co_await pending6;
        co_return false;
    }
    const int code = outcome.ExitCode();
    // Comes before the exit-code test so that a cancelled run is shown as a warning and not as a
    // failure, whatever its code.
    if (outcome.Cancelled()) {
        auto cancelled = ActionUi::ShowCommandResultAsync(Dialogs(), owner, QStringLiteral("Config update canceled"),
                                                          QStringLiteral("The command was canceled."),
                                                          MessageWindowIcon::Warning, workingFolder, commandText,
                                                          FormatTail(*outcome.Result, 80, 16000));
        co_await cancelled;
        co_return false;
    }
    if (code != 0) {
        auto pending7 = ActionUi::ShowCommandResultAsync(Dialogs(), owner, QStringLiteral("Config update failed"),
                                                         ActionUi::FailedRunMessage(commandText)(*outcome.Result),
                                                         MessageWindowIcon::Error, workingFolder, commandText,
                                                         FormatTail(*outcome.Result, 80, 16000));
        co_await pending7;
        co_return false;
    }
    auto pending8 = ActionUi::ShowMessageAsync(Dialogs(), owner, QStringLiteral("Config updated"),
                                               QStringLiteral("Workspace config was updated successfully."),
                                               QStringLiteral("Command:\nkavel ") + commandText, MessageWindowIcon::Info);
    co_await pending8;
    co_return true;
}

QString WorkspaceConfigAction::FormatTail(const CommandResult& result, int maxLines, int maxChars) {
    const QList<CommandOutput>& tail = result.Tail;
    if (tail.isEmpty()) return QStringLiteral("(no output)");
    QString text;
    // The window is fixed before empty entries are skipped: with 100 entries and maxLines 80 it
    // starts at index 20, and if 5 of those 80 are empty, 75 lines come out. A maxLines below 1
    // counts as 1.
    for (qsizetype i = std::max<qsizetype>(0, tail.size() - std::max(1, maxLines)); i < tail.size(); ++i) {
        if (tail[i].Text.isEmpty()) continue;
        text += tail[i].Text + QStringLiteral("\r\n");
        // Stops at the limit, and the truncate below removes the excess, so what is lost is the
        // end of the window, not its beginning.
        if (text.size() >= maxChars) break;
    }
    if (text.size() > maxChars) text.truncate(maxChars);
    return text;
}

} // namespace kavel::gui
