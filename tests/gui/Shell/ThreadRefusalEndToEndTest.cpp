// The desktop program on a virtual X server (Xvfb), in a process whose thread starts the system
// refuses one at a time (the test shim's KAVEL_TEST_FAULT=thread:N, set for the desktop alone, not
// for the kavel it runs): each start the program makes around a save, a validate, a gc and a diff,
// as counted in a run without refusals, is refused in turn. Whatever start is refused, the program
// never freezes: either it says at start that it cannot have the threads it needs and ends with exit
// code 1 before any window, or its event loop answers a timer within a second throughout, every run
// shows its message box, a refusal is told ("Could not start a worker thread") and a later run
// completes. The driver is tests/gui_probe/ThreadProbe.cpp.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QCoreApplication>
#include <QTest>
#include <algorithm>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/TestSupport.h"

namespace kavel::gui {
namespace {

using kavel::test::RunOptions;
using kavel::test::RunProgram;
using kavel::test::RunResult;
using kavel::test::TempDir;

// A virtual X server of the test's own, on a display number nobody uses.
class VirtualDisplay {
public:
    // The server picks a free display itself and names it on its standard output: two test programs
    // that each looked for a free number could otherwise take the same one, and the second would
    // lose its display when the first ended.
    VirtualDisplay() {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) return;
        m_server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                                 QStringLiteral("0"), QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                                                 QStringLiteral("tcp")});
        if (!m_server.waitForStarted(10000)) return;
        QByteArray said;
        const bool ended = QTest::qWaitFor(
            [&] {
                said += m_server.readAllStandardOutput();
                return said.contains('\n') || m_server.state() == QProcess::NotRunning;
            },
            30000);
        bool number = false;
        const int display = said.trimmed().toInt(&number);
        if (ended && said.contains('\n') && number) m_name = QStringLiteral(":%1").arg(display);
    }
    ~VirtualDisplay() {
        m_server.terminate();
        if (!m_server.waitForFinished(10000)) m_server.kill();
        m_server.waitForFinished(10000);
    }
    // Empty when no server could be started.
    const QString& Name() const { return m_name; }

private:
    QProcess m_server;
    QString m_name;
};

// A workspace of two snapshots, made by the real kavel.
void MakeWorkspace(const std::string& folder) {
    test::WriteFile(folder + "/notes/plan.txt", "one");
    test::WriteFile(folder + "/readme.txt", "readme");
    RunOptions options;
    options.cwd = folder;
    ASSERT_EQ(test::RunKavel({"init"}, options).exitCode, 0);
    ASSERT_EQ(test::RunKavel({"save"}, options).exitCode, 0);
    test::WriteFile(folder + "/notes/plan.txt", "two");
    ASSERT_EQ(test::RunKavel({"save"}, options).exitCode, 0);
}

struct Outcome {
    RunResult Run;
    long Starts = 0;  // the desktop's pthread_create calls, as the shim counted them
};

class ThreadRefusalEndToEndTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (m_display.Name().isEmpty()) GTEST_SKIP() << "no Xvfb (scripts/setup installs it)";
        MakeWorkspace(m_dir / "template");
        // The kavel the window runs: the real one, without the shim and its settings.
        m_kavel = m_dir / "kavel";
        test::WriteFile(m_kavel, "#!/bin/sh\nunset LD_PRELOAD KAVEL_TEST_FAULT KAVEL_TEST_FAULT_COUNTS\nexec '" +
                                     test::KavelBinary() + "' \"$@\"\n");
        ASSERT_TRUE(QFile::setPermissions(QString::fromStdString(m_kavel), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }

    // One run of the desktop probe on a copy of the workspace; refused: the start to refuse, 0 for
    // none; from: that start and every later one (a process limit that stays reached).
    Outcome RunProbe(long refused, bool from = false) {
        const std::string dir = m_dir / ("case-" + std::to_string(refused) + (from ? "+" : ""));
        test::RemoveTree(dir);
        EXPECT_EQ(test::RunShell("mkdir -p '" + dir + "/home' && cp -a '" + (m_dir / "template") + "' '" + dir + "/ws'")
                      .exitCode,
                  0);
        RunOptions options;
        options.timeoutSeconds = 120;
        options.env = {{"HOME", dir + "/home"},
                       {"XDG_DATA_HOME", dir + "/home/data"},
                       {"DISPLAY", m_display.Name().toStdString()},
                       {"QT_QPA_PLATFORM", "xcb"},
                       {"LD_PRELOAD", KAVEL_FS_REFUSAL_SHIM},
                       {"KAVEL_TEST_FAULT_COUNTS", dir + "/counts"},
                       {"KAVEL_TEST_FAULT",
                        refused > 0 ? "thread:" + std::to_string(refused) + (from ? "+" : "") : std::string()}};
        Outcome outcome;
        outcome.Run = RunProgram(KAVEL_GUI_THREAD_PROBE, {dir + "/ws", GetParam(), m_kavel}, options);
        // One line per process that had the shim: the desktop's, and the kavel wrapper's (none).
        std::istringstream counts(test::Exists(dir + "/counts") ? test::ReadFile(dir + "/counts") : std::string());
        std::string kind;
        long calls = 0;
        while (counts >> kind >> calls) {
            if (kind == "thread") outcome.Starts = std::max(outcome.Starts, calls);
        }
        return outcome;
    }

    TempDir m_dir;
    VirtualDisplay m_display;
    std::string m_kavel;
};

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

// Runs the probe for refused = 1 .. cases (4 at a time).
std::vector<Outcome> RunCases(long cases, const std::function<Outcome(long)>& run) {
    std::vector<Outcome> outcomes(static_cast<std::size_t>(cases + 1));
    std::mutex next;
    long taken = 0;
    std::vector<std::thread> runners;
    for (int i = 0; i < 4; ++i) {
        runners.emplace_back([&] {
            for (;;) {
                long refused = 0;
                {
                    std::lock_guard lock(next);
                    if (taken == cases) return;
                    refused = ++taken;
                }
                outcomes[static_cast<std::size_t>(refused)] = run(refused);
            }
        });
    }
    for (auto& runner : runners) runner.join();
    return outcomes;
}

bool Told(const std::string& box) { return box.find("Could not start a worker thread") != std::string::npos; }
bool Completed(const std::string& box) {
    return box.find(" completed: ") != std::string::npos || box.find(" Diff result: ") != std::string::npos;
}

// What one case showed, for the table printed with the results.
std::string Row(const char* operation, long refused, const char* mode, const RunResult& run) {
    std::ostringstream row;
    const std::vector<std::string> gaps = Lines(run.out, "gap ");
    row << operation << " start " << refused << mode << ": exit " << run.exitCode << ", "
        << (gaps.empty() ? std::string("-") : gaps.back() + " ms") << ", boxes:";
    for (const std::string& box : Lines(run.out, "box ")) row << " [" << box << "]";
    return row.str() + "\n";
}

// A refusal before any window: said so, nothing else shown. A start refused while the toolkit
// connects to the display, before the program's own code runs, ends it with the toolkit's words.
void ExpectRefusedAtStart(const RunResult& run) {
    if (run.err.find("no Qt platform plugin could be initialized") == std::string::npos) {
        EXPECT_NE(run.err.find("Could not start a worker thread"), std::string::npos);
        EXPECT_NE(run.err.find("kavel_desktop does not start"), std::string::npos);
    }
    EXPECT_TRUE(Lines(run.out, "box ").empty());
}

