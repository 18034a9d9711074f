/*
 * Brings paths to one slash form and tests them under one case rule. A caller normalises the typed
 * prefix, builds a filter from it with the comparer, and then asks the filter about each path. The
 * filter does not normalise, so a row path must go through NormalizePath first or "./a/b" would
 * miss the prefix "a/b".
 */
#include "core/Features/Diff/DiffPathUtil.h"

#include <algorithm>
#include <functional>

namespace kavel {

bool DiffPathUtil::PathComparer::Equals(std::string_view a, std::string_view b) const noexcept {
    return TextUtil::Equals(a, b, m_comparison);
}

// Must agree with Equals: under the ignore-case rule, paths that differ only in case need the same
// hash, or a hash map would not find them.
std::size_t DiffPathUtil::PathComparer::Hash(std::string_view path) const noexcept {
    if (IgnoreCase()) return TextUtil::OrdinalIgnoreCaseHash{}(path);
    return std::hash<std::string_view>{}(path);
}

bool DiffPathUtil::PathComparer::StartsWith(std::string_view text, std::string_view prefix) const noexcept {
    return TextUtil::StartsWith(text, prefix, m_comparison);
}

// slashForm must end in '/' and so is never empty; cutting its last character gives the exact
// form.
DiffPathUtil::PrefixFilter::PrefixFilter(std::string slashForm, StringComparison comparison)
    : m_slashForm(std::move(slashForm)), m_comparison(comparison) {
    m_exactForm = m_slashForm->substr(0, m_slashForm->size() - 1);
}

bool DiffPathUtil::PrefixFilter::IsMatch(std::string_view normalizedPath) const noexcept {
    if (!m_slashForm) return true;
    if (TextUtil::Equals(normalizedPath, *m_exactForm, m_comparison)) return true;
    return TextUtil::StartsWith(normalizedPath, *m_slashForm, m_comparison);
}

DiffPathUtil::PathComparer DiffPathUtil::GetPathComparer(DiffPathComparison comparison) {
    switch (comparison) {
    case DiffPathComparison::Auto:
    case DiffPathComparison::OrdinalIgnoreCase: return PathComparer(StringComparison::OrdinalIgnoreCase);
    default: return PathComparer(StringComparison::Ordinal);
    }
}

bool DiffPathUtil::NeedsNormalization(std::string_view path, BackslashRule rule) noexcept {
    if (path.empty()) return false;
    const bool backslashSeparates = rule == BackslashRule::Separator;
    if (path.size() >= 2 && path[0] == '.' && (path[1] == '/' || (backslashSeparates && path[1] == '\\'))) return true;
    return backslashSeparates && path.find('\\') != std::string_view::npos;
}

std::string DiffPathUtil::NormalizePath(std::string_view path, BackslashRule rule) {
    if (!NeedsNormalization(path, rule)) return std::string(path);
    std::string text = rule == BackslashRule::Separator ? TextUtil::ReplaceChar(path, '\\', '/') : std::string(path);
    // Counts the leading pairs and cuts once: "././a" drops 4 characters and leaves "a", while
    // "./" leaves an empty path.
    std::size_t drop = 0;
    while (text.size() - drop >= 2 && text[drop] == '.' && text[drop + 1] == '/') drop += 2;
    return text.substr(drop);
}

std::optional<std::string> DiffPathUtil::NormalizePrefix(const std::optional<std::string>& prefix, BackslashRule rule) {
    if (!prefix || prefix->empty()) return std::nullopt;
    std::string normalized = NormalizePath(*prefix, rule);
    // With nothing but slashes the search returns npos, which min turns into the full length, so
    // "//" becomes empty and then no prefix.
    normalized.erase(0, std::min(normalized.find_first_not_of('/'), normalized.size()));
    if (normalized.empty()) return std::nullopt;
    return normalized;
}

DiffPathUtil::PrefixFilter DiffPathUtil::CreatePrefixFilter(const std::optional<std::string>& normalizedPrefix,
                                                            const PathComparer& comparer) {
    if (!normalizedPrefix || normalizedPrefix->empty()) return PrefixFilter();
    // "a/b" and "a/b/" give the same filter.
    std::string slash = normalizedPrefix->ends_with('/') ? *normalizedPrefix : *normalizedPrefix + "/";
    return PrefixFilter(std::move(slash), comparer.Comparison());
}

} // namespace kavel
