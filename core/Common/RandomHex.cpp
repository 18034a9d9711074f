/*
 * Turns 16 random bytes into 32 lowercase hex digits.
 */
#include "core/Common/RandomHex.h"

#include <array>
#include <cstdint>

#include "core/Common/Posix/Posix.h"

namespace kavel {

std::string RandomHex::Create32() {
    std::array<std::uint8_t, 16> bytes{};
    posix::RandomBytes(bytes.data(), bytes.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (auto b : bytes) {
        // High half first: the byte 0x3A gives '3', then 'a'.
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0xF]);
    }
    return text;
}

} // namespace kavel
