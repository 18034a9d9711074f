#pragma once
// Cancels a run at each of its checks of cancellation in turn, as SQLite's tests fail each
// allocation in turn.

#include <functional>

#include "core/Common/Base/Cancellation.h"

namespace kavel::test {

// Runs run once per check of cancellation it makes, with a token cancelled at the 1st, the 2nd, ...
// check (CancellationSource::CancelAtCheck). A run that the cancel reached must raise
// OperationCanceledError, never return. Ends after the first run that the cancel did not reach
// (it returns normally; run checks its own result then).
void ExpectCancelRaisedAtEachCheck(const std::function<void(const CancellationToken&)>& run);

} // namespace kavel::test