TEST_P(ThreadRefusalEndToEndTest, EachRefusedThreadStartIsToldAndALaterRunCompletes) {
    const Outcome clean = RunProbe(0);
    ASSERT_EQ(clean.Run.exitCode, 0) << clean.Run.out << clean.Run.err;
    ASSERT_GE(clean.Starts, 4) << "the shim counted no thread starts";

    // The starts beyond those of the clean run too: their number varies a little with timing.
    const long cases = clean.Starts + 2;
    const std::vector<Outcome> outcomes = RunCases(cases, [&](long refused) { return RunProbe(refused); });
    int startRefused = 0;
    int told = 0;
    std::string table;
    for (long refused = 1; refused <= cases; ++refused) {
        const RunResult& run = outcomes[static_cast<std::size_t>(refused)].Run;
        table += Row(GetParam(), refused, "", run);
        SCOPED_TRACE(GetParam() + std::string(" with start ") + std::to_string(refused) + " refused:\n" + run.out + run.err);
        if (run.exitCode == 1) {
            ++startRefused;
            ExpectRefusedAtStart(run);
            continue;
        }
        ASSERT_EQ(run.exitCode, 0);  // 137: killed at the time-out, frozen
        const std::vector<std::string> boxes = Lines(run.out, "box ");
        const std::vector<std::string> gaps = Lines(run.out, "gap ");
        ASSERT_EQ(gaps.size(), 1u);
        EXPECT_LT(std::stol(gaps[0]), 1000);
        ASSERT_FALSE(boxes.empty());
        EXPECT_TRUE(Completed(boxes.back())) << boxes.back();
        if (std::any_of(boxes.begin(), boxes.end(), Told)) ++told;
        EXPECT_FALSE(test::AnyCrashReport(m_dir / ("case-" + std::to_string(refused) + "/home/data")));
    }
    std::cout << table;
    // The painter's threads at start, and at least the runs' own thread later.
    EXPECT_GE(startRefused, 2);
    EXPECT_GE(told, 1);
}

// A limit that stays reached (every start from the Nth on refused): the window still never
// freezes; each run shows a box, either its result or the refusal, and the program ends.
TEST_P(ThreadRefusalEndToEndTest, WithEveryLaterStartRefusedEachRunStillShowsABox) {
    const Outcome clean = RunProbe(0);
    ASSERT_EQ(clean.Run.exitCode, 0) << clean.Run.out << clean.Run.err;
    // How many starts the program makes, and how many of them before its window, varies with the
    // load on the machine (a busy one starts more of the pool's threads early): the starts beyond
    // those of the clean run are refused too.
    const long cases = clean.Starts + 3;
    const std::vector<Outcome> outcomes = RunCases(cases, [&](long refused) { return RunProbe(refused, true); });
    int told = 0;
    std::string table;
    for (long refused = 1; refused <= cases; ++refused) {
        const RunResult& run = outcomes[static_cast<std::size_t>(refused)].Run;
        table += Row(GetParam(), refused, "+", run);
        SCOPED_TRACE(GetParam() + std::string(" with starts from ") + std::to_string(refused) + " refused:\n" + run.out +
                     run.err);
        if (run.exitCode == 1) {
            ExpectRefusedAtStart(run);
            continue;
        }
        // 0: a run completed after the refusals; 2: none could (the probe gave up after four).
        ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 2);  // 137: killed at the time-out, frozen
        const std::vector<std::string> boxes = Lines(run.out, "box ");
        const std::vector<std::string> gaps = Lines(run.out, "gap ");
        ASSERT_EQ(gaps.size(), 1u);
        EXPECT_LT(std::stol(gaps[0]), 1000);
        ASSERT_FALSE(boxes.empty());
        for (const std::string& box : boxes) EXPECT_TRUE(Told(box) || Completed(box)) << box;
        if (std::any_of(boxes.begin(), boxes.end(), Told)) ++told;
    }
    std::cout << table;
    // Where all but the last of the starts came before the window (two busy cores), one run is left
    // to tell the refusal.
    EXPECT_GE(told, 1);
}

INSTANTIATE_TEST_SUITE_P(Operations, ThreadRefusalEndToEndTest, ::testing::Values("save", "validate", "gc", "diff"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
} // namespace kavel::gui
