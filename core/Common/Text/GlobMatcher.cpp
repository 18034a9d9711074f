#include "core/Common/Text/GlobMatcher.h"

#include <algorithm>
#include <utility>

namespace kavel {

namespace {
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
} // namespace

GlobMatcher::GlobMatcher(std::string_view pattern) : m_pattern(pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*') {
            m_literal = false;
            if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
                ++i;
                m_tokens.push_back({Op::AnyRun, 0});
            } else {
                m_tokens.push_back({Op::AnyRunNoSlash, 0});
            }
        } else if (c == '?') {
            // One character: its first byte, then any continuation bytes of a UTF-8 sequence.
            m_literal = false;
            m_tokens.push_back({Op::OneLead, 0});
            m_tokens.push_back({Op::OneTail, 0});
        } else {
            m_tokens.push_back({Op::Byte, c});
        }
    }
    if (!m_tokens.empty() && (m_tokens[0].op == Op::AnyRun || m_tokens[0].op == Op::AnyRunNoSlash)) {
        bool restLiteral = true;
        for (std::size_t i = 1; i < m_tokens.size(); ++i) restLiteral = restLiteral && m_tokens[i].op == Op::Byte;
        if (restLiteral) {
            m_shape = m_tokens[0].op == Op::AnyRun ? Shape::DoubleStarSuffix : Shape::StarSuffix;
            for (std::size_t i = 1; i < m_tokens.size(); ++i) m_suffix.push_back(m_tokens[i].byte);
        }
    }
}

bool GlobMatcher::IsMatch(std::string_view text) const {
    if (m_literal) return text == m_pattern;
    if (m_shape == Shape::DoubleStarSuffix) return text.ends_with(m_suffix);
    if (m_shape == Shape::StarSuffix) {
        return text.ends_with(m_suffix) && text.substr(0, text.size() - m_suffix.size()).find('/') == std::string_view::npos;
    }
    const std::size_t n = m_tokens.size();
    // Active states: positions in the token list (n = accepted). Simulated as an NFA; the two state
    // sets live on the stack (on the heap only for a pattern of very many tokens), so that matching
    // allocates nothing for the patterns people write.
    constexpr std::size_t kInlineStates = 256;
    char inlineStates[2 * kInlineStates];
    std::vector<char> heapStates;
    char* current = inlineStates;
    if (n + 1 > kInlineStates) {
        heapStates.resize(2 * (n + 1));
        current = heapStates.data();
    }
    char* next = current + (n + 1);
    std::fill(current, current + (n + 1), 0);
    auto closure = [&](char* states) {
        // Runs and the tail of '?' may match nothing: let them pass on to the next token.
        for (std::size_t i = 0; i < n; ++i) {
            if (states[i] && (m_tokens[i].op == Op::AnyRun || m_tokens[i].op == Op::AnyRunNoSlash ||
                              m_tokens[i].op == Op::OneTail)) {
                states[i + 1] = 1;
            }
        }
    };
    current[0] = 1;
    closure(current);
    for (const char c : text) {
        std::fill(next, next + (n + 1), 0);
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (!current[i]) continue;
            const Token& t = m_tokens[i];
            switch (t.op) {
            case Op::Byte:
                if (c == t.byte) next[i + 1] = 1, any = true;
                break;
            case Op::AnyRun:
                next[i] = 1, any = true;
                break;
            case Op::AnyRunNoSlash:
                if (c != '/') next[i] = 1, any = true;
                break;
            case Op::OneLead:
                if (c != '/' && !IsContinuation(c)) next[i + 1] = 1, any = true;
                break;
            case Op::OneTail:
                if (IsContinuation(c)) next[i] = 1, any = true;
                break;
            }
        }
        if (!any) return false;
        closure(next);
        std::swap(current, next);
    }
    return current[n] != 0;
}

} // namespace kavel
