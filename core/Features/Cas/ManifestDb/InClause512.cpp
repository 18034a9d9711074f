/*
 * Keeps a set of prepared statements bound to one batch of keys. The constructor fills every slot
 * with the sentinel, and Bind builds on that: a count shared by all statements tells it which
 * slots still hold older keys. Callers then run the statements through Statement().
 */
#include "core/Features/Cas/ManifestDb/InClause512.h"

#include "core/Common/Base/Errors.h"

namespace kavel {

const std::string& InClause512::Sentinel() {
    static const std::string sentinel = std::string(1, '\0') + "__KAVEL_SENTINEL__" + std::string(1, '\0');
    return sentinel;
}

std::string InClause512::BuildInClause(std::string_view prefix, std::size_t count) {
    std::string list;
    // Four extra characters cover the comma and an index of up to three digits.
    list.reserve(count * (prefix.size() + 4));
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) list += ',';
        list += prefix;
        list += std::to_string(i);
    }
    return list;
}

const std::string& InClause512::ParameterList() {
    static const std::string list = BuildInClause("$h", kSlotCount);
    return list;
}

InClause512::InClause512(SqliteConnection& connection, std::initializer_list<std::string_view> statementTexts) {
    m_statements.reserve(statementTexts.size());
    for (std::string_view text : statementTexts) {
        Prepared prepared{connection.Prepare(text), {}};
        for (std::size_t i = 0; i < kSlotCount; ++i) {
            const std::string name = "$h" + std::to_string(i);
            const int index = prepared.Statement.ParameterIndex(name.c_str());
            // SQLite numbers parameters from 1; 0 means the text lacks this name.
            if (index == 0) throw ArgumentError("Statement does not use parameter '" + name + "'.", "statementTexts");
            prepared.Slots[i] = index;
            prepared.Statement.Bind(index, Sentinel());
        }
        m_statements.push_back(std::move(prepared));
    }
}

void InClause512::Bind(std::span<const std::string> keys) {
    const std::size_t n = keys.size();
    if (n > kSlotCount) throw ArgumentOutOfRangeError("keys");
    for (auto& prepared : m_statements) {
        // SQLite refuses to rebind a statement that is mid-run.
        prepared.Statement.Rewind();
        for (std::size_t i = 0; i < n; ++i) prepared.Statement.Bind(prepared.Slots[i], keys[i]);
        // After 500 keys, a batch of 3 clears slots 3 to 499; a larger batch clears none.
        for (std::size_t i = n; i < m_bound; ++i) prepared.Statement.Bind(prepared.Slots[i], Sentinel());
    }
    m_bound = n;
}

} // namespace kavel
