#pragma once
// Statements over many keys with one fixed IN list of 512 text parameters ($h0..$h511), prepared
// once and re-bound per batch of up to 512 keys, so that the statement text never varies with the
// batch size. Slots a batch does not fill hold the sentinel, which equals no key.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

class InClause512 {
public:
    static constexpr std::size_t kSlotCount = 512;
    // NUL, "__KAVEL_SENTINEL__", NUL: 20 characters that no key equals.
    static const std::string& Sentinel();
    // prefix + i for i in 0..count-1, joined by commas without spaces ("$h0,$h1,...").
    static std::string BuildInClause(std::string_view prefix, std::size_t count);
    // The list to place inside "IN (...)" of each statement: "$h0,...,$h511".
    static const std::string& ParameterList();

    // Prepares each text on connection (each must use every parameter of ParameterList()) and binds
    // the sentinel to every slot.
    InClause512(SqliteConnection& connection, std::initializer_list<std::string_view> statementTexts);

    // Binds keys[i] to slot i of every statement and the sentinel to the slots the previous batch
    // used beyond keys.size(); rewinds the statements for a new run. More than 512 keys ->
    // ArgumentOutOfRangeError("keys").
    void Bind(std::span<const std::string> keys);

    SqliteStatement& Statement(std::size_t index) { return m_statements.at(index).Statement; }
    // Slots currently holding keys.
    std::size_t BoundCount() const noexcept { return m_bound; }

private:
    struct Prepared {
        SqliteStatement Statement;
        std::array<int, kSlotCount> Slots{};  // parameter index of $h<i>
    };
    std::vector<Prepared> m_statements;
    std::size_t m_bound = 0;
};

} // namespace kavel
