#pragma once
// A test seam of the host, read only by a build made for the tests (KAVEL_TEST_SEAMS):
// KAVEL_TEST_CANCEL_AT_CHECK=<n> cancels the run at its n-th check of
// cancellation (CancellationSource::CancelAtCheck), so that tests can cancel a command at each of
// its steps in turn. Without the variable, or with a value that is not a number of 1 or more,
// nothing changes.

#include "core/Common/Base/Cancellation.h"

namespace kavel::cli {

class CancelAtCheckSeam {
public:
    static constexpr const char* kVariable = "KAVEL_TEST_CANCEL_AT_CHECK";

    static void Arm(CancellationSource& source);
};

} // namespace kavel::cli
