#pragma once
// The available physical memory, at best effort; sizes the in-memory parts of save, restore and
// diff before they spill to disk. Thread-safe.

#include <cstdint>

namespace kavel {

class KavelOsMemory {
public:
    // MemAvailable in bytes; 0 when it cannot be read. Never throws.
    static std::int64_t TryGetAvailableMemoryBytesBestEffort() noexcept;
};

} // namespace kavel
