/*
 * Tests the desktop program mostly from outside: a crash probe or the real binary runs as a child
 * process, and the test reads its exit status, its standard error and the files it leaves.
 * Environment variables point each child at temporary folders, so its reports can be counted
 * without touching the user's data. Two tests run inside the test process instead: the one for a
 * failing detached task and the one for the main window's frame.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "gui/App.h"
#include "gui/DetachedTask.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Views/Main/MainView.h"
#include "gui/Views/Main/MainWindow.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui {
namespace {

// A tick is 100 nanoseconds: 24 * 3600 seconds times 10,000,000.
constexpr std::int64_t kTicksPerDay = 864'000'000'000;

// Lists plain files only, sorted by name, and gives an empty list when the folder does not exist.
QStringList Names(const QString& folder, const QString& prefix) {
    return QDir(folder).entryList({prefix + "*.txt"}, QDir::Files, QDir::Name);
}

// Seeds the crash folder with older reports, lets the probe fail in a handler, then checks three
// things: what it printed, what the new report holds, and which old reports were cleared away.
TEST(DesktopProgramTest, AnErrorInAHandlerEndsWithReportsAndExitOne) {
    kavel::test::TempDir home;
    const QString crash = QString::fromStdString(home / "kavel/crash");
    posix::MakeDirectories(crash.toStdString());
    const std::int64_t now = posix::UtcNowTicks();
    // Sixty reports aged from one minute to one hour. None is old, so any that disappear were
    // dropped for their number and not their age.
    for (int i = 0; i < 60; ++i) {
        const std::string path = (crash + QStringLiteral("/crash-gui-recent-%1.txt").arg(100 + i)).toStdString();
        kavel::test::WriteFile(path, "x");
        posix::SetLastWriteTicks(path, now - (i + 1) * 60 * 10'000'000LL);
    }
    // Two files 31 days old that differ only in their prefix: the GUI one must go, the CLI one
    // must stay.
    for (const char* name : {"crash-gui-old.txt", "crash-cli-old.txt"}) {
        const std::string path = (crash + "/" + name).toStdString();
        kavel::test::WriteFile(path, "x");
        posix::SetLastWriteTicks(path, now - 31 * kTicksPerDay);
    }

    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Makes the child's data folder home/kavel, the one seeded above.
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(home.Path()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(KAVEL_GUI_CRASH_PROBE), {QStringLiteral("ui")});
    ASSERT_TRUE(probe.waitForFinished(20000));
    // A normal exit with code 1 means the error was caught and reported; an abort would show as
    // CrashExit.
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 1);
    const QStringList err = QString::fromUtf8(probe.readAllStandardError()).split(QLatin1Char('\n'));
    // The toolkit may print lines of its own first, so the marker line is searched for rather than
    // expected at the top.
    const int at = static_cast<int>(err.indexOf(QStringLiteral("Fatal error:")));
    ASSERT_GE(at, 0) << err.join("|").toStdString();
    // Guards the two lines read after the marker.
    ASSERT_GT(err.size(), at + 2);
    EXPECT_EQ(err[at + 1], QStringLiteral("probe failure in a handler"));
    ASSERT_TRUE(err[at + 2].startsWith(QStringLiteral("Crash report: ")));
    // Drops the 14 characters of "Crash report: ", leaving the path.
    const QString report = err[at + 2].mid(14);

    const QString name = QFileInfo(report).fileName();
    // The 32 hexadecimal digits at the end set real reports apart from the seeded files, which the
    // count of dispatcher reports below relies on.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^crash-gui-\d{8}-\d{6}-\d{3}-[0-9a-f]{32}\.txt$)"))
                    .match(name)
                    .hasMatch())
        << name.toStdString();
    const QStringList lines = QString::fromStdString(kavel::test::ReadFile(report.toStdString())).split(QStringLiteral("\r\n"));
    ASSERT_GT(lines.size(), 7);
    EXPECT_EQ(lines[0], QStringLiteral("Kavel Crash"));
    EXPECT_EQ(lines[2], QStringLiteral("Origin: Main"));
    EXPECT_EQ(lines[5], QString());
    EXPECT_TRUE(lines[6].contains(QStringLiteral("probe failure in a handler")));

    const QStringList gui = Names(crash, QStringLiteral("crash-gui-"));
    // The 61 seeded GUI files and the new reports are cut to 50, and the newest report must
    // survive the cut.
    EXPECT_EQ(gui.size(), 50);
    EXPECT_TRUE(gui.contains(name));
    EXPECT_FALSE(gui.contains(QStringLiteral("crash-gui-old.txt")));
    EXPECT_TRUE(Names(crash, QStringLiteral("crash-cli-")).contains(QStringLiteral("crash-cli-old.txt")));
    int dispatcher = 0;
    for (const QString& file : gui) {
        // Skips seeded files such as crash-gui-recent-100.txt, which lack the long suffix.
        if (!file.contains(QRegularExpression(QStringLiteral("-[0-9a-f]{32}\\.txt$")))) continue;
        if (QString::fromStdString(kavel::test::ReadFile((crash + "/" + file).toStdString()))
                .contains(QStringLiteral("Origin: Dispatcher.UIThread.UnhandledException"))) {
            ++dispatcher;
        }
    }
    // The one failure leaves a report from the dispatcher besides the one from Main, and the
    // dispatcher must not write it twice.
    EXPECT_EQ(dispatcher, 1);
}

// Gives an empty string for no report and also for several, so a caller's contains check fails in
// both cases.
QString OnlyReport(const QString& folder) {
    const QStringList names = Names(folder, QStringLiteral("crash-gui-"));
    return names.size() == 1 ? QString::fromStdString(kavel::test::ReadFile((folder + "/" + names[0]).toStdString()))
                             : QString();
}

TEST(DesktopProgramTest, AnErrorEscapingAThreadIsReportedBeforeTheProcessEnds) {
    kavel::test::TempDir home;
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(home.Path()));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(KAVEL_GUI_CRASH_PROBE), {QStringLiteral("thread")});
    ASSERT_TRUE(probe.waitForFinished(20000));
    // An exception that escapes a thread ends in std::terminate, so the process dies abnormally.
    // The report can exist only if it was written before that.
    EXPECT_EQ(probe.exitStatus(), QProcess::CrashExit);
    const QString report = OnlyReport(QString::fromStdString(home / "kavel/crash"));
    EXPECT_TRUE(report.contains(QStringLiteral("\r\nOrigin: AppDomain.UnhandledException\r\n"))) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("probe failure on a thread")));
}

TEST(DesktopProgramTest, AnUnobservedBackgroundFailureIsReportedAndTheProgramGoesOn) {
    // Atomic because the task may set it on another thread while this one polls.
    std::atomic<bool> ran{false};
    RunDetached([&] {
        ran = true;
        throw std::runtime_error("nobody waits for this");
    });
    // This test has no child process, so the report lands in the test process's own data folder.
    // It must be the only GUI report there, or OnlyReport returns nothing.
    const QString folder = QString::fromStdString(posix::UserDataDirectory() + "/crash");
    QString report;
    // Nothing can be awaited on a detached task, so the folder is polled: 400 rounds of 5 ms,
    // about two seconds at most.
    for (int i = 0; i < 400 && report.isEmpty(); ++i) {
        QThread::msleep(5);
        report = OnlyReport(folder);
    }
    EXPECT_TRUE(ran);
    EXPECT_TRUE(report.contains(QStringLiteral("\r\nOrigin: TaskScheduler.UnobservedTaskException\r\n")))
        << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("nobody waits for this")));
}

// Under a file-size limit (ulimit -f) a write of the program's past it fails with "File too large"
// naming the file, instead of SIGXFSZ ending the program without a word; the temporary file goes.
TEST(DesktopProgramTest, AWritePastTheFileSizeLimitIsAnError) {
    kavel::test::TempDir home;
    const std::string target = home / "big.bin";
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(home.Path()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    probe.setProcessEnvironment(env);
    // In bash the limit counts units of 1024 bytes, so 64 allows 64 KiB, while the probe is told
    // to write 1 << 20 bytes, 1 MiB. The probe's path arrives as $0 and its arguments as $@; exec
    // replaces the shell, so the exit status seen here is the probe's own.
    probe.start(QStringLiteral("/bin/bash"),
                {QStringLiteral("-c"), QStringLiteral("trap - XFSZ; ulimit -f 64; exec \"$0\" \"$@\""),
                 QStringLiteral(KAVEL_GUI_CRASH_PROBE), QStringLiteral("write"), QString::fromStdString(target),
                 QString::number(1 << 20)});
    ASSERT_TRUE(probe.waitForFinished(20000));
    const std::string err = probe.readAllStandardError().toStdString();
    // Death by SIGXFSZ would show as CrashExit.
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << err;
    EXPECT_EQ(probe.exitCode(), 1) << err;
    // The message names the .tmp file because the data goes there first; the target never appears,
    // not even in part.
    EXPECT_NE(err.find("File too large : '" + target + ".tmp'"), std::string::npos) << err;
    EXPECT_FALSE(posix::Lstat(target + ".tmp"));
    EXPECT_FALSE(posix::Lstat(target));
    // A failed write is an ordinary error, so it leaves no crash report.
    EXPECT_FALSE(QDir(QString::fromStdString(home / "kavel/crash")).exists());
}

// Stopped by SIGTERM (as at a logout), twice: the style images stay in this user's one folder of
// the temporary folder, found again by the second run, and the program leaves nothing else there
// (the toolkit's own runtime-<user> stand-in aside).
TEST(DesktopProgramTest, WithAnEmptyHomeTheProgramRunsUntilStopped) {
    kavel::test::TempDir home;
    // Lives across both runs, so the second one finds what the first left behind.
    kavel::test::TempDir temp;
    const QString styles = QStringLiteral("kavel-styles-%1").arg(posix::EffectiveUserId());
    for (int run = 0; run < 2; ++run) {
        QProcess desktop;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QString::fromStdString(home.Path()));
        // Without this variable the data folder falls back to .local/share under HOME, where the
        // check below looks.
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(temp.Path()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        desktop.setProcessEnvironment(env);
        desktop.start(QStringLiteral("timeout"), {QStringLiteral("2"), QStringLiteral(KAVEL_DESKTOP_BIN)});
        ASSERT_TRUE(desktop.waitForFinished(20000));
        // timeout sends SIGTERM after 2 seconds and then returns 124. A program that ended early
        // would pass on its own exit code instead.
        EXPECT_EQ(desktop.exitCode(), 124) << desktop.readAllStandardError().toStdString();
        EXPECT_FALSE(QDir(QString::fromStdString(home / ".local/share/kavel/crash")).exists());
        // Only names beginning with kavel count, hidden ones included, which leaves out the
        // toolkit's folder.
        const QStringList left = QDir(QString::fromStdString(temp.Path()))
                                     .entryList({QStringLiteral("kavel*")}, QDir::AllEntries | QDir::Hidden);
        EXPECT_EQ(left, QStringList{styles}) << "run " << run;
    }
    const QDir folder(QString::fromStdString(temp.Path()) + "/" + styles);
    EXPECT_FALSE(folder.entryList({QStringLiteral("chevron-down-*.svg")}, QDir::Files).isEmpty());
    // Being stopped must not leave half-written images under their temporary names.
    EXPECT_TRUE(folder.entryList({QStringLiteral("*.tmp-*")}, QDir::Files | QDir::Hidden).isEmpty());
    // The mask removes the file type bits; 0700 admits the owner alone.
    EXPECT_EQ(posix::Lstat(folder.path().toStdString())->mode & 0777, 0700u);
}

// Started where no display can be reached, the program says so in one line naming the display and
// ends with exit code 1: no crash report (nothing went wrong in it), no abort.
TEST(DesktopProgramTest, NoDisplayIsSaidAndEndsWithExitOneWithoutAReport) {
    kavel::test::TempDir home;
    // A local X server has a socket X<number> in this folder, so counting up from 97 until none
    // exists finds a display that cannot answer.
    int display = 97;
    while (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display))) ++display;
    QProcess desktop;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(home.Path()));
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(display));
    // With either variable set, Qt could pick Wayland or a platform such as offscreen and start
    // without ever trying DISPLAY.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    desktop.setProcessEnvironment(env);
    desktop.start(QStringLiteral(KAVEL_DESKTOP_BIN), {});
    ASSERT_TRUE(desktop.waitForFinished(60000));
    const QString err = QString::fromUtf8(desktop.readAllStandardError());
    EXPECT_EQ(desktop.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(desktop.exitCode(), 1) << err.toStdString();
    // The message must begin a line: either the first one or one that follows the toolkit's own
    // output.
    EXPECT_TRUE(err.contains(QStringLiteral("\nCannot open the display \":%1\": ").arg(display)) ||
                err.startsWith(QStringLiteral("Cannot open the display \":%1\": ").arg(display)))
        << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("Fatal error:"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("Crash report: "))) << err.toStdString();
    // Stricter than looking for a report: not even the data folder may have been created.
    EXPECT_FALSE(QDir(QString::fromStdString(home / "kavel")).exists());
}

TEST(DesktopProgramTest, MainWindowFrameAndFirstPaint) {
    test::ApplyMode(AppThemeMode::Dark);
    MainWindow window(new MainView(std::make_shared<const MainViewComposition>(GuiCompositionRoot::CreateMainViewComposition())));
    window.show();
    EXPECT_EQ(window.size(), QSize(990, 690));
    EXPECT_EQ(window.minimumSize(), QSize(960, 540));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Kavel - v") + QStringLiteral(KAVEL_VERSION));
    // A point inside the window must already show the dark background on the first paint.
    EXPECT_EQ(test::PixelAt(test::Grab(&window), 400, 300), QColor(11, 12, 14));
    // A fourth version part is dropped, and an empty version leaves the bare name without the
    // dash.
    EXPECT_EQ(MainWindow::BuildWindowTitle(QStringLiteral("1.2.3.4")), QStringLiteral("Kavel - v1.2.3"));
    EXPECT_EQ(MainWindow::BuildWindowTitle(QString()), QStringLiteral("Kavel"));
}

} // namespace
} // namespace kavel::gui
