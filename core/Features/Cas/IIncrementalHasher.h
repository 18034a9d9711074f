#pragma once
// A running hash that is fed piece by piece and finalised into the hash text of the store.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kavel {

// Size of a digest in bytes (the hash text has twice as many characters).
constexpr std::size_t kHashSize = 32;
using HashBytes = std::array<std::uint8_t, kHashSize>;

// Owned by one caller at a time (not thread-safe). Destroying the hasher disposes it.
class IIncrementalHasher {
public:
    virtual ~IIncrementalHasher() = default;

    // Adds bytes to the running hash; an empty span changes nothing.
    // Throws ObjectDisposedError after Dispose.
    virtual void Append(std::span<const std::uint8_t> bytes) = 0;
    void Append(std::string_view bytes) {
        Append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    // The hash text (64 upper-case hexadecimal characters) of everything appended since creation or
    // the last reset; the hasher is empty again afterwards. Throws ObjectDisposedError after Dispose.
    virtual std::string FinalizeHexAndReset() = 0;
    // As FinalizeHexAndReset, giving the 32 digest bytes instead of their text.
    virtual HashBytes FinalizeAndReset() = 0;

    // Releases the hash state; later calls do nothing.
    virtual void Dispose() = 0;
};

// Returns a new, independent hasher in the empty state, owned by the caller.
using HasherFactory = std::function<std::unique_ptr<IIncrementalHasher>()>;

} // namespace kavel
