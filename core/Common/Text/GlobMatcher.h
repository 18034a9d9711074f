#pragma once
// One compiled ignore pattern, matched against a whole text (anchored at both ends):
//   "**"  any run of characters, '/' included (also empty)
//   "*"   any run of characters other than '/' (also empty)
//   "?"   exactly one character other than '/'
// Every other character matches only itself, case-sensitive; no character is special besides
// these wildcards. Matching runs in time proportional to text length x pattern length (no
// backtracking). Immutable and thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace kavel {

class GlobMatcher {
public:
    explicit GlobMatcher(std::string_view pattern);

    bool IsMatch(std::string_view text) const;
    const std::string& Pattern() const noexcept { return m_pattern; }

private:
    enum class Op : unsigned char { Byte, AnyRun, AnyRunNoSlash, OneLead, OneTail };
    struct Token {
        Op op;
        char byte;
    };

    std::string m_pattern;
    std::vector<Token> m_tokens;
    bool m_literal = true;  // no wildcard: plain equality
    // "*<literal>" or "**<literal>" (the common "*.ext" forms): a suffix test.
    enum class Shape { General, StarSuffix, DoubleStarSuffix } m_shape = Shape::General;
    std::string m_suffix;
};

} // namespace kavel
