// A test program that is the desktop program (the same entry code, application and main window)
// with a driver: "kavel_gui_thread_probe <workspace> <save|validate|gc|diff> <kavel>" opens the
// workspace, runs the operation from the window at least twice, one run after the other, and on
// until a run completes after the last one that did not (at most four runs); it prints what the
// user saw: one line "box <run> <title>: <message>" for each message box, and at the end
// "gap <ms>", the longest time the event loop took to answer a 50 ms timer while the runs went on.
// A box before the first run (the snapshot list not read) is line "box 0", after which the probe
// reads the list again (up to four times); a box that follows the one that ended a run is printed with that run's number.
// <kavel> is the program the window runs for every command. Exit code 0 once the runs are done; 2
// when a run showed no result within 60 s or none completed.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "gui/App.h"
#include "gui/Commands/KavelProgram.h"
#include "gui/Program.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/Diff/DiffResultWindow.h"
#include "gui/Views/Diff/DiffWindow.h"
#include "gui/Views/Interaction/MainViewCommands.h"
#include "gui/Views/Main/MainView.h"
#include "gui/Views/Main/MainWindow.h"
#include "gui/Views/Maintenance/GcWindow.h"
#include "gui/Views/Widgets/MessageWindow.h"

namespace kavel::gui {
namespace {

constexpr int kRuns = 2;
constexpr int kMaxRuns = 4;
constexpr qint64 kResultTimeoutMs = 60000;

template <typename T>
T* Visible() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<T*>(widget); window != nullptr && window->isVisible()) return window;
    }
    return nullptr;
}

QString LabelText(QWidget* window, const char* name) {
    auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
    return label != nullptr ? label->text() : QString();
}

class Driver : public QObject {
public:
    Driver(App& app, QString workspace, QString operation)
        : QObject(&app), m_app(app), m_operation(std::move(operation)) {
        m_beat.start();
        connect(&m_heartbeat, &QTimer::timeout, this, [this] {
            m_longestGap = std::max(m_longestGap, m_beat.restart());
        });
        m_heartbeat.start(50);
        connect(&m_step, &QTimer::timeout, this, [this] { Step(); });
        m_step.start(20);
        ServiceFactory::State()->SetWorkspacePath(workspace, true);
        m_waited.start();
    }

private:
    MainView* View() const { return m_app.MainWindowInstance()->View(); }

    // One step of the script: start a run when none is under way, else look for its result.
    void Step() {
        if (m_waited.elapsed() > kResultTimeoutMs) return Finish(2, "no result");
        if (!m_ready) {
            if (auto* box = Visible<MessageWindow>()) {
                // The snapshot list was not read: the user is told, and reads it again (three times).
                Report(LabelText(box, "TitleText"), LabelText(box, "MessageText"));
                box->close();
                if (++m_rereads > kMaxRuns) return Finish(2, "list not read");
                View()->ReloadAllAsync(true);
                return;
            }
            if (View()->PrimaryIndex() != 0) return;
            m_ready = true;
            return StartRun();
        }
        if (m_between) {
            // The next run once the last one has let the window go (a save reloads the list first;
            // the GC and diff windows hold it while they are open, and run again from there).
            const bool own = m_operation == QLatin1String("gc") || m_operation == QLatin1String("diff");
            if (auto* late = Visible<MessageWindow>()) {
                // A box that came after the one that ended the run (a refusal told, then the run's own).
                Report(LabelText(late, "TitleText"), LabelText(late, "MessageText"));
                late->close();
                return;
            }
            if (!own && View()->Commands().Gate().IsTaken()) return;
            m_between = false;
            return StartRun();
        }
        if (m_operation == QLatin1String("gc") && !m_started) {
            if (auto* gc = Visible<GcWindow>()) {
                m_started = true;
                gc->findChild<QAbstractButton*>(QStringLiteral("RunButton"))->click();
            }
            return;
        }
        if (m_operation == QLatin1String("diff") && !m_started) {
            if (auto* diff = Visible<DiffWindow>()) {
                auto* run = diff->findChild<QAbstractButton*>(QStringLiteral("RunButton"));
                if (run->isEnabled()) {
                    m_started = true;
                    run->click();
                }
            }
            return;
        }
        if (auto* result = Visible<DiffResultWindow>()) {
            Report(QStringLiteral("Diff result"), result->windowTitle());
            result->close();
            return EndRun();
        }
        if (auto* box = Visible<MessageWindow>()) {
            Report(LabelText(box, "TitleText"), LabelText(box, "MessageText"));
            box->close();
            return EndRun();
        }
    }

    void StartRun() {
        ++m_run;
        m_started = false;
        m_waited.restart();
        MainViewCommands& commands = View()->Commands();
        if (m_operation == QLatin1String("save")) {
            commands.Controller().OnMenuWorkspaceSaveAsync();
        } else if (m_operation == QLatin1String("validate")) {
            commands.OnFilesValidateRequestedAsync(FilesItemRequest{QString(), true});
        } else if (m_operation == QLatin1String("gc")) {
            if (Visible<GcWindow>() == nullptr) commands.Controller().OnMenuWorkspaceGCAsync();
        } else if (m_operation == QLatin1String("diff")) {
            if (Visible<DiffWindow>() == nullptr) commands.Controller().OnSnapshotDiffAsync();
        } else {
            Finish(2, "unknown operation");
        }
    }

    // At least two runs, and on until one completes after the last that did not (at most four).
    void EndRun() {
        if (m_run >= kRuns && m_completed) return Finish(0, nullptr);
        if (m_run >= kMaxRuns) return Finish(2, "no run completed");
        m_between = true;
    }

    void Report(const QString& title, const QString& message) {
        m_completed = title.endsWith(QLatin1String(" completed")) || title == QLatin1String("Diff result");
        std::printf("box %d %s: %s\n", m_run, qPrintable(title), qPrintable(message));
        std::fflush(stdout);
    }

    void Finish(int code, const char* why) {
        m_step.stop();
        m_heartbeat.stop();
        if (why != nullptr) std::printf("fail %s\n", why);
        std::printf("gap %lld\n", static_cast<long long>(std::max(m_longestGap, m_beat.elapsed())));
        std::fflush(stdout);
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->isVisible()) dialog->close();
        }
        m_app.exit(code);
    }

    App& m_app;
    QString m_operation;
    QTimer m_heartbeat;
    QTimer m_step;
    QElapsedTimer m_beat;
    QElapsedTimer m_waited;
    qint64 m_longestGap = 0;
    bool m_ready = false;
    bool m_started = false;
    bool m_between = false;
    bool m_completed = false;
    int m_run = 0;
    int m_rereads = 0;
};

} // namespace
} // namespace kavel::gui

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kavel_gui_thread_probe <workspace> <save|validate|gc|diff> <kavel>\n");
        return 2;
    }
    const QString workspace = QString::fromLocal8Bit(argv[1]);
    const QString operation = QString::fromLocal8Bit(argv[2]);
    kavel::gui::KavelProgram::SetOverride(QString::fromLocal8Bit(argv[3]));
    int count = 1;
    return kavel::gui::Program::Run(count, argv, [=](kavel::gui::App& app) {
        new kavel::gui::Driver(app, workspace, operation);
    });
}
