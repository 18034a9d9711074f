#include "core/Features/Cas/ManifestDb/TreeRowLookup.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/Blake3HashCalculator.h"

namespace kavel {

TreeRowLookup::TreeRowLookup(SqliteConnection& connection)
    : m_statement(connection.Prepare("SELECT payload, entry_count FROM trees WHERE tree_hash = $h LIMIT 1;")) {}

std::optional<TreeRowLookup::Row> TreeRowLookup::Find(const std::string& treeHash) {
    m_statement.Reset();
    m_statement.Bind("$h", treeHash);
    std::optional<Row> row;
    if (m_statement.Step() && !m_statement.IsNull(0)) {
        row = Row{m_statement.GetBlob(0), m_statement.IsNull(1) ? 0 : m_statement.GetInt64(1)};
    }
    m_statement.Reset();  // holds no read lock between trees
    // A tree hash is the hash of its payload: a row that holds other bytes is damaged.
    if (row && !row->IsExternal() &&
        !TextUtil::EqualsOrdinalIgnoreCase(Blake3HashCalculator::HashHex(row->Payload), treeHash)) {
        throw InvalidDataError("Tree payload does not match tree_hash='" + treeHash + "'.");
    }
    return row;
}

} // namespace kavel
