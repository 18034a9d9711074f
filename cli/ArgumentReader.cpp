/*
 * Walks a borrowed argument list with one index that both Next and Value move forward. Value
 * consumes the argument after the current one, so the following Next lands beyond it. The methods
 * that fill a target fetch through Value and leave the target unchanged on failure, while the
 * recorded error makes Next end the caller's loop.
 */
#include "cli/ArgumentReader.h"

#include "core/Common/Text/TextUtil.h"

namespace kavel::cli {

bool ArgumentReader::Next() {
    if (m_error) return false;
    // The first call stays at index 0 and later calls step on: with two arguments the index goes
    // 0, 1, 2, and 2 returns false.
    if (m_started) {
        ++m_index;
    } else {
        m_started = true;
    }
    return m_index < m_args.size();
}

bool ArgumentReader::Is(std::string_view option) const { return TextUtil::EqualsOrdinalIgnoreCase(Current(), option); }

std::optional<std::string> ArgumentReader::Value(std::string_view missingMessage) {
    if (m_index + 1 >= m_args.size()) {
        Fail(std::string(missingMessage));
        return std::nullopt;
    }
    return m_args[++m_index];
}

bool ArgumentReader::TakeValue(std::optional<std::string>& target, std::string_view missingMessage) {
    auto value = Value(missingMessage);
    if (value) target = std::move(*value);
    return value.has_value();
}

bool ArgumentReader::AppendValue(std::vector<std::string>& target, std::string_view missingMessage) {
    auto value = Value(missingMessage);
    if (value) target.push_back(std::move(*value));
    return value.has_value();
}

bool ArgumentReader::TakePositiveInt(std::optional<int>& target, std::string_view missingMessage,
                                     std::string_view invalidMessage) {
    const auto value = Value(missingMessage);
    if (!value) return false;
    const auto parsed = TextUtil::TryParseInt32(*value);
    if (!parsed || *parsed < 1) {
        Fail(std::string(invalidMessage));
        return false;
    }
    target = *parsed;
    return true;
}

void ArgumentReader::Fail(std::string message) {
    if (!m_error) m_error = std::move(message);
}

} // namespace kavel::cli
