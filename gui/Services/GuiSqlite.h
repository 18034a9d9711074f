#pragma once
// Small helpers shared by the desktop program's database readers.

#include <QString>
#include <optional>

#include "core/Common/Sqlite.h"

namespace kavel::gui {

// A private read-only connection (symbolic links refused), closed when the object goes away.
SqliteConnection OpenReadOnly(const QString& path);
// A text column; a NULL value reads as empty.
QString Text(const SqliteStatement& statement, int column);
std::optional<QString> TextOrNull(const SqliteStatement& statement, int column);

} // namespace kavel::gui
