/*
 * Tests the shared GUI state with its change history, the builder of workspace paths, and the
 * guard that lets a newer asynchronous run replace an older one. The state tests count signals and
 * history entries to tell a real change from a repeated value. The guard tests start work on Qt's
 * thread pool and wait for each future before looking at its outcome, because errors cross from
 * the worker to the caller through the future.
 */
#include "gui/Services/AppStateService.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QtConcurrent>
#include <atomic>

#include "gui/Services/AsyncCtsGuard.h"
#include "gui/Services/KavelGuiPathService.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui::test {
namespace {

// A value is normalised before it is compared with the current one. "work" and then blanks make
// two changes, the second to "main"; "main" and nullopt then both come to the value already held,
// so signal count and history stay at 2.
TEST(AppStateServiceTest, BlankSpaceIsMainAndUnchangedValuesRaiseNothing) {
    AppStateService state;
    QSignalSpy changed(&state, &AppStateService::Changed);
    state.SetSpaceName(QStringLiteral("work"), true);
    state.SetSpaceName(QStringLiteral("   "), true);
    EXPECT_EQ(state.SpaceName(), "main");
    state.SetSpaceName(QStringLiteral("main"), true);
    state.SetSpaceName(std::nullopt, true);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(state.History().size(), 2);

    // Unlike a space name, a path keeps its trailing blank. The false argument leaves the history
    // at 2 entries while the signal still fires, taking the count from 2 to 4.
    state.SetWorkspacePath(QStringLiteral("/w/a "), false);
    EXPECT_EQ(state.WorkspacePath(), "/w/a ");
    state.SetWorkspacePath(std::nullopt, false);
    EXPECT_EQ(state.WorkspacePath(), "");
    EXPECT_EQ(changed.count(), 4);
    EXPECT_EQ(state.History().size(), 2);  // not recorded
}

TEST(AppStateServiceTest, HistoryKeepsTheLastTenWithCallerAndMessage) {
    AppStateService state;
    // Eleven changes against a limit of ten push out the oldest, /ws/1, so the front is /ws/2.
    for (int i = 1; i <= 11; ++i) state.SetWorkspacePath(QStringLiteral("/ws/%1").arg(i), true);
    const auto history = state.History();
    ASSERT_EQ(history.size(), 10);
    EXPECT_EQ(history.front().Message, "WorkspacePath = /ws/2");
    EXPECT_EQ(history.back().Message, "WorkspacePath = /ws/11");
    EXPECT_EQ(history.back().Kind, HistoryKind::Info);
    EXPECT_TRUE(history.back().Caller.startsWith("AppStateServiceTest.cpp:")) << history.back().Caller.toStdString();
    // The TEST macro puts this code into a method called TestBody, which is why the caller ends
    // with that name.
    EXPECT_TRUE(history.back().Caller.endsWith(" TestBody")) << history.back().Caller.toStdString();
}

TEST(AppStateServiceTest, CallerInsideALambdaNamesTheEnclosingFunction) {
    auto fromLambda = [] { return AppStateService::FormatCaller(std::source_location::current()); }();
    EXPECT_TRUE(fromLambda.startsWith("AppStateServiceTest.cpp:")) << fromLambda.toStdString();
    // Inside a lambda the enclosing function is named.
    EXPECT_TRUE(fromLambda.endsWith(" TestBody")) << fromLambda.toStdString();
}

// The space name is trimmed and a blank one becomes "main", the same rule as in the state service.
// A trailing slash on the workspace adds no second slash, and a relative workspace gives a
// relative path.
TEST(KavelGuiPathServiceTest, BuildsTheWorkspacePaths) {
    KavelGuiPathService paths;
    EXPECT_EQ(paths.GetNotePath("/w", "  work ", "id1"), "/w/.kavel/snapshots/work/id1/note.md");
    EXPECT_EQ(paths.GetNotePath("/w", " ", "id1"), "/w/.kavel/snapshots/main/id1/note.md");
    EXPECT_EQ(paths.GetManifestDbPath("/w/"), "/w/.kavel/store/manifests/manifest.db");
    EXPECT_EQ(paths.GetRepairDbPath("/w"), "/w/.kavel/store/repair/repair.db");
    EXPECT_EQ(paths.GetActivityDbPath("/w"), "/w/.kavel/activity/activity.db");
    EXPECT_EQ(paths.GetActivitySettingsPath("rel"), "rel/.kavel/activity/settings.json");
    EXPECT_EQ(paths.GetNotePath("/w", "s", "/abs"), "/abs/note.md");  // a rooted part replaces the rest
}

TEST(AsyncCtsGuardTest, TheFirstOfTwoOverlappingRunsEndsQuietlyCancelled) {
    AsyncCtsGuard guard;
    // Atomic because a pool thread writes it while the test thread reads it. The worker holds it
    // by reference, so the test has to wait for that run before returning.
    std::atomic<bool> firstSawCancel{false};
    // Spins until its token is cancelled, so the first run can end only if starting the second one
    // cancels it.
    auto slowWork = [&](CancellationToken token) {
        return QtConcurrent::run([token, &firstSawCancel] {
            while (!token.IsCancellationRequested()) QThread::msleep(1);
            firstSawCancel = true;
            token.ThrowIfCancellationRequested();
        });
    };
    QFuture<void> first = guard.RunLatest(slowWork);
    QFuture<void> second = guard.RunLatest([](CancellationToken) { return QtConcurrent::run([] {}); });
    ASSERT_TRUE(WaitFinished(first));
    ASSERT_TRUE(WaitFinished(second));
    EXPECT_TRUE(firstSawCancel);
    // The worker threw on cancellation, yet the caller sees a normal finish: no exception and no
    // cancelled future. A caller therefore cannot tell from the future that its run was replaced.
    EXPECT_NO_THROW(first.waitForFinished());
    EXPECT_NO_THROW(second.waitForFinished());
    EXPECT_FALSE(first.isCanceled());
}

TEST(AsyncCtsGuardTest, OtherErrorsReachTheCaller) {
    AsyncCtsGuard guard;
    QFuture<void> run = guard.RunLatest([](CancellationToken) {
        return QtConcurrent::run([] { throw IoError("disk gone"); });
    });
    ASSERT_TRUE(WaitFinished(run));
    // waitForFinished rethrows an exception stored in the future; only cancellation is swallowed
    // by the guard.
    EXPECT_THROW(run.waitForFinished(), IoError);
}

} // namespace
} // namespace kavel::gui::test
