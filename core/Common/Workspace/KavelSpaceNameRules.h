#pragma once
// The rule for space names that commands create or select: 1 to 64 characters, the first a
// lower-case ASCII letter, each further one a lower-case ASCII letter, digit, '_' or '-'
// ("^[a-z][a-z0-9_-]{0,63}$" over the whole name). Stricter than KavelPaths::EnsureValidName,
// which is all the path builders apply. Thread-safe.

#include <string_view>

namespace kavel {

class KavelSpaceNameRules {
public:
    static constexpr std::size_t kMaxLength = 64;
    static bool IsValid(std::string_view spaceName) noexcept;
};

} // namespace kavel
