/*
 * Reads the available memory and turns a negative figure or any exception into 0, the mark for
 * unknown.
 */
#include "core/Common/KavelOsMemory.h"

#include "core/Common/Posix/Posix.h"

namespace kavel {

std::int64_t KavelOsMemory::TryGetAvailableMemoryBytesBestEffort() noexcept {
    try {
        const std::int64_t bytes = posix::AvailableMemoryBytes();
        return bytes > 0 ? bytes : 0;
    } catch (...) {
        return 0;
    }
}

} // namespace kavel
