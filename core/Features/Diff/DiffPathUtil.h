#pragma once
// Path rules shared by every diff source and the tree diff: normalisation of row paths and of the
// typed path prefix, the path comparer, and the prefix filter.
//
// On Linux a '\' in a path read from disk or from a case-sensitive snapshot is a name character;
// only paths the user types (the prefix) and stored paths of Windows snapshots fold it to '/'.
// Callers therefore pass the BackslashRule of the side the row comes from.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"
#include "core/Features/Diff/DiffOptions.h"

namespace kavel {

class DiffPathUtil {
public:
    DiffPathUtil() = delete;

    // Equality, hashing and prefix tests of paths under one comparison (ordinal, or ordinal ignoring
    // case with the simple upper-case mapping).
    class PathComparer {
    public:
        explicit PathComparer(StringComparison comparison) : m_comparison(comparison) {}
        StringComparison Comparison() const noexcept { return m_comparison; }
        bool IgnoreCase() const noexcept { return m_comparison == StringComparison::OrdinalIgnoreCase; }
        bool Equals(std::string_view a, std::string_view b) const noexcept;
        std::size_t Hash(std::string_view path) const noexcept;
        bool StartsWith(std::string_view text, std::string_view prefix) const noexcept;

    private:
        StringComparison m_comparison;
    };

    // A path and everything below it under one comparison; a filter without prefix matches all.
    class PrefixFilter {
    public:
        PrefixFilter() = default;
        PrefixFilter(std::string slashForm, StringComparison comparison);
        bool MatchesAll() const noexcept { return !m_slashForm.has_value(); }
        // The named path itself and every path below it; never a sibling that merely starts with the
        // same letters (prefix a/b selects a/b and a/b/c, not a/bc).
        bool IsMatch(std::string_view normalizedPath) const noexcept;

    private:
        std::optional<std::string> m_slashForm;  // the prefix with a trailing '/'
        std::optional<std::string> m_exactForm;  // the prefix without it
        StringComparison m_comparison = StringComparison::Ordinal;
    };

    // Ordinal gives the case-sensitive comparer; Auto and OrdinalIgnoreCase the ignore-case one;
    // any other value the case-sensitive one.
    static PathComparer GetPathComparer(DiffPathComparison comparison);

    // Whether NormalizePath would change path: a leading "./" (or ".\" when '\' is a separator),
    // or a '\' that is a separator.
    static bool NeedsNormalization(std::string_view path, BackslashRule rule) noexcept;
    // '\' -> '/' (when a separator), drop leading "./" pairs. A leading '/', doubled '/' and white
    // space stay (a name may begin or end with a space). Text that needs nothing comes back unchanged.
    static std::string NormalizePath(std::string_view path, BackslashRule rule);
    // The typed prefix normalised as NormalizePath (with '\' as a separator unless rule makes it a
    // name character), then without leading '/' (every path is relative); nothing for an absent
    // prefix or one that normalises to nothing. White space stays: a name may be only white space.
    // The diff command refuses a prefix that names only the root before it gets here
    // (TypedSnapshotPaths).
    static std::optional<std::string> NormalizePrefix(const std::optional<std::string>& prefix,
                                                      BackslashRule rule = BackslashRule::Separator);

    static PrefixFilter CreatePrefixFilter(const std::optional<std::string>& normalizedPrefix,
                                           const PathComparer& comparer);
};

} // namespace kavel
