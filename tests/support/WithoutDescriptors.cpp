/*
 * Finds the lowest free descriptor, caps the soft limit of open files at that number while the
 * step runs, and turns what the step throws into text.
 */
#include "tests/support/WithoutDescriptors.h"

#include <exception>

#include <sys/resource.h>
#include <unistd.h>

#include "core/Common/Base/Errors.h"

namespace kavel::test {

std::string TextWithoutDescriptors(const std::function<void()>& step) {
#if defined(__SANITIZE_ADDRESS__)
    (void)step;
    return "no limit";
#endif
    struct rlimit saved {};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return "no limit";
    const int lowestFree = ::dup(0);
    if (lowestFree < 0) return "no limit";
    ::close(lowestFree);
    struct rlimit lowered = saved;
    // The limit is one above the highest number allowed: with 0 to 2 open, dup gives 3, and a
    // limit of 3 refuses descriptor 3.
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return "no limit";
    std::string text = "no error";
    try {
        step();
    } catch (const ResourceExhaustedError& error) {
        text = error.what();
    } catch (const std::exception& error) {
        text = std::string("another error: ") + error.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    return text;
}

} // namespace kavel::test
