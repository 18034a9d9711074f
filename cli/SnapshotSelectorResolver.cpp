#include "cli/SnapshotSelectorResolver.h"

#include <cstdint>
#include <limits>

#include "core/Common/Errors.h"

namespace kavel::cli {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view TrimView(std::string_view text) {
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Optional surrounding white space, an optional sign, then digits; 32-bit range.
std::optional<std::int32_t> ParseInt32(std::string_view text) {
    text = TrimView(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

} // namespace

std::string SnapshotSelectorResolver::NormalizeSelector(std::string_view selector) {
    std::string_view text = TrimView(selector);
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        text = TrimView(text.substr(1, text.size() - 2));
    }
    return std::string(text);
}

SnapshotSelectorResolver::AtIndex SnapshotSelectorResolver::TryParseAtIndex(std::string_view selector) {
    AtIndex result;
    if (selector.empty() || selector.front() != '@') return result;
    result.isAtForm = true;
    if (selector.size() == 1) {
        result.error = "Snapshot selector '@' is invalid. Use '@N' (e.g. @0, @1).";
        return result;
    }
    const auto parsed = ParseInt32(selector.substr(1));
    if (!parsed) {
        result.error = "Snapshot selector '" + std::string(selector) + "' is invalid. Use '@N' (e.g. @0, @1).";
    } else if (*parsed < 0) {
        result.error = "Snapshot selector '" + std::string(selector) + "' is invalid. '@N' must be >= 0.";
    } else {
        result.index = *parsed;
    }
    return result;
}

SnapshotSelectorResolver::Resolution SnapshotSelectorResolver::TryResolveFromOrderedIds(
    std::string_view selector, const std::vector<std::string>& ids) {
    const std::string normalized = NormalizeSelector(selector);
    Resolution result;
    if (ids.empty()) {
        result.error = "No snapshots found.";
        return result;
    }
    const AtIndex at = TryParseAtIndex(normalized);
    if (at.isAtForm) {
        if (at.error) {
            result.error = *at.error;
        } else if (static_cast<std::size_t>(at.index) >= ids.size()) {
            result.error = "Snapshot selector '" + normalized + "' is out of range. Max is '@" +
                           std::to_string(ids.size() - 1) + "'.";
        } else {
            result.success = true;
            result.id = ids[static_cast<std::size_t>(at.index)];
        }
        return result;
    }
    for (const auto& id : ids) {
        if (EqualsIgnoreCase(id, normalized)) {
            result.success = true;
            result.id = id;
            return result;
        }
    }
    const std::string* match = nullptr;
    int matches = 0;
    for (const auto& id : ids) {
        if (StartsWithIgnoreCase(id, normalized)) {
            if (++matches == 1) match = &id;
            if (matches >= 2) break;
        }
    }
    if (matches == 1) {
        result.success = true;
        result.id = *match;
    } else if (matches == 0) {
        result.error = "Snapshot '" + normalized + "' was not found.";
    } else {
        result.error = "Snapshot id prefix '" + normalized + "' is ambiguous.";
    }
    return result;
}

std::string SnapshotSelectorResolver::ResolveFromOrderedIds(std::string_view selector,
                                                            const std::vector<std::string>& ids) {
    Resolution result = TryResolveFromOrderedIds(selector, ids);
    if (!result.success) throw InvalidOperationError(result.error);
    return result.id;
}

} // namespace kavel::cli
