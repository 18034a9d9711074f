/*
 * Decides whether a space name is acceptable by comparing raw bytes, so no locale matters.
 */
#include "core/Common/Workspace/KavelSpaceNameRules.h"

namespace kavel {

bool KavelSpaceNameRules::IsValid(std::string_view name) noexcept {
    // The empty check must come first, since front() on an empty view is undefined.
    if (name.empty() || name.size() > kMaxLength) return false;
    if (name.front() < 'a' || name.front() > 'z') return false;
    for (char c : name.substr(1)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

} // namespace kavel
