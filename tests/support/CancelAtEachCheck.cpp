/*
 * Repeats a run with the cancel moved one check later each time, until a run returns without
 * having been cancelled.
 */
#include "tests/support/CancelAtEachCheck.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"

namespace kavel::test {

void ExpectCancelRaisedAtEachCheck(const std::function<void(const CancellationToken&)>& run) {
    constexpr int kMostChecks = 100000;
    for (int check = 1; check < kMostChecks; ++check) {
        SCOPED_TRACE("cancel at check " + std::to_string(check));
        CancellationSource source;
        source.CancelAtCheck(check);
        try {
            run(source.Token());
        } catch (const OperationCanceledError&) {
            continue;
        }
        // A run that swallowed its cancel returns normally too; the source's state tells it from
        // one that finished first.
        EXPECT_FALSE(source.IsCancellationRequested()) << "a cancelled run returned";
        return;
    }
    ADD_FAILURE() << "no run ended without a cancel";
}

} // namespace kavel::test
