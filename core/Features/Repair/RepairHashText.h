#pragma once
// The text form of chunk ids and parity shard hashes in the repair layer: the BLAKE3-256 digest as
// 64 hexadecimal digits. Ids read from databases and names listed from folders are checked with
// IsValid before any path is built from them; anything else never becomes a path.

#include <string_view>

namespace kavel {

class RepairHashText {
public:
    static constexpr std::size_t kLength = 64;

    // Exactly 64 characters, each 0-9, A-F or a-f.
    static constexpr bool IsValid(std::string_view text) noexcept {
        if (text.size() != kLength) return false;
        for (char c : text) {
            const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
            if (!hex) return false;
        }
        return true;
    }
};

} // namespace kavel
