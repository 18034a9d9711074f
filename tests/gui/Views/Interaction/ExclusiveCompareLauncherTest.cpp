/*
 * Checks that a comparison opened through the exclusive launcher holds the run gate until it ends.
 * The inner launcher keeps its promise open until the test calls Finish, so the gate can be
 * examined in mid-comparison: a second comparison and a plain gate run are both turned away then.
 * Messages bypass the gate.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPromise>
#include <QWidget>
#include <memory>

#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/Interaction/ExclusiveCompareLauncher.h"
#include "tests/gui/Views/Interaction/CompareLauncherTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui {
namespace {

using test::HoldingLauncher;

TEST(ExclusiveCompareLauncherTest, RunsInsideTheExclusiveRunAndIsDroppedWhileItIsTaken) {
    QWidget view;
    ExclusiveRunGate gate(&view, nullptr);
    auto inner = std::make_shared<HoldingLauncher>();
    // The launcher shares ownership of inner, which lets the test end the comparison through its
    // own pointer.
    ExclusiveCompareLauncher launcher(inner, &gate);
    QStringList statuses;
    const auto status = [&statuses](const QString& text) { statuses << text; };

    QFuture<void> open = launcher.CompareSnapshotVsWorkingCopyAsync(&view, "/ws", "main", "id1", "src/a.txt", false, status);
    EXPECT_EQ(inner->Launches, QStringList{"/ws|main|id1|src/a.txt|file"});
    EXPECT_TRUE(gate.IsTaken());
    EXPECT_FALSE(open.isFinished());

    // While the window is open a second request (or an autosave tick) finds the run taken.
    QFuture<void> refused = launcher.CompareSnapshotVsWorkingCopyAsync(&view, "/ws", "main", "id1", "src", true, status);
    EXPECT_TRUE(refused.isFinished());
    EXPECT_EQ(inner->Launches.size(), 1);
    // HoldingLauncher never calls its status callback, so this one empty text comes from the layer
    // around it.
    EXPECT_EQ(statuses, QStringList{QString()});
    bool tickRan = false;
    auto tick = gate.RunExclusiveAsync(
        [&tickRan] {
            tickRan = true;
            return CompletedFuture();
        },
        false);
    EXPECT_FALSE(tickRan);

    inner->Finish();
    // The gate is examined only after the outer future has finished, since finishing the inner
    // promise is just the first step.
    ASSERT_TRUE(test::WaitFinished(open));
    EXPECT_FALSE(gate.IsTaken());

    // Messages go straight to the inner launcher, also while the run is taken.
    EXPECT_TRUE(test::WaitFinished(launcher.ShowMessageAsync(&view, QString("Diff"), QString("m"), std::nullopt,
                                                             MessageWindowIcon::Info)));
    EXPECT_EQ(inner->Messages, QStringList{"Diff|m"});

    // The wrapped set keeps each launcher behind the same gate.
    const SnapshotCompareLaunchers wrapped = ExclusiveCompareLauncher::Wrap(
        {inner, std::make_shared<HoldingLauncher>(), std::make_shared<HoldingLauncher>()}, &gate);
    for (const auto& each : {wrapped.Diff, wrapped.TextDiff, wrapped.CompareExport}) {
        // Fatal, because the cast of Diff is dereferenced below.
        ASSERT_NE(std::dynamic_pointer_cast<ExclusiveCompareLauncher>(each), nullptr);
    }
    // The very same inner object is kept, not a copy.
    EXPECT_EQ(std::dynamic_pointer_cast<ExclusiveCompareLauncher>(wrapped.Diff)->Inner(), inner);
    EXPECT_THROW(ExclusiveCompareLauncher(nullptr, &gate), ArgumentNullError);
}

} // namespace
} // namespace kavel::gui
