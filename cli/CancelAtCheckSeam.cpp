/*
 * Passes a check count from the environment to the cancellation source; without KAVEL_TEST_SEAMS,
 * Arm has an empty body and leaves source unused.
 */
#include "cli/CancelAtCheckSeam.h"

#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel::cli {

void CancelAtCheckSeam::Arm([[maybe_unused]] CancellationSource& source) {
#ifdef KAVEL_TEST_SEAMS
    const auto text = posix::GetEnvironment(kVariable);
    if (!text) return;
    const auto n = TextUtil::TryParseInt32(*text);
    if (n && *n >= 1) source.CancelAtCheck(*n);
#endif
}

} // namespace kavel::cli
