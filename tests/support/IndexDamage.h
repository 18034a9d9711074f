#pragma once
// Damage of one index of an SQLite database, as one bad page of it would leave it: the index then
// disagrees with its table while "PRAGMA quick_check" still answers "ok".

#include <string>

namespace kavel::test {

// Runs sql on a copy of the database at dbPath (no connection may be open on it) and writes back
// only the copy's pages of index. sql must leave the index on the pages it had (a small change of
// one key in a small database does).
void DamageIndex(const std::string& dbPath, const std::string& index, const std::string& sql);

} // namespace kavel::test
