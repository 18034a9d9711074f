#include <gtest/gtest.h>

#include <QPromise>
#include <QWidget>
#include <memory>
#include <stdexcept>

#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/Interaction/ExclusiveRunGate.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui {
namespace {

// The main view, and its gate with it, may be destroyed while a run it started still goes on (the
// window closed, the program ending); the run's end then touches nothing of the gone gate, not even
// the overlay it showed.
TEST(ExclusiveRunGateTest, ARunThatEndsAfterItsGateIsGoneEndsQuietlyAndKeepsItsFailure) {
    for (const bool fails : {false, true}) {
        auto view = std::make_unique<QWidget>();
        auto* overlay = new QWidget(view.get());
        auto gate = std::make_unique<ExclusiveRunGate>(view.get(), overlay);
        auto running = std::make_shared<QPromise<void>>();
        running->start();
        QFuture<void> run = gate->RunExclusiveAsync([running] { return running->future(); }, true);
        ASSERT_TRUE(gate->IsTaken());

        ASSERT_FALSE(overlay->isHidden());
        gate.reset();
        if (fails) running->setException(std::make_exception_ptr(std::runtime_error("run failed")));
        running->finish();

        ASSERT_TRUE(test::WaitFinished(run)) << fails;
        if (fails) {
            EXPECT_THROW(run.waitForFinished(), std::runtime_error);
        } else {
            EXPECT_NO_THROW(run.waitForFinished());
        }
        EXPECT_FALSE(overlay->isHidden()) << fails;
    }
}

} // namespace
} // namespace kavel::gui
