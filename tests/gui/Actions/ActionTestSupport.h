#pragma once
// Scripted stand-ins for the three seams of the actions (dialogs, pickers, shell opener), the fake
// kavel's environment and log, and a folder that looks like a workspace to the desktop program.

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "gui/Actions/ActionSeams.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/Widgets/MessageWindow.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {

// Records every message box and answers it at once: questions get Confirm (Yes unless set), OK and
// Cancel boxes ConfirmOk (OK unless set), everything else its one button. Progress windows are
// real, unowned and recorded.
class ScriptedDialogs final : public IActionDialogs {
public:
    QPointer<QWidget> Owner;
    MessageWindowResult Confirm = MessageWindowResult::Yes;
    MessageWindowResult ConfirmOk = MessageWindowResult::OK;
    std::vector<QPointer<QWidget>> Owners;  // the owner each box was shown over
    std::vector<MessageWindowOptions> Shown;
    std::vector<QPointer<ProgressWindow>> Progress;
    std::vector<QString> ProgressHeadings;  // the heading of each window when it finished
    std::function<void(ProgressWindow*)> OnProgress;

    QWidget* GetOwnerWindow(QWidget*) override { return Owner; }
    QFuture<MessageWindowResult> ShowAsync(QWidget* owner, MessageWindowOptions options) override {
        Shown.push_back(options);
        Owners.emplace_back(owner);
        const bool question = options.Buttons == MessageWindowButtons::YesNo ||
                              options.Buttons == MessageWindowButtons::YesNoCancel;
        if (options.Buttons == MessageWindowButtons::OKCancel) return CompletedFuture(ConfirmOk);
        return CompletedFuture(question ? Confirm : MessageWindowResult::OK);
    }
    ProgressWindow* ShowProgress(QWidget*, const QString& title) override {
        auto* window = new ProgressWindow(nullptr);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(title);
        window->show();
        Progress.emplace_back(window);
        ProgressTitles << title;
        if (OnProgress) OnProgress(window);
        return window;
    }
    const MessageWindowOptions& Last() const { return Shown.back(); }
    QString LastTitle() const { return Shown.empty() ? QString() : Shown.back().Title.value_or(QString()); }
    QStringList Titles() const {
        QStringList titles;
        for (const MessageWindowOptions& options : Shown) titles << options.Title.value_or(QString());
        return titles;
    }
    // The title of every progress window shown, in order.
    QStringList ProgressTitles;
    QString Heading() const {
        return !Progress.empty() && Progress.back() ? Progress.back()->TitleText()->text() : QString();
    }
};

class ScriptedPicker final : public IWorkspacePicker {
public:
    bool Available = true;
    std::optional<QString> Folder;
    QStringList Many;
    std::vector<QString> Titles;
    bool IsAvailable(QWidget*) override { return Available; }
    QFuture<std::optional<QString>> PickFolderAsync(QWidget*, QString title) override {
        Titles.push_back(title);
        return CompletedFuture(Folder);
    }
    QFuture<QStringList> PickFilesAsync(QWidget*, QString title, QString) override {
        Titles.push_back(title);
        return CompletedFuture(Many);
    }
    QFuture<QStringList> PickFoldersAsync(QWidget*, QString title, QString) override {
        Titles.push_back(title);
        return CompletedFuture(Many);
    }
};

class RecordingShell final : public IShellOpener {
public:
    QStringList Opened;
    void Open(const QString& absolutePath) override { Opened << absolutePath; }
};

// The real message and progress windows, kept at hand for grabbing.
class GrabbedDialogs final : public IActionDialogs {
public:
    QPointer<QWidget> Owner;
    QPointer<MessageWindow> Message;
    QPointer<ProgressWindow> Progress;
    QWidget* GetOwnerWindow(QWidget*) override { return Owner; }
    QFuture<MessageWindowResult> ShowAsync(QWidget* owner, MessageWindowOptions options) override {
        Message = new MessageWindow();
        return Message->ShowInternalAsync(owner, options);
    }
    ProgressWindow* ShowProgress(QWidget* owner, const QString& title) override {
        Progress = new ProgressWindow(owner);
        Progress->setAttribute(Qt::WA_DeleteOnClose);
        Progress->setWindowTitle(title);
        Progress->show();
        return Progress;
    }
};

// Sets environment variables for the fake kavel while alive.
class EnvScope {
public:
    EnvScope(std::initializer_list<std::pair<const char*, QString>> values) {
        for (const auto& [name, value] : values) Set(name, value);
    }
    void Set(const char* name, const QString& value) {
        if (!m_old.count(name)) m_old[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        qputenv(name, value.toUtf8());
    }
    ~EnvScope() {
        for (const auto& [name, value] : m_old) {
            if (value) qputenv(name.c_str(), *value);
            else qunsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<QByteArray>> m_old;
};

// A folder with an empty .kavel folder, and the fake kavel logging into it.
class FakeWorkspace {
public:
    FakeWorkspace() {
        QDir().mkpath(Path() + "/.kavel");
        m_env.Set("FAKE_KAVEL_LOG", LogPath());
    }
    QString Path() const { return QString::fromStdString(m_dir.Path()) + "/ws"; }
    QString LogPath() const { return QString::fromStdString(m_dir.Path()) + "/fake.log"; }
    EnvScope& Env() { return m_env; }
    // The fake's log lines ("cwd=..." and "arg=..."), empty when it never ran.
    QStringList Log() const {
        QFile file(LogPath());
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The arguments of the fake's runs, one space-joined line per run.
    QStringList Runs() const {
        QStringList runs;
        for (const QString& line : Log()) {
            if (line.startsWith(QStringLiteral("cwd="))) runs << QString();
            else if (line.startsWith(QStringLiteral("arg=")) && !runs.isEmpty()) {
                runs.last() += (runs.last().isEmpty() ? QString() : QStringLiteral(" ")) + line.mid(4);
            }
        }
        return runs;
    }

private:
    kavel::test::TempDir m_dir;
    EnvScope m_env{};
};

template <typename T>
T Await(const QFuture<T>& future, int timeoutMs = 30000) {
    if (!WaitFinished(future, timeoutMs)) throw std::runtime_error("timed out");
    if constexpr (!std::is_void_v<T>) return future.result();
    else QFuture<void>(future).waitForFinished();
}

} // namespace kavel::gui::test
